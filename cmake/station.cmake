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

# station_test(<name> SOURCES <files...> LIBS <targets...> [PROPERTIES <ctest properties...>]
#              [FILTER <gtest filter>])
# A GoogleTest executable registered with ctest (main() from test_main.cpp:
# an exit() before the tests ended fails). Each test case is its own
# ctest entry; the working directory is the build folder of the test;
# LIBLOG_LEVEL is info. PROPERTIES go to every case (e.g. RESOURCE_LOCK).
# FILTER registers only the cases it selects (a program may take some cases
# of a source whose others another program registers).
function(station_test name)
  if(NOT STATION_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "FILTER" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  set(filter)
  if(T_FILTER)
    set(filter TEST_FILTER ${T_FILTER})
  endif()
  if(NOT TARGET station_test_main)
    add_library(station_test_main STATIC ${CMAKE_SOURCE_DIR}/cmake/test_main.cpp)
    target_link_libraries(station_test_main PUBLIC GTest::gtest)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock station_test_main)
  target_compile_definitions(${name} PRIVATE
    STATION_BUILD_DIR="${CMAKE_BINARY_DIR}"
    STATION_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Tests read the INFO lines of the libraries and daemons they start, as in
  # the simulated station (LIBLOG_LEVEL unset means ERR).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${filter}
    PROPERTIES TIMEOUT 300 ENVIRONMENT LIBLOG_LEVEL=info ${T_PROPERTIES})
  # Until the program is built, ctest has one entry for it, <name>_NOT_BUILT,
  # whose command is this script in the test's folder: ctest finds it (and
  # lists one line, not its search of every configuration's folder), and
  # running it says how to build the program.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_NOT_BUILT
    "#!/bin/sh\necho '${name} is not built: cmake --build ${CMAKE_BINARY_DIR} --target ${name}' >&2\nexit 1\n")
  file(CHMOD ${CMAKE_CURRENT_BINARY_DIR}/${name}_NOT_BUILT
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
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

# Every fuzz harness, for "cmake --build <dir> --target station_fuzzers".
if(NOT TARGET station_fuzzers)
  add_custom_target(station_fuzzers)
endif()

# station_fuzz(<name> SOURCES <files...> LIBS <targets...> [SEEDS <dir>] [RUNS <n>]
#              [MAX_LEN <bytes>])
# A fuzz harness (a file defining LLVMFuzzerTestOneInput) and its ctest entry
# "fuzz.<name>" (label "fuzz"), run for RUNS inputs (20000 by default) of at
# most MAX_LEN bytes under libFuzzer (65536 by default; seeds longer than it
# are cut, so a harness with seeds of deep nesting raises it):
#  - with -DSTATION_FUZZ=ON (clang): libFuzzer, starting from the seeds in
#    SEEDS; new inputs go to a corpus in the build tree, never into SEEDS.
#    A machine so busy that the RUNS take over 7 minutes ends the run there
#    (passing, within the test's 10 minutes), and one input fails only past
#    60 s (a busy machine's file system can hold a single input for seconds);
#  - otherwise (the gcc test build): cmake/fuzz_driver.cpp feeds it the seeds
#    and deterministic mutations of them, under the build's sanitizers.
function(station_fuzz name)
  if(NOT STATION_FUZZ AND NOT STATION_TESTS)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS;CORPUS;RUNS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SEEDS)
    set(F_SEEDS ${F_CORPUS})
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 65536)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(station_fuzzers ${name})
  if(STATION_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME fuzz.${name}
             COMMAND ${name} -runs=${F_RUNS} -max_total_time=420 -seed=1 -max_len=${F_MAX_LEN} -timeout=60 -rss_limit_mb=4096
                     ${corpus} ${F_SEEDS})
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/fuzz_driver.cpp)
    add_test(NAME fuzz.${name} COMMAND ${name} ${F_RUNS} ${F_SEEDS})
  endif()
  # A harness is a minute or more of one processor: started early in a run.
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600 COST 100)
endfunction()
