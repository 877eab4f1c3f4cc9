"""ETabul from Python: usage statistics and error logging over the library's
flat functions (ctypes; no compiled part).

    import etabul
    with etabul.Session(number=4711, code="AB12", version=(7, 2, 0, 1234)) as s:
        s.log(100, "document opened")
        s.inc_counter(200)
    for record in etabul.read()   # the user's log folder, or etabul.read(paths):
        ...
"""

from typing import Optional, Tuple

from ._errors import EtabulError
from ._native import Library, PathLike, load
from ._native import default_library as _default_library
from ._reader import read
from ._session import Session, Snapshot

__version__ = "1.0.0"

# Shown as etabul.X in tracebacks and reprs, where users meet them.
for _public in (EtabulError, Library, Session, Snapshot):
    _public.__module__ = __name__
del _public

__all__ = ["EtabulError", "Library", "Session", "Snapshot", "library_version", "load", "read"]


def library_version(library: Optional[PathLike] = None) -> Tuple[int, int, int]:
    """(major, minor, patch) of the library that loads (TBL_GetVersion)."""
    return (_default_library() if library is None else load(library)).version
