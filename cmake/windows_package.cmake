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
  # Beside it, the module definition it was made from: what a host of
  # Microsoft's tools can bind, in the form their librarian takes
  # (lib /def:ETabul.def /machine:x86 makes the same import library).
  install(FILES ${msvc_def} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME ETabul.def)
else()
  message(STATUS "llvm-dlltool or llvm-readobj not found (apt-get install llvm-14): "
    "neither ETabul.lib nor its ETabul.def is made")
endif()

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
