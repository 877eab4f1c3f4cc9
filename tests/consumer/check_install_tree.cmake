# Installs a build into a scratch prefix (or takes an installed folder as it
# is, with -DPREFIX) and checks that no text file of it names the build or
# the source folder: what is shipped must work wherever it is unpacked. A
# file is text when its first 8 KiB hold no NUL byte.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... (-DWORK=... | -DPREFIX=...) -P check_install_tree.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT PREFIX)
  file(REMOVE_RECURSE "${WORK}")
  set(PREFIX "${WORK}/prefix")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "install failed (${result}):\n${out}")
  endif()
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false "${PREFIX}/*")
set(texts 0)
set(failed "")
foreach(file IN LISTS files)
  file(READ "${file}" head LIMIT 8192 HEX)
  if(head MATCHES "^(..)*00")
    continue()
  endif()
  math(EXPR texts "${texts} + 1")
  file(READ "${file}" content)
  foreach(folder "${BUILD_DIR}" "${SOURCE_DIR}")
    string(FIND "${content}" "${folder}" at)
    if(NOT at EQUAL -1)
      file(RELATIVE_PATH name "${PREFIX}" "${file}")
      list(APPEND failed "${name} names ${folder}")
    endif()
  endforeach()
endforeach()
if(texts EQUAL 0)
  message(FATAL_ERROR "no text file installed in ${PREFIX}")
endif()
if(failed)
  list(JOIN failed "\n  " text)
  message(FATAL_ERROR "paths of the build machine in the install tree:\n  ${text}")
endif()
message(STATUS "${texts} text files in ${PREFIX}, none names the build or source folder")
