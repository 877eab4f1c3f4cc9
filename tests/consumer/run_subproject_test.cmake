# Configures a host project that includes ETabul with add_subdirectory and
# checks what it gets: the library, and none of ETabul's tests (nor
# GoogleTest), unless the host asks for them.
#   -DSOURCE_DIR -DETABUL_SOURCE_DIR -DWORK -DGENERATOR -DCXX
cmake_minimum_required(VERSION 3.25)

function(configure)
  file(REMOVE_RECURSE "${WORK}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK}" -G "${GENERATOR}"
            "-DCMAKE_CXX_COMPILER=${CXX}" "-DETABUL_SOURCE_DIR=${ETABUL_SOURCE_DIR}" ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configure failed: ${out}")
  endif()
endfunction()

# The folders of the tests' build files, made only when they are built.
set(tests_folder "${WORK}/etabul/tests")

configure()
if(NOT EXISTS "${WORK}/etabul/CMakeFiles" OR EXISTS "${tests_folder}")
  message(FATAL_ERROR "a host project gets ETabul's tests by default (${tests_folder})")
endif()
file(STRINGS "${WORK}/CMakeCache.txt" gtest REGEX "^GTest_DIR:|^gtest_")
if(gtest)
  message(FATAL_ERROR "a host project gets GoogleTest by default: ${gtest}")
endif()

# A host that wants them says so.
configure(-DETABUL_BUILD_TESTS=ON)
if(NOT EXISTS "${tests_folder}")
  message(FATAL_ERROR "ETABUL_BUILD_TESTS=ON builds no tests")
endif()
message(STATUS "as a subproject: the library without its tests, unless asked for")
