# ETabul.dll for hosts built with Microsoft's compiler as well: the second
# set of class names (msvc_classes.cpp) is compiled by clang in Microsoft's
# mode, and the DLL is linked by LLVM's linker, which exports names that
# begin with "?" as they stand (GNU ld cannot). Included by the root list
# for Windows builds, once the ETabul target exists; every configuration
# (Debug, Release) links the DLL this way.
find_program(ETABUL_CLANGXX NAMES clang++-14 clang++ REQUIRED
  DOC "clang for Microsoft's ABI and as the driver of LLVM's linker")
set(ETABUL_MSVC_ABI_DIR ${CMAKE_CURRENT_LIST_DIR})

# The architecture, in the forms the LLVM tools name it: clang's target
# triples for both ABIs, llvm-dlltool's machine and lld-link's /machine.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ETABUL_WIN_ARCH x86_64)
  set(ETABUL_DLLTOOL_MACHINE i386:x86-64)
  set(ETABUL_LINK_MACHINE x64)
else()
  set(ETABUL_WIN_ARCH i686)
  set(ETABUL_DLLTOOL_MACHINE i386)
  set(ETABUL_LINK_MACHINE x86)
endif()
set(ETABUL_MSVC_TARGET ${ETABUL_WIN_ARCH}-pc-windows-msvc)
set(ETABUL_MINGW_TARGET ${ETABUL_WIN_ARCH}-w64-mingw32)

# No C++ library, RTTI or exception tables: the layer needs none of them.
set(ETABUL_MSVC_FLAGS --target=${ETABUL_MSVC_TARGET} -fms-extensions -fno-rtti -fno-exceptions
  -ffreestanding -std=c++17 -O2 -Wall -Wextra -Wno-unused-private-field)
if(ETABUL_WERROR)
  list(APPEND ETABUL_MSVC_FLAGS -Werror)
endif()
if(ETABUL_WIN_ARCH STREQUAL "x86_64")
  # x64 unwinds by tables (.pdata, .xdata), never by frame chains: a host's
  # exception raised here must find its way through these frames.
  list(APPEND ETABUL_MSVC_FLAGS -funwind-tables)
endif()
set(ETABUL_MSVC_OBJECT ${PROJECT_BINARY_DIR}/msvc_abi/msvc_classes.obj)
add_custom_command(OUTPUT ${ETABUL_MSVC_OBJECT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/msvc_abi
  COMMAND ${ETABUL_CLANGXX} ${ETABUL_MSVC_FLAGS} -DETABUL_BUILDING_DLL
          -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/src
          -c ${ETABUL_MSVC_ABI_DIR}/msvc_classes.cpp -o ${ETABUL_MSVC_OBJECT}
  DEPENDS ${ETABUL_MSVC_ABI_DIR}/msvc_classes.cpp ${ETABUL_MSVC_ABI_DIR}/abi_bridge.h
          ${ETABUL_MSVC_ABI_DIR}/abi_layout.h ${PROJECT_SOURCE_DIR}/include/ETabul.h
  COMMENT "Building the classes for Microsoft's ABI"
  VERBATIM)
set_source_files_properties(${ETABUL_MSVC_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

# The core's side of the bridge, built by GCC with the rest of the DLL.
target_sources(ETabul PRIVATE ${ETABUL_MSVC_OBJECT} ${ETABUL_MSVC_ABI_DIR}/abi_bridge.cpp)
target_include_directories(ETabul PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(ETabul PRIVATE ETABUL_BUILDING_DLL)
etabul_warnings(ETabul)

# Shared libraries are linked by clang's MinGW driver with LLVM's linker,
# against the libraries of the POSIX-thread MinGW GCC that built the core,
# and with that GCC's own start and end files: its crtbegin.o registers the
# DLL's unwind tables with GCC's unwinder (the MinGW runtime's crtbegin.o,
# which clang picks by itself, does not, and every exception would abort).
foreach(file libgcc.a dllcrt2.o crtbegin.o crtend.o)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(MAKE_C_IDENTIFIER "ETABUL_GCC_${file}" variable)
  set(${variable} "${path}")
endforeach()
get_filename_component(ETABUL_LIBGCC_DIR "${ETABUL_GCC_libgcc_a}" DIRECTORY)
string(REPLACE "<CMAKE_CXX_COMPILER>"
  "${ETABUL_CLANGXX} --target=${ETABUL_MINGW_TARGET} -fuse-ld=lld -nostartfiles ${ETABUL_GCC_dllcrt2_o} ${ETABUL_GCC_crtbegin_o}"
  CMAKE_CXX_CREATE_SHARED_LIBRARY "${CMAKE_CXX_CREATE_SHARED_LIBRARY}")
string(APPEND CMAKE_CXX_CREATE_SHARED_LIBRARY
  " -L${ETABUL_LIBGCC_DIR} -lwinpthread ${ETABUL_GCC_crtend_o}")
