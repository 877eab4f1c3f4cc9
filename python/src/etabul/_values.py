"""Python values to the library's arguments, checked before any C call.

Wrong types raise TypeError; values outside what the C argument holds raise
ValueError (UnicodeEncodeError, a ValueError, for a text the library's
encoding cannot hold).
"""

from __future__ import annotations

import codecs
import ctypes
import datetime
import locale
import operator
import sys
import uuid
from typing import Mapping, Optional, Sequence, Union

from . import _native

Text = Union[str, bytes]
Values = Mapping[Text, Union[Text, int, float]]

INT32 = (-2**31, 2**31 - 1)
UINT32 = (0, 2**32 - 1)
MAX_SECONDS = 32767
MAX_HOURS = 32768


def integer(value: object, what: str, low: int, high: int) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an integer, not bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise ValueError(f"{what} must be from {low} to {high}, not {number}")
    return number


def event_id(value: object) -> int:
    return integer(value, "id", *INT32)


def text_encoding() -> str:
    """How str texts are encoded: as the library reads them. On Windows that
    is the process's ANSI code page; elsewhere the codeset of the LC_CTYPE
    locale (UTF-8 in an ordinary Python process), with the C locale's ASCII
    read as UTF-8, as the library itself does."""
    if sys.platform == "win32":
        return "mbcs"
    try:
        codeset = locale.nl_langinfo(locale.CODESET)
        name = codecs.lookup(codeset).name
    except (AttributeError, LookupError, ValueError):
        return "utf-8"
    return "utf-8" if name == "ascii" else name


def text(value: object, what: str = "text") -> Optional[bytes]:
    """A text argument: None, str (encoded) or bytes (as they are)."""
    if value is None:
        return None
    if isinstance(value, str):
        data = value.encode(text_encoding())
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    else:
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    if b"\0" in data:
        raise ValueError(f"{what} contains a NUL character, which would end it")
    return data


def fixed_text(value: object, what: str, size: int) -> bytes:
    """A text of a context record field that holds at most size bytes."""
    data = text(value, what) or b""
    if len(data) > size:
        raise ValueError(f"{what} holds at most {size} bytes, not {len(data)}")
    return data


def dictionary_pair(key: object, value: object) -> "tuple[bytes, bytes]":
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        value = str(value)
    return (text(key, "dictionary key") or b"", text(value, "dictionary value") or b"")


def date(value: object, what: str = "date") -> _native.Date:
    """A datetime (or date) as the library's local wall-clock date. An aware
    datetime is first converted to the local time zone."""
    if isinstance(value, datetime.datetime):
        if value.tzinfo is not None:
            value = value.astimezone().replace(tzinfo=None)
        moment = value
    elif isinstance(value, datetime.date):
        moment = datetime.datetime(value.year, value.month, value.day)
    else:
        raise TypeError(f"{what} must be a datetime, not {type(value).__name__}")
    return _native.Date(moment.year, moment.month, (moment.weekday() + 1) % 7, moment.day,
                        moment.hour, moment.minute, moment.second, moment.microsecond // 1000)


def span(value: object, what: str) -> int:
    """A timedelta in the 16-bit span form: 0 to 32767 seconds (fractions of
    a second dropped), or longer spans as minus a count of hours, rounded to
    the nearest hour, up to 32768 hours."""
    if value is None:
        return 0
    if not isinstance(value, datetime.timedelta):
        raise TypeError(f"{what} must be a timedelta, not {type(value).__name__}")
    if value < datetime.timedelta(0):
        raise ValueError(f"{what} must not be negative")
    seconds = int(value.total_seconds())
    if value < datetime.timedelta(seconds=MAX_SECONDS + 1):
        return seconds
    hours = (value + datetime.timedelta(minutes=30)) // datetime.timedelta(hours=1)
    if hours > MAX_HOURS:
        raise ValueError(f"{what} holds at most {MAX_HOURS} hours")
    return -hours


def guid(value: object, what: str) -> _native.Guid:
    if isinstance(value, str):
        value = uuid.UUID(value)  # ValueError for a malformed text
    if value is None:
        return _native.Guid()
    if not isinstance(value, uuid.UUID):
        raise TypeError(f"{what} must be a uuid.UUID or its text, not {type(value).__name__}")
    return _native.Guid.from_buffer_copy(value.bytes_le)


def database_id(value: object) -> Optional[bytes]:
    """The 16 bytes of a database identifier: bytes or a uuid.UUID."""
    if value is None:
        return None
    if isinstance(value, uuid.UUID):
        return value.bytes
    if isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        if len(data) != 16:
            raise ValueError(f"database_id must be 16 bytes, not {len(data)}")
        return data
    raise TypeError(f"database_id must be 16 bytes or a uuid.UUID, not {type(value).__name__}")


def version(value: object) -> "list[int]":
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence):
        raise TypeError("version must be a sequence of up to four integers, like (7, 2, 0, 1234)")
    if len(value) > 4:
        raise ValueError(f"version has at most four parts, not {len(value)}")
    parts = [integer(part, "version part", *UINT32) for part in value]
    return parts + [0] * (4 - len(parts))


def context(*, number: object = 0, code: object = None, version_parts: object = (),
            application: object = None, origin: object = None, origin_fixed: object = False,
            database_id_value: object = None, database_name: object = None, info1: object = 0,
            info2: object = 0, info3: object = False, info4: object = 0, info5: object = 0,
            info6: object = 0, info7: object = None, info8: object = 0, info9: object = 0,
            info10: object = 0) -> _native.Context:
    record = _native.Context()
    record.cbSize = ctypes.sizeof(record)
    record.nIdNumber = integer(number, "number", 0, 9999999999)
    record.szIdCode = fixed_text(code, "code", 13)
    record.adwVersion[:] = version(version_parts)
    record.guidApplication = guid(application, "application")
    record.szOrigin = fixed_text(origin, "origin", 64)
    record.dwOriginFixed = 1 if origin_fixed else 0
    identifier = database_id(database_id_value)
    if identifier is not None:
        record.abDatabaseId[:] = list(identifier)
    record.szDatabaseName = fixed_text(database_name, "database_name", 260)
    record.dwInfo1 = integer(info1, "info1", *UINT32)
    record.dwInfo2 = integer(info2, "info2", *UINT32)
    record.bInfo3 = bool(info3)
    record.dwInfo4 = integer(info4, "info4", *UINT32)
    record.byInfo5 = integer(info5, "info5", 0, 255)
    record.dwInfo6 = integer(info6, "info6", *UINT32)
    if info7 is not None:
        record.dateInfo7 = date(info7, "info7")
    record.wInfo8 = integer(info8, "info8", 0, 65535)
    record.wInfo9 = integer(info9, "info9", 0, 65535)
    record.byInfo10 = integer(info10, "info10", 0, 255)
    return record

