#!/usr/bin/env python3
"""ETabul from Python through ctypes: the flat TBL_ functions.

On Windows the 32-bit ETabul.dll is loaded with ctypes.WinDLL (the functions
use the standard calling convention, and WinDLL finds them by their plain
names, TBL_Init); elsewhere libETabul.so with ctypes.CDLL. Texts are bytes in
the process's ANSI code page (Windows) or the locale's codeset (Linux);
None is an empty text.

Run as a program, it logs one short session and prints the library version:
    python3 etabul.py [--library PATH]
"""

import ctypes
import sys
from ctypes import (POINTER, Structure, c_bool, c_char, c_char_p, c_int, c_int16, c_int32,
                    c_int64, c_ubyte, c_uint16, c_uint32, c_uint64, c_void_p)


class ETabulDate(Structure):
    """A date with the layout of SYSTEMTIME: local wall-clock time."""
    _fields_ = [("wYear", c_uint16), ("wMonth", c_uint16), ("wDayOfWeek", c_uint16),
                ("wDay", c_uint16), ("wHour", c_uint16), ("wMinute", c_uint16),
                ("wSecond", c_uint16), ("wMilliseconds", c_uint16)]


class GUID(Structure):
    _fields_ = [("Data1", c_uint32), ("Data2", c_uint16), ("Data3", c_uint16),
                ("Data4", c_ubyte * 8)]


class ETabulContext(Structure):
    """The 446-byte packed session context record; cbSize is its own size."""
    _pack_ = 1
    _fields_ = [
        ("cbSize", c_uint32),            # 0
        ("nIdNumber", c_int64),          # 4: identity number, 0 for none
        ("szIdCode", c_char * 16),       # 12: identity code, at most 13 characters
        ("dwInfo1", c_uint32),           # 28
        ("dwInfo2", c_uint32),           # 32
        ("bInfo3", c_bool),              # 36
        ("dwInfo4", c_uint32),           # 37
        ("byInfo5", c_ubyte),            # 41
        ("dwInfo6", c_uint32),           # 42
        ("dateInfo7", ETabulDate),       # 46
        ("guidApplication", GUID),       # 62
        ("adwVersion", c_uint32 * 4),    # 78
        ("wInfo8", c_uint16),            # 94
        ("byReserved1", c_ubyte),        # 96
        ("wInfo9", c_uint16),            # 97
        ("byInfo10", c_ubyte),           # 99
        ("byReserved2", c_ubyte),        # 100
        ("dwOriginFixed", c_uint32),     # 101
        ("szOrigin", c_char * 64),       # 105
        ("abDatabaseId", c_ubyte * 16),  # 169
        ("szDatabaseName", c_char * 261),  # 185: at most 260 characters
    ]


assert ctypes.sizeof(ETabulContext) == 446, "ETabulContext is 446 bytes"
assert ETabulContext.szDatabaseName.offset == 185


def span(seconds=None, hours=None):
    """A duration in the 16-bit form of the flat functions' short arguments:
    0 to 32767 is that many seconds, a negative number minus a count of
    hours (-2 is two hours)."""
    if (seconds is None) == (hours is None):
        raise ValueError("give seconds or hours")
    if seconds is not None:
        if not 0 <= seconds <= 32767:
            raise ValueError("seconds go from 0 to 32767; use hours beyond")
        return seconds
    if not 1 <= hours <= 32768:
        raise ValueError("hours go from 1 to 32768")
    return -hours


