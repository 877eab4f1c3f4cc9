# Checks that the export table of ETabul.dll (objdump -p) holds every public
# member of every exported class under both C++ ABIs: GCC's (_Z names) and
# Microsoft's (? names, public members marked Q, or U when virtual).
#   cmake -DOBJDUMP=... -DDLL=... -P check_both_abis.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed")
endif()
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
string(SUBSTRING "${dump}" ${start} -1 table)
string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" lines "${table}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^\n\t\\[ *[0-9]+\\] " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
string(REPLACE ";" "\n" text "\n${names}\n")

# The members the library defines (the header's inline ones, such as the
# interfaces' constructors, are compiled into each host), as
# class:member:count, where member is a name, "ctor", "dtor" or "assign",
# and count how many overloads each ABI must export.
set(public
  ETabulDate:ctor:1 ETabulDate:SetNow:1 ETabulDate:AsOffset:1 ETabulDate:WeekNumber:1
  ETabulTimeSpan:ctor:3 ETabulTimeSpan:dtor:1 ETabulTimeSpan:assign:1 ETabulTimeSpan:AsOffset:1
  ETabulTimeSpanSet:ctor:5 ETabulTimeSpanSet:dtor:1 ETabulTimeSpanSet:assign:1
  ETabulTimeSpanSet:Usage:1 ETabulTimeSpanSet:Load:1 ETabulTimeSpanSet:Save:1
  ETabulDictionnary:ctor:1 ETabulDictionnary:dtor:1 ETabulDictionnary:assign:1
  ETabulDictionnary:SetValue:1 ETabulDictionnary:Compute:1
  ETabulUnknown:ctor:2 ETabulUnknown:assign:1 ETabulUnknown:AddRef:1 ETabulUnknown:Release:1
  ETabulSnapshot:SetValue:1 ETabulSnapshot:Flush:1
  ETabulSnapCounter:ctor:2 ETabulSnapCounter:assign:1 ETabulSnapCounter:dtor:1
  ETabulSnapshotThread:ctor:1 ETabulSnapshotThread:Add:1 ETabulSnapshotThread:SyncRun:1
  ETabulSnapshotThread:AsyncRun:1 ETabulSnapshotThread:Stop:1 ETabulSnapshotThread:Release:1
  ETabulSnapshotThread:MustStop:1
  ETabul:ctor:1 ETabul:dtor:1 ETabul:assign:1 ETabul:Start:1 ETabul:Stop:1 ETabul:Flush:1
  ETabul:ResetContext:1 ETabul:ResetDB:1 ETabul:IsLoggingEnabledA:1
  ETabul:ForceDisableLogging:1 ETabul:Log:5 ETabul:IncCounter:5 ETabul:Assert:2
  ETabul:AllocSnapshot:1 ETabul:AllocSnapshotThread:1)

set(failed FALSE)
foreach(entry IN LISTS public)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 class)
  list(GET parts 1 member)
  list(GET parts 2 want)
  string(LENGTH "${class}" n)
  if(member STREQUAL "ctor")
    set(ms "\n\\?\\?0${class}@@Q[^\n]*")
    set(gcc "\n_ZN${n}${class}C1[^\n]*")
  elseif(member STREQUAL "dtor")
    set(ms "\n\\?\\?1${class}@@[QU][^\n]*")
    set(gcc "\n_ZN${n}${class}D1Ev")
  elseif(member STREQUAL "assign")
    set(ms "\n\\?\\?4${class}@@Q[^\n]*")
    set(gcc "\n_ZN${n}${class}aSE[^\n]*")
  else()
    string(LENGTH "${member}" m)
    set(ms "\n\\?${member}@${class}@@[QU][^\n]*")
    set(gcc "\n_ZNK?${n}${class}${m}${member}E[^\n]*")
  endif()
  foreach(abi ms gcc)
    string(REGEX MATCHALL "${${abi}}" found "${text}")
    list(REMOVE_DUPLICATES found)
    list(LENGTH found got)
    if(NOT got EQUAL want)
      message(SEND_ERROR "${class}::${member}: ${got} of ${want} under the ${abi} ABI")
      set(failed TRUE)
    endif()
  endforeach()
endforeach()
# And nothing else under Microsoft's names: each one names an exported class
# (members, virtual tables and their virtual-base tables).
set(classes ETabul ETabulDate ETabulTimeSpan ETabulTimeSpanSet ETabulDictionnary ITabulUnknown
  ETabulUnknown ETabulSnapshot ITabulSnapCounter ETabulSnapCounter ETabulSnapshotThread)
string(REPLACE ";" "|" class_pattern "${classes}")
foreach(name IN LISTS names)
  if(name MATCHES "^\\?" AND NOT name MATCHES "^(\\?[A-Za-z_0-9]+@|\\?\\?[0-9]|\\?\\?_[0-9A-Z])(${class_pattern})@@")
    message(SEND_ERROR "unexpected export ${name}")
    set(failed TRUE)
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "${DLL} does not export every public member under both ABIs")
endif()
list(LENGTH public count)
message(STATUS "${DLL}: ${count} public members under both ABIs")
