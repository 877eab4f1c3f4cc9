# Copies the files a host wrote through ETabul.dll into a folder named in
# Greek and Japanese, and has the Windows etabul-dump verify them there and
# print their records: every file verified (exit status 0), and the folder's
# name back in UTF-8 in what it prints.
#   cmake -DEMULATOR=wine -DDUMP=etabul-dump.exe -DFILES=... -DWORK=... -P dump_dll_files.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
set(name "journal-Ελλάδα-日本")
set(folder "${WORK}/${name}")
file(MAKE_DIRECTORY "${folder}")
file(GLOB_RECURSE files LIST_DIRECTORIES false "${FILES}/*.log" "${FILES}/*.error")
list(LENGTH files count)
if(count LESS 2)
  message(FATAL_ERROR "the host wrote ${count} files in ${FILES}")
endif()
file(COPY ${files} DESTINATION "${folder}")

foreach(mode --verify "")
  # Relative to the working folder: the program takes Windows paths.
  execute_process(COMMAND ${EMULATOR} ${DUMP} ${mode} "${name}" WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "etabul-dump ${mode} failed (${result}):\n${output}${errors}")
  endif()
  string(REGEX MATCHALL "journal-Ελλάδα-日本" named "${output}")
  list(LENGTH named shown)
  if(shown LESS count)
    message(FATAL_ERROR "etabul-dump ${mode} named the folder ${shown} times for ${count} files:\n${output}")
  endif()
endforeach()
message(STATUS "etabul-dump.exe read the ${count} files the DLL wrote:\n${output}")
