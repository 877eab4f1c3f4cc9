# Cross-compiles the 32-bit Windows DLL with Debian's MinGW-w64 (POSIX thread
# model, so std::thread and std::mutex work). Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ETABUL_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ETABUL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ETABUL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ETABUL_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ETABUL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs and tools run under Wine.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR wine CACHE STRING "Runs target programs on the build machine")
endif()
