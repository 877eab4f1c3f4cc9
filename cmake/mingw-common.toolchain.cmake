# The part of the MinGW-w64 toolchains that the 32-bit and 64-bit files
# share: Debian's POSIX-thread-model compilers (so std::thread and
# std::mutex work), the target's own libraries, and Wine to run what is
# built. Included by mingw-i686.toolchain.cmake and
# mingw-x86_64.toolchain.cmake once they have set ETABUL_MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${ETABUL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ETABUL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ETABUL_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ETABUL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs and tools run under Wine: its 32-bit loader for the 32-bit
# build, the 64-bit one (Debian's wine64, which keeps it beside the 32-bit
# loader) for the 64-bit build.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  if(ETABUL_MINGW_TRIPLET MATCHES "^x86_64")
    find_program(ETABUL_WINE NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
  else()
    find_program(ETABUL_WINE NAMES wine NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(ETABUL_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ETABUL_WINE} CACHE STRING "Runs target programs on the build machine")
  endif()
endif()
