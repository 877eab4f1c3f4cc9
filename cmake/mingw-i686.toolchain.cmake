# Cross-compiles the 32-bit Windows DLL with Debian's MinGW-w64. Tests run
# under Wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(ETABUL_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.toolchain.cmake)
