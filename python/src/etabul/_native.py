"""Loading the ETabul library and declaring its flat TBL_ functions.

The functions use the standard calling convention on 32-bit Windows
(ctypes.WinDLL; on 64-bit Windows there is only one convention) and the C
convention elsewhere (ctypes.CDLL).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from ctypes import (POINTER, Structure, c_bool, c_char, c_char_p, c_int, c_int16, c_int32,
                    c_int64, c_ubyte, c_uint16, c_uint32, c_uint64, c_void_p)
from typing import Any, List, Optional, Tuple, Union

from ._errors import EtabulError

# The major version this package is written for: a library of another major
# version has another interface.
SUPPORTED_MAJOR = 1

LIBRARY_VARIABLE = "ETABUL_LIBRARY"

PathLike = Union[str, "os.PathLike[str]"]


class Date(Structure):
    """ETabulDate: the layout of SYSTEMTIME, local wall-clock time."""
    _fields_ = [("wYear", c_uint16), ("wMonth", c_uint16), ("wDayOfWeek", c_uint16),
                ("wDay", c_uint16), ("wHour", c_uint16), ("wMinute", c_uint16),
                ("wSecond", c_uint16), ("wMilliseconds", c_uint16)]


class Guid(Structure):
    _fields_ = [("Data1", c_uint32), ("Data2", c_uint16), ("Data3", c_uint16),
                ("Data4", c_ubyte * 8)]


class Context(Structure):
    """ETabulContext: 446 bytes, packed, little-endian."""
    _pack_ = 1
    _fields_ = [
        ("cbSize", c_uint32),
        ("nIdNumber", c_int64),
        ("szIdCode", c_char * 16),
        ("dwInfo1", c_uint32),
        ("dwInfo2", c_uint32),
        ("bInfo3", c_bool),
        ("dwInfo4", c_uint32),
        ("byInfo5", c_ubyte),
        ("dwInfo6", c_uint32),
        ("dateInfo7", Date),
        ("guidApplication", Guid),
        ("adwVersion", c_uint32 * 4),
        ("wInfo8", c_uint16),
        ("byReserved1", c_ubyte),
        ("wInfo9", c_uint16),
        ("byInfo10", c_ubyte),
        ("byReserved2", c_ubyte),
        ("dwOriginFixed", c_uint32),
        ("szOrigin", c_char * 64),
        ("abDatabaseId", c_ubyte * 16),
        ("szDatabaseName", c_char * 261),
    ]


assert ctypes.sizeof(Context) == 446
assert Context.szDatabaseName.offset == 185

_session = _dictionary = _snapshot = c_void_p
_date = POINTER(Date)
_context = POINTER(Context)

SIGNATURES = {
    "TBL_Init": (_session, [_context]),
    "TBL_Exit": (None, [_session]),
    "TBL_Flush": (c_int, [_session]),
    "TBL_Reset": (c_int, [_session, _context]),
    "TBL_ResetDB": (c_int, [_session, c_char_p, POINTER(c_ubyte)]),
    "TBL_Log": (None, [_session, c_int32]),
    "TBL_LogArgs": (None, [_session, c_int32, c_char_p]),
    "TBL_LogDictionnary": (None, [_session, c_int32, _dictionary]),
    "TBL_LogDateArgs": (None, [_session, _date, c_int16, c_int32, c_char_p]),
    "TBL_LogDateDictionnary": (None, [_session, _date, c_int16, c_int32, _dictionary]),
    "TBL_LogDurationsArgs": (None, [_session, _date, c_int16, c_int16, c_int16, c_int32,
                                    c_char_p]),
    "TBL_LogDurationsDictionnary": (None, [_session, _date, c_int16, c_int16, c_int16, c_int32,
                                           _dictionary]),
    "TBL_IncCounterArgs": (None, [_session, c_int32, c_char_p]),
    "TBL_IncCounterDictionnary": (None, [_session, c_int32, _dictionary]),
    "TBL_IncCounterValueArgs": (None, [_session, c_int32, c_uint32, c_char_p]),
    "TBL_IncCounterValueDictionnary": (None, [_session, c_int32, c_uint32, _dictionary]),
    "TBL_Assert": (None, [_session, c_int, c_int32, c_char_p]),
    "TBL_AssertFile": (None, [_session, c_int, c_int32, c_char_p, c_char_p, c_char_p, c_uint64,
                              c_char_p]),
    "TBL_AllocSnapshot": (_snapshot, [_session, c_int]),
    "TBL_SetSnapshotValue": (None, [_snapshot, c_char_p, c_uint32]),
    "TBL_FreeSnapshot": (c_uint32, [_snapshot]),
    "TBL_AllocDictionnary": (_dictionary, []),
    "TBL_SetValue": (None, [_dictionary, c_char_p, c_char_p]),
    "TBL_FreeDictionnary": (None, [_dictionary]),
    "TBL_GetVersion": (c_uint32, []),
}


class Library:
    """One loaded ETabul library with its TBL_ functions declared.

    The functions are attributes under their C names (lib.TBL_Init ...).
    """

    def __init__(self, dll: Any, path: str) -> None:
        self._dll = dll
        self.path = path
        for name, (restype, argtypes) in SIGNATURES.items():
            try:
                function = getattr(dll, name)
            except AttributeError:
                raise EtabulError(f"{path} is not the ETabul library: it has no {name}") from None
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        packed = int(self.TBL_GetVersion())
        self.version: Tuple[int, int, int] = (packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF)
        if self.version[0] != SUPPORTED_MAJOR:
            raise EtabulError(
                f"{path} is ETabul {self.version_text}; this package works with version "
                f"{SUPPORTED_MAJOR}.x")

    @property
    def version_text(self) -> str:
        return "%d.%d.%d" % self.version

    def __getattr__(self, name: str) -> Any:  # the TBL_ functions, for type checkers
        raise AttributeError(name)


def _loader() -> Any:
    return ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL  # type: ignore[attr-defined]


def _platform_candidates() -> List[str]:
    found = ctypes.util.find_library("ETabul")
    if sys.platform == "win32":
        names = ["ETabul.dll"]
    elif sys.platform == "darwin":
        names = ["libETabul.1.dylib", "libETabul.dylib"]
    else:
        names = ["libETabul.so.1"]
    return ([found] if found and found not in names else []) + names


def load(path: Optional[PathLike] = None) -> Library:
    """Loads the library: the path given, else the path in the ETABUL_LIBRARY
    environment variable, else the platform's search. The first of these that
    is given decides: an explicit choice that does not load is an error, never
    replaced by another library. Raises EtabulError naming what was tried."""
    if path is not None:
        candidates, source = [os.fspath(path)], "the path given"
    elif os.environ.get(LIBRARY_VARIABLE):
        candidates, source = [os.environ[LIBRARY_VARIABLE]], LIBRARY_VARIABLE
    else:
        candidates, source = _platform_candidates(), "the system's library search"
    loader = _loader()
    failures = []
    for candidate in candidates:
        try:
            dll = loader(candidate)
        except OSError as error:
            failures.append(f"{candidate} ({error})")
            continue
        return Library(dll, candidate)
    raise EtabulError(
        f"cannot load the ETabul library from {source}: tried " + "; ".join(failures) +
        f". Set {LIBRARY_VARIABLE} to the library's full path, or pass library=PATH.")


_default: Optional[Library] = None
_default_lock = threading.Lock()


def default_library() -> Library:
    """The library loaded once per process, on first use, by load()."""
    global _default
    with _default_lock:
        if _default is None:
            _default = load()
        return _default