def load(path=None):
    """Loads the library and declares every flat function."""
    if sys.platform == "win32":
        lib = ctypes.WinDLL(path or "ETabul.dll")
    else:
        lib = ctypes.CDLL(path or "libETabul.so.1")
    session = dictionary = snapshot = c_void_p  # opaque handles
    date = POINTER(ETabulDate)
    signatures = {
        "TBL_Init": (session, [POINTER(ETabulContext)]),
        "TBL_Exit": (None, [session]),
        "TBL_Flush": (c_int, [session]),
        "TBL_Reset": (c_int, [session, POINTER(ETabulContext)]),
        "TBL_ResetDB": (c_int, [session, c_char_p, POINTER(c_ubyte)]),
        "TBL_Log": (None, [session, c_int32]),
        "TBL_LogArgs": (None, [session, c_int32, c_char_p]),
        "TBL_LogDictionnary": (None, [session, c_int32, dictionary]),
        "TBL_LogDateArgs": (None, [session, date, c_int16, c_int32, c_char_p]),
        "TBL_LogDateDictionnary": (None, [session, date, c_int16, c_int32, dictionary]),
        "TBL_LogDurationsArgs": (None, [session, date, c_int16, c_int16, c_int16, c_int32,
                                        c_char_p]),
        "TBL_LogDurationsDictionnary": (None, [session, date, c_int16, c_int16, c_int16,
                                               c_int32, dictionary]),
        "TBL_IncCounterArgs": (None, [session, c_int32, c_char_p]),
        "TBL_IncCounterDictionnary": (None, [session, c_int32, dictionary]),
        "TBL_IncCounterValueArgs": (None, [session, c_int32, c_uint32, c_char_p]),
        "TBL_IncCounterValueDictionnary": (None, [session, c_int32, c_uint32, dictionary]),
        "TBL_Assert": (None, [session, c_int, c_int32, c_char_p]),
        "TBL_AssertFile": (None, [session, c_int, c_int32, c_char_p, c_char_p, c_char_p,
                                  c_uint64, c_char_p]),
        "TBL_AllocSnapshot": (snapshot, [session, c_int]),
        "TBL_SetSnapshotValue": (None, [snapshot, c_char_p, c_uint32]),
        "TBL_FreeSnapshot": (c_uint32, [snapshot]),
        "TBL_AllocDictionnary": (dictionary, []),
        "TBL_SetValue": (None, [dictionary, c_char_p, c_char_p]),
        "TBL_FreeDictionnary": (None, [dictionary]),
        "TBL_GetVersion": (c_uint32, []),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def version_text(packed):
    return "%d.%d.%d" % (packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF)


def main(argv):
    path = argv[argv.index("--library") + 1] if "--library" in argv else None
    lib = load(path)
    print("ETabul", version_text(lib.TBL_GetVersion()))

    context = ETabulContext()
    context.cbSize = ctypes.sizeof(context)
    context.nIdNumber = 31
    context.szIdCode = b"PYDEMO"
    context.adwVersion[:] = [2, 1, 0, 7]
    context.szDatabaseName = b"invoices"
    session = lib.TBL_Init(ctypes.byref(context))
    if not session:
        raise SystemExit("TBL_Init failed")

    lib.TBL_LogArgs(session, 100, b"opened the invoices")
    values = lib.TBL_AllocDictionnary()
    lib.TBL_SetValue(values, b"format", b"PDF")
    lib.TBL_SetValue(values, b"pages", b"3")
    lib.TBL_LogDictionnary(session, 101, values)
    lib.TBL_FreeDictionnary(values)
    today = ETabulDate(2024, 5, 5, 17, 9, 30, 0, 0)
    lib.TBL_LogDurationsArgs(session, ctypes.byref(today), span(seconds=90), span(seconds=4),
                             span(hours=2), 102, b"a long edit")
    for _ in range(3):
        lib.TBL_IncCounterArgs(session, 103, b"printed")
    lib.TBL_Assert(session, 0, 104, b"total does not match")
    snapshot = lib.TBL_AllocSnapshot(session, 1)
    if snapshot:
        lib.TBL_SetSnapshotValue(snapshot, b"open documents", 4)
        lib.TBL_FreeSnapshot(snapshot)
    flushed = lib.TBL_Flush(session)
    lib.TBL_Exit(session)
    print("flushed" if flushed == 1 else "flush failed")
    return 0 if flushed == 1 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
