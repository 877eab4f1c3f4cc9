# Cross-compiles the 64-bit Windows DLL with Debian's MinGW-w64. Tests run
# under Wine's 64-bit loader.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(ETABUL_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.toolchain.cmake)
