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

# station_fuzz(<name> SOURCES <files...> LIBS <targets...> [SEEDS <dir>] [RUNS <n>])
# A fuzz harness (a file defining LLVMFuzzerTestOneInput). Built with
# libFuzzer when the compiler is clang and STATION_FUZZ is on, otherwise with
# a small driver that runs the seeds and a fixed sequence of mutated inputs.
# Either way the test suite runs it for a bounded number of inputs.
option(STATION_FUZZ "Build fuzz harnesses with libFuzzer (clang)" OFF)
function(station_fuzz name)
  if(NOT STATION_TESTS)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(STATION_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/fuzz_driver.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  # libFuzzer adds what it finds to the first directory: one in the build
  # tree, never the seeds in the sources
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name} COMMAND ${name} -runs=${F_RUNS} ${corpus} ${F_SEEDS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
