# Checks the export table of ETabul.dll (objdump -p): the 25 flat functions
# under their __stdcall decorated names and their plain names, members, virtual tables and type
# information of the exported classes, and nothing internal. (MinGW keeps
# type information names in every module, so they are not exported.)
# The 64-bit DLL (its export table says which) exports the flat functions
# by their plain names only: x64 has no decoration.
#   cmake -DOBJDUMP=... -DDLL=... -P check_dll_exports.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed")
endif()

set(x64 FALSE)
if(dump MATCHES "file format pei-x86-64")
  set(x64 TRUE)
endif()

# The names of the export table: the lines "[ordinal] name" after its title.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start LESS 0)
  message(FATAL_ERROR "no export table in ${DLL}")
endif()
string(SUBSTRING "${dump}" ${start} -1 table)
string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" lines "${table}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^\n\t\\[ *[0-9]+\\] " "" name "${line}")
  list(APPEND names "${name}")
endforeach()

set(failed FALSE)
set(flat
  _TBL_Init@4 _TBL_Exit@4 _TBL_Flush@4 _TBL_Reset@8 _TBL_ResetDB@12 _TBL_Log@8
  _TBL_LogArgs@12 _TBL_LogDictionnary@12 _TBL_LogDateArgs@20 _TBL_LogDateDictionnary@20
  _TBL_LogDurationsArgs@28 _TBL_LogDurationsDictionnary@28 _TBL_IncCounterArgs@12
  _TBL_IncCounterDictionnary@12 _TBL_IncCounterValueArgs@16 _TBL_IncCounterValueDictionnary@16
  _TBL_Assert@16 _TBL_AssertFile@36 _TBL_AllocSnapshot@8 _TBL_SetSnapshotValue@12
  _TBL_FreeSnapshot@4 _TBL_AllocDictionnary@0 _TBL_SetValue@12 _TBL_FreeDictionnary@4
  _TBL_GetVersion@0)
list(LENGTH flat count)
if(NOT count EQUAL 25)
  message(FATAL_ERROR "the list above must name 25 functions, not ${count}")
endif()
foreach(name IN LISTS flat)
  string(REGEX REPLACE "^_(.*)@[0-9]+$" "\\1" plain "${name}")
  if(x64)
    set(forms ${plain})
  else()
    set(forms ${name} ${plain})
  endif()
  foreach(form IN LISTS forms)
    if(NOT form IN_LIST names)
      message(SEND_ERROR "missing export ${form}")
      set(failed TRUE)
    endif()
  endforeach()
endforeach()

# The exported classes by their mangled names (length and name).
set(classes 6ETabul 10ETabulDate 14ETabulTimeSpan 17ETabulTimeSpanSet 17ETabulDictionnary
  13ITabulUnknown 13ETabulUnknown 14ETabulSnapshot 17ITabulSnapCounter 17ETabulSnapCounter
  20ETabulSnapshotThread)
foreach(class IN LISTS classes)
  if(NOT names MATCHES "_ZN[K]?${class}")
    message(SEND_ERROR "no member of ${class} exported")
    set(failed TRUE)
  endif()
endforeach()
foreach(class 13ETabulUnknown 14ETabulSnapshot 17ETabulSnapCounter 20ETabulSnapshotThread)
  foreach(what _ZTV _ZTI)
    if(NOT "${what}${class}" IN_LIST names)
      message(SEND_ERROR "missing export ${what}${class}")
      set(failed TRUE)
    endif()
  endforeach()
endforeach()

# Nothing else: every name is a flat function (decorated, plain, or MinGW's
# own form without the underscore, which its import library binds) or
# belongs to a class above.
string(REPLACE ";" "|" class_pattern "${classes}")
if(x64)
  set(flat_pattern "^TBL_[A-Za-z]+$")
else()
  set(flat_pattern "^_?TBL_[A-Za-z]+(@[0-9]+)?$")
endif()
foreach(name IN LISTS names)
  if(name MATCHES "${flat_pattern}")
    continue()
  endif()
  # Members (_ZN, _ZNK), thunks (_ZTh, _ZTv), tables and type information
  # (_ZTV, _ZTT, _ZTC, _ZTI, _ZTS) of one of the classes.
  if(name MATCHES "^_Z(T[hv][n0-9_]+)?(N|NK|TV|TT|TC|TI|TS)(${class_pattern})")
    continue()
  endif()
  # The same classes under Microsoft's ABI (checked by tests/msvc_abi).
  if(name MATCHES "^\\?")
    continue()
  endif()
  message(SEND_ERROR "unexpected export ${name}")
  set(failed TRUE)
endforeach()

list(LENGTH names total)
if(failed)
  message(FATAL_ERROR "export table of ${DLL} is not the public interface")
endif()
message(STATUS "${DLL}: ${total} exports, the 25 flat functions and the exported classes")
