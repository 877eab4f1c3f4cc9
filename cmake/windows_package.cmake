# What a Windows developer ships, beside ETabul.dll and libETabul.dll.a:
# ETabul.lib, the import library for Microsoft's linker, its .def, and a ZIP
# of the installed folder (CPack). Included from the root CMakeLists.txt on
# Windows builds only.
#
# ETabul.lib is made by llvm-dlltool (Debian's LLVM), in the short import
# format that Microsoft's linker and lld-link take with /SAFESEH, each time
# the DLL is linked: it binds the flat functions and, read from the DLL's own
# export table, every class member under Microsoft's C++ ABI
# (msvc_import_library.cmake says how).

find_program(ETABUL_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
find_program(ETABUL_LLVM_READOBJ NAMES llvm-readobj-14 llvm-readobj)

if(ETABUL_LLVM_DLLTOOL AND ETABUL_LLVM_READOBJ)
  set(ETABUL_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/ETabul.lib)
  set(msvc_def ${PROJECT_BINARY_DIR}/ETabul-msvc.def)
  add_custom_command(OUTPUT ${ETABUL_MSVC_IMPORT_LIBRARY}
    BYPRODUCTS ${msvc_def}
    COMMAND ${CMAKE_COMMAND} -DREADOBJ=${ETABUL_LLVM_READOBJ} -DDLLTOOL=${ETABUL_LLVM_DLLTOOL}
            -DDLL=$<TARGET_FILE:ETabul> -DDEF=${ETABUL_DEF_FILE} -DMACHINE=${ETABUL_DLLTOOL_MACHINE}
            -DOUT_DEF=${msvc_def} -DLIB=${ETABUL_MSVC_IMPORT_LIBRARY}
            -P ${CMAKE_CURRENT_LIST_DIR}/msvc_import_library.cmake
    DEPENDS ETabul $<TARGET_FILE:ETabul> ${ETABUL_DEF_FILE}
            ${CMAKE_CURRENT_LIST_DIR}/msvc_import_library.cmake
    COMMENT "Import library for Microsoft's linker: ETabul.lib"
    VERBATIM)
  add_custom_target(etabul_msvc_import_library ALL DEPENDS ${ETABUL_MSVC_IMPORT_LIBRARY})
  install(FILES ${ETABUL_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # At the top of the folder, the module definition it was made from: what
  # a host of Microsoft's tools can bind, in the form their librarian takes
  # (lib /def:ETabul.def /machine:x86 makes the same import library).
  install(FILES ${msvc_def} DESTINATION . RENAME ETabul.def)
else()
  message(STATUS "llvm-dlltool or llvm-readobj not found (apt-get install llvm-14): "
    "neither ETabul.lib nor its ETabul.def is made")
endif()

# The DLL's debug information as a PDB, written by LLVM's linker beside the
# DLL: the public symbols of every function (GCC's own debug information is
# DWARF, which a PDB cannot carry), enough for a Windows debugger to name
# the frames of a crash in a host's process. With a PDB the linker keeps
# the DWARF sections too: an optimised build drops them after the link (the
# DLL keeps its record of the PDB).
# The DLL names the PDB by its file name alone, no folder of this machine.
target_link_options(ETabul PRIVATE "-Wl,--pdb=$<TARGET_FILE_DIR:ETabul>/ETabul.pdb"
  "-Wl,-Xlink=-pdbaltpath:%_PDB%")
if(CMAKE_STRIP AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_custom_command(TARGET ETabul POST_BUILD
    COMMAND ${CMAKE_STRIP} --strip-debug $<TARGET_FILE:ETabul>
    COMMENT "Dropping the DWARF sections of ETabul.dll" VERBATIM)
endif()
install(FILES $<TARGET_FILE_DIR:ETabul>/ETabul.pdb DESTINATION ${CMAKE_INSTALL_BINDIR})

# For the developer who unpacks the folder: what each file is, and the
# compile and link lines of each kind of host.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ETABUL_PACKAGE_ARCH x64)
  set(ETABUL_PACKAGE_BITS 64)
else()
  set(ETABUL_PACKAGE_ARCH x86)
  set(ETABUL_PACKAGE_BITS 32)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/README-windows.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)

# cpack (or the package step of a workflow): the installed folder as a ZIP,
# one top folder inside named like the archive.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ETabul)
set(CPACK_PACKAGE_VENDOR Orlenn)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_PACKAGE_FILE_NAME ETabul-${PROJECT_VERSION}-win64)
else()
  set(CPACK_PACKAGE_FILE_NAME ETabul-${PROJECT_VERSION}-win32)
endif()
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
