# Builds shipped_dll_host.cpp as a user of Microsoft's tools does, against
# one ETabul.lib and the header beside it, and runs it under the emulator
# in WORK, beside a copy of the DLL that ETabul.lib belongs to.
#   cmake -DCLANGXX=clang++ -DLLD_LINK=lld-link -DEMULATOR=wine -DSOURCE=...
#         -DINCLUDE_DIR=... -DLIB=.../ETabul.lib -DDLL=.../ETabul.dll
#         -DMINGW_LIB=<MinGW's library folder> -DWORK=... [-DWERROR=ON]
#         [-DMSVC_TARGET=x86_64-pc-windows-msvc] [-DDUMP=.../etabul-dump.exe]
#         -P run_shipped_host.cmake
# MSVC_TARGET is clang's target (default: i686-pc-windows-msvc, the 32-bit DLL).
cmake_minimum_required(VERSION 3.25)
if(NOT MSVC_TARGET)
  set(MSVC_TARGET i686-pc-windows-msvc)
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(flags --target=${MSVC_TARGET} -fms-extensions -ffreestanding -fno-exceptions -fno-rtti
  -std=c++17 -O2 -Wall -Wextra)
if(WERROR)
  list(APPEND flags -Werror)
endif()
execute_process(COMMAND ${CLANGXX} ${flags} -I${INCLUDE_DIR} -c ${SOURCE} -o ${WORK}/host.obj
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the host did not compile")
endif()
# MinGW's import libraries of the system DLLs (no SDK here) are not marked
# safe for SEH; ETabul.lib is (the flat C host links it with /safeseh).
# x64 has no such tables.
set(safeseh "")
if(MSVC_TARGET MATCHES "^i686")
  set(safeseh /safeseh:no)
endif()
execute_process(COMMAND ${LLD_LINK} /nologo /entry:mainCRTStartup /subsystem:console
  /nodefaultlib ${safeseh} /out:${WORK}/shipped_dll_host.exe ${WORK}/host.obj ${LIB}
  ${MINGW_LIB}/libkernel32.a ${MINGW_LIB}/libshell32.a ${MINGW_LIB}/libmsvcrt.a
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the host did not link against ${LIB}")
endif()
file(COPY ${DLL} DESTINATION ${WORK})
# With DUMP, the host keeps a copy of its files, which the Windows reader
# must then verify.
if(DUMP)
  file(MAKE_DIRECTORY ${WORK}/kept)
endif()
execute_process(COMMAND ${EMULATOR} ${WORK}/shipped_dll_host.exe WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message(STATUS "${output}")
if(NOT result EQUAL 0 OR NOT output MATCHES "shipped DLL host: ok")
  message(FATAL_ERROR "the host failed (${result}):\n${output}${errors}")
endif()

if(DUMP)
  file(GLOB kept RELATIVE ${WORK}/kept ${WORK}/kept/*.log)
  list(LENGTH kept count)
  execute_process(COMMAND ${EMULATOR} ${DUMP} --verify kept WORKING_DIRECTORY ${WORK}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  string(REGEX MATCHALL "(^|\n)ok " verified "${output}")
  list(LENGTH verified ok)
  if(NOT result EQUAL 0 OR count LESS 2 OR NOT ok EQUAL count)
    message(FATAL_ERROR "etabul-dump did not verify the host's ${count} files (${result}):\n"
      "${output}${errors}")
  endif()
  message(STATUS "etabul-dump verified the host's files:\n${output}")
endif()
