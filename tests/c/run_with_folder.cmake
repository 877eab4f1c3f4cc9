# Runs a test program with a fresh, private application-data folder and
# checks which log files it left there.
#   -DPROGRAM=<program> [-DARGS=<its arguments, a list>] -DWORK=<scratch folder>
#   -DLOGS=<n> -DERRORS=<n> -DWEEKLY=<n>: files expected in each folder
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/data" "${WORK}/config")

# XDG_DATA_HOME is where the library keeps its logs on Linux; an empty
# XDG_CONFIG_DIRS folder keeps the machine's own size cap out of the test.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "XDG_DATA_HOME=${WORK}/data" "XDG_CONFIG_DIRS=${WORK}/config"
          "${PROGRAM}" ${ARGS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed: ${result}")
endif()

function(expect_files pattern count)
  file(GLOB found "${WORK}/data/Orlenn/Log/${pattern}")
  list(LENGTH found n)
  if(NOT n EQUAL count)
    message(FATAL_ERROR "expected ${count} files ${pattern}, found ${n}: ${found}")
  endif()
  foreach(path IN LISTS found)
    file(READ "${path}" head LIMIT 1 HEX)
    file(SIZE "${path}" size)
    if(NOT head STREQUAL "05" OR size LESS 150)
      message(FATAL_ERROR "${path}: not a log file with records (first byte ${head}, ${size} bytes)")
    endif()
  endforeach()
endfunction()

expect_files("*.log" ${LOGS})
expect_files("*.error" ${ERRORS})
expect_files("Weekly/*.log" ${WEEKLY})
message(STATUS "files as expected: ${LOGS} log, ${ERRORS} error, ${WEEKLY} weekly")
