# Helpers shared by every folder of the project.

# Adds one folder of the project. With -DSTATION_ONLY="platform/loop;platform/log"
# only the folders named there are built (for working on a few folders while
# others are in progress).
function(station_add_folder rel)
  if(STATION_ONLY)
    list(FIND STATION_ONLY ${rel} found)
    if(found EQUAL -1)
      return()
    endif()
  endif()
  add_subdirectory(${CMAKE_SOURCE_DIR}/${rel} ${CMAKE_BINARY_DIR}/${rel})
endfunction()

# add_subdirectory for each direct child of <parent> that has a CMakeLists.txt.
function(station_add_subdirectories parent)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/${parent}/*)
  list(SORT children)
  foreach(child ${children})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${child})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      station_add_folder(${rel})
    endif()
  endforeach()
endfunction()

# station_test(<name> SOURCES <files...> LIBS <targets...>)
# A GoogleTest executable registered with ctest. Each test case is its own
# ctest entry; the working directory is the build folder of the test.
function(station_test name)
  if(NOT STATION_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    STATION_BUILD_DIR="${CMAKE_BINARY_DIR}"
    STATION_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# station_bench(<name> SOURCES <files...> LIBS <targets...>)
# A benchmark program: prints its figures, never part of the test run.
function(station_bench name)
  if(NOT STATION_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
endfunction()

# station_fuzz(<name> SOURCES <files...> LIBS <targets...> SEEDS <dir> [RUNS <n>])
# A libFuzzer harness (built only with -DSTATION_FUZZ=ON and clang), and a
# ctest entry "fuzz.<name>" that runs it for RUNS inputs (20000 by default)
# from the seed corpus in SEEDS; new inputs go to a corpus in the build tree.
# "cmake --build <dir> --target station_fuzzers" builds every harness.
function(station_fuzz name)
  if(NOT STATION_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(station_fuzzers ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz.${name}
           COMMAND ${name} -runs=${F_RUNS} -max_len=65536 -timeout=10 -rss_limit_mb=4096
                   ${corpus} ${F_SEEDS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
