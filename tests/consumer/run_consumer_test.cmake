# Installs a build into a scratch prefix, configures and builds the consumer
# project against it, and runs the consumer with a private folder.
#   -DBUILD_DIR -DSOURCE_DIR -DWORK -DGENERATOR -DCXX -DBUILD_TYPE -DFLAGS -DRUNNER
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# What a package consumer relies on is in place.
foreach(relative include/ETabul.h)
  if(NOT EXISTS "${prefix}/${relative}")
    message(FATAL_ERROR "not installed: ${relative}")
  endif()
endforeach()
file(GLOB_RECURSE config "${prefix}/*/ETabulConfig.cmake")
file(GLOB_RECURSE pc "${prefix}/*/pkgconfig/etabul.pc")
file(GLOB_RECURSE library "${prefix}/*/libETabul.so")
if(NOT config OR NOT pc OR NOT library)
  message(FATAL_ERROR "incomplete install: config '${config}' pc '${pc}' library '${library}'")
endif()
# The pkg-config file names this prefix relative to its own folder, so that
# it finds it wherever the tree was installed or copied.
file(STRINGS "${pc}" pc_prefix REGEX "^prefix=")
string(REGEX REPLACE "^prefix=\\$\\{pcfiledir\\}" "" relative "${pc_prefix}")
get_filename_component(pc_dir "${pc}" DIRECTORY)
get_filename_component(resolved "${pc_dir}${relative}" ABSOLUTE)
if(relative STREQUAL pc_prefix OR NOT resolved STREQUAL prefix)
  message(FATAL_ERROR "etabul.pc: ${pc_prefix}, which is not ${prefix}")
endif()

run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK}/build" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run("${CMAKE_COMMAND}" --build "${WORK}/build")

find_program(consumer etabul_consumer PATHS "${WORK}/build" NO_DEFAULT_PATH REQUIRED)
run("${CMAKE_COMMAND}" "-DPROGRAM=${consumer}" "-DWORK=${WORK}/run" -DLOGS=2 -DERRORS=1 -DWEEKLY=0
    -P "${RUNNER}")
message(STATUS "consumer built against ${prefix} and ran")
