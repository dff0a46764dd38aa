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

# station_fuzz(<name> SOURCES <files...> LIBS <targets...> [RUNS <n>])
# A libFuzzer harness (a file defining LLVMFuzzerTestOneInput). With
# -DSTATION_FUZZ=ON and clang, the whole build is instrumented for libFuzzer
# and the harness links it; otherwise, when tests are built, it links a small
# driver that feeds it pseudo-random inputs. Either way ctest runs it for a
# bounded number of inputs (RUNS, 20000 by default).
option(STATION_FUZZ "Build the fuzz harnesses with libFuzzer (needs clang)" OFF)
if(STATION_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "STATION_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # clang 14 cannot evaluate libstdc++ 12's constexpr std::string, so it
  # rejects `constinit` on such globals; the gcc build keeps checking them.
  add_compile_definitions(constinit=)
endif()

function(station_fuzz name)
  if(NOT STATION_FUZZ AND NOT STATION_TESTS)
    return()
  endif()
  cmake_parse_arguments(F "" "RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(STATION_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${name} COMMAND ${name} -runs=${F_RUNS} -seed=1)
  else()
    add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/fuzz_driver.cpp)
    add_test(NAME ${name} COMMAND ${name} -runs=${F_RUNS})
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
