# Makes ETabul.lib, the import library for Microsoft's linker, from the DLL
# just linked, so that it binds exactly what the DLL exports:
# - the flat functions, from ETabul.def: callers reference the decorated
#   __stdcall symbols (_TBL_Init@4) and the library imports them by their
#   plain names (TBL_Init), as Microsoft's own import libraries do
#   (--kill-at);
# - every class member, virtual table and virtual-base table under
#   Microsoft's C++ ABI (the names that begin with "?"), read from the DLL's
#   export table; --kill-at leaves these names as they stand. An export
#   outside the DLL's code sections is marked DATA, so that a host reaches
#   it through its import address (__imp_) only.
# Writes the module definition it used beside the library.
# On x64 (MACHINE i386:x86-64) there is no decoration: the flat functions
# are bound by their plain names, which ETabul-x64.def lists.
#   cmake -DREADOBJ=llvm-readobj -DDLLTOOL=llvm-dlltool -DDLL=ETabul.dll
#         -DDEF=ETabul.def -DOUT_DEF=ETabul-msvc.def -DLIB=ETabul.lib
#         [-DMACHINE=i386] -P msvc_import_library.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT MACHINE)
  set(MACHINE i386)
endif()

set(entries "")
if(MACHINE STREQUAL "i386")
  # "  _TBL_Init@4 = TBL_Init@4" gives "TBL_Init@4".
  file(STRINGS ${DEF} def_lines REGEX "^  _TBL_[A-Za-z]+@[0-9]+ = ")
  foreach(line IN LISTS def_lines)
    string(REGEX REPLACE "^  _(TBL_[A-Za-z]+@[0-9]+) = .*$" "\\1" name "${line}")
    list(APPEND entries "${name}")
  endforeach()
else()
  # "  TBL_Init" as it stands.
  file(STRINGS ${DEF} def_lines REGEX "^  TBL_[A-Za-z]+$")
  foreach(line IN LISTS def_lines)
    string(STRIP "${line}" name)
    list(APPEND entries "${name}")
  endforeach()
endif()
list(LENGTH entries flat_count)
if(flat_count EQUAL 0)
  message(FATAL_ERROR "no flat function in ${DEF}")
endif()

execute_process(COMMAND ${READOBJ} --sections --coff-exports ${DLL}
  OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${READOBJ} could not read ${DLL}")
endif()

# The executable sections, as ranges of relative addresses.
set(code_ranges "")
string(REGEX MATCHALL "Section {[^}]*}" sections "${dump}")
foreach(section IN LISTS sections)
  if(section MATCHES "IMAGE_SCN_MEM_EXECUTE"
     AND section MATCHES "VirtualSize: (0x[0-9A-Fa-f]+)"
     AND section MATCHES "VirtualAddress: (0x[0-9A-Fa-f]+)")
    string(REGEX MATCH "VirtualSize: (0x[0-9A-Fa-f]+)" ignored "${section}")
    set(size ${CMAKE_MATCH_1})
    string(REGEX MATCH "VirtualAddress: (0x[0-9A-Fa-f]+)" ignored "${section}")
    math(EXPR first "${CMAKE_MATCH_1}")
    math(EXPR end "${CMAKE_MATCH_1} + ${size}")
    list(APPEND code_ranges "${first}:${end}")
  endif()
endforeach()
if(NOT code_ranges)
  message(FATAL_ERROR "no code section in ${DLL}")
endif()

# Microsoft's names from the export table.
set(ms_count 0)
string(REGEX MATCHALL "Export {[^}]*}" exports "${dump}")
foreach(export IN LISTS exports)
  if(NOT export MATCHES "Name: (\\?[^\n ]+)")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  string(REGEX MATCH "RVA: (0x[0-9A-Fa-f]+)" ignored "${export}")
  math(EXPR rva "${CMAKE_MATCH_1}")
  set(kind " DATA")
  foreach(range IN LISTS code_ranges)
    string(REPLACE ":" ";" bounds "${range}")
    list(GET bounds 0 first)
    list(GET bounds 1 end)
    if(rva GREATER_EQUAL first AND rva LESS end)
      set(kind "")
    endif()
  endforeach()
  list(APPEND entries "${name}${kind}")
  math(EXPR ms_count "${ms_count} + 1")
endforeach()
if(ms_count EQUAL 0)
  message(FATAL_ERROR "${DLL} exports no class under Microsoft's names")
endif()

list(JOIN entries "\n  " text)
get_filename_component(dll_name ${DLL} NAME)
file(WRITE ${OUT_DEF}.new "LIBRARY \"${dll_name}\"\nEXPORTS\n  ${text}\n")
file(COPY_FILE ${OUT_DEF}.new ${OUT_DEF} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT_DEF}.new)
execute_process(COMMAND ${DLLTOOL} -m ${MACHINE} --kill-at -d ${OUT_DEF} -l ${LIB}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} could not make ${LIB}")
endif()
