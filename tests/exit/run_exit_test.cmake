# Runs the exit host, then the check of what it left.
#   -DHOST=<host> -DCHECK=<check> -DCODE=<identity code>
#   -DEMULATOR=<runner of the programs, may be empty> -DWORK=<scratch folder>
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/data" "${WORK}/config")
# XDG_DATA_HOME is where the Linux library keeps its logs; an empty
# XDG_CONFIG_DIRS keeps the machine's size cap out. Windows uses its own
# application-data folder.
set(environment "XDG_DATA_HOME=${WORK}/data" "XDG_CONFIG_DIRS=${WORK}/config")
# The check removes the identity's files: first whatever an earlier run left.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${environment} ${EMULATOR} "${CHECK}" "${CODE}"
  OUTPUT_QUIET ERROR_QUIET)
foreach(program HOST CHECK)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env ${environment} ${EMULATOR} "${${program}}" "${CODE}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${${program}} failed: ${result}")
  endif()
endforeach()
