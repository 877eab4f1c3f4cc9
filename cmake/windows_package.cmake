# What a Windows developer ships, beside ETabul.dll and libETabul.dll.a:
# ETabul.lib, the import library for Microsoft's linker, the .def, and a ZIP
# of the installed folder (CPack). Included from the root CMakeLists.txt on
# Windows builds only.
#
# ETabul.lib is made from a module definition with llvm-dlltool (Debian's
# LLVM), in the short import format that Microsoft's linker and lld-link take
# with /SAFESEH. It binds the flat functions: callers reference the decorated
# __stdcall symbols (_TBL_Init@4) and the library imports them by their plain
# names (TBL_Init), as Microsoft's own import libraries do (--kill-at).
# More exports can join it: append "name@bytes" entries to
# ETABUL_MSVC_IMPORTS before this file is included.

find_program(ETABUL_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)

# The flat functions, read from ETabul.def: "  _TBL_Init@4 = TBL_Init@4".
file(STRINGS ${PROJECT_SOURCE_DIR}/src/platform/win32/ETabul.def def_lines
  REGEX "^  _TBL_[A-Za-z]+@[0-9]+ = ")
foreach(line IN LISTS def_lines)
  string(REGEX REPLACE "^  _(TBL_[A-Za-z]+@[0-9]+) = .*$" "\\1" name "${line}")
  list(APPEND ETABUL_MSVC_IMPORTS ${name})
endforeach()

if(ETABUL_LLVM_DLLTOOL)
  set(msvc_def ${PROJECT_BINARY_DIR}/ETabul-msvc.def)
  list(JOIN ETABUL_MSVC_IMPORTS "\n  " msvc_exports)
  file(CONFIGURE OUTPUT ${msvc_def}
    CONTENT "LIBRARY \"ETabul.dll\"\nEXPORTS\n  ${msvc_exports}\n")
  set(ETABUL_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/ETabul.lib)
  add_custom_command(OUTPUT ${ETABUL_MSVC_IMPORT_LIBRARY}
    COMMAND ${ETABUL_LLVM_DLLTOOL} -m i386 --kill-at -d ${msvc_def} -l ${ETABUL_MSVC_IMPORT_LIBRARY}
    DEPENDS ${msvc_def}
    COMMENT "Import library for Microsoft's linker: ETabul.lib"
    VERBATIM)
  add_custom_target(etabul_msvc_import_library ALL DEPENDS ${ETABUL_MSVC_IMPORT_LIBRARY})
  install(FILES ${ETABUL_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  message(STATUS "llvm-dlltool not found (apt-get install llvm-14): ETabul.lib is not made")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/src/platform/win32/ETabul.def
  DESTINATION ${CMAKE_INSTALL_LIBDIR})

# cpack (or the package step of a workflow): the installed folder as a ZIP,
# one top folder inside named like the archive.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ETabul)
set(CPACK_PACKAGE_VENDOR Orlenn)
set(CPACK_PACKAGE_FILE_NAME ETabul-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
