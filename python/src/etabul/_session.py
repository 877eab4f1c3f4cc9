"""Session and Snapshot: one logging session over the flat functions.

Concurrency: every call on a session (and on a snapshot) first registers as
in flight on that handle's guard, makes its C call without holding any lock
of ours (the library is thread-safe, and ctypes releases the GIL), then
leaves. stop() marks the guard closed, so that later calls raise
EtabulError, waits until the calls still in flight have left, and only then
frees the snapshots and the session. A handle is therefore never used after
it was freed, whichever threads call what.
"""

from __future__ import annotations

import ctypes
import datetime
import os
import threading
import time
import weakref
from types import TracebackType
from typing import Any, Callable, List, Mapping, Optional, Set, Tuple, Type, Union

from . import _native, _values
from ._errors import EtabulError

# How long stop() waits for calls still running on other threads.
_DRAIN_SECONDS = 30.0

LibraryChoice = Union[None, str, "os.PathLike[str]", _native.Library]
Pairs = List[Tuple[bytes, bytes]]


class _Guard:
    """The calls in flight on one handle, and whether the handle has ended."""

    def __init__(self, ended: str) -> None:
        self._cond = threading.Condition()
        self._active = 0
        self._closed = False
        self._ended = ended  # the message for a call after the end

    def __enter__(self) -> None:
        if not self.try_enter():
            raise EtabulError(self._ended)

    def __exit__(self, *exc: object) -> None:
        self.leave()

    @property
    def closed(self) -> bool:
        with self._cond:
            return self._closed

    def try_enter(self) -> bool:
        with self._cond:
            if self._closed:
                return False
            self._active += 1
            return True

    def leave(self) -> None:
        with self._cond:
            self._active -= 1
            if self._closed and self._active == 0:
                self._cond.notify_all()

    def close(self) -> bool:
        """Refuses new calls and waits for those in flight. False when it was
        closed already. Raises EtabulError (the handle is then never freed)
        when calls are still running after the deadline."""
        with self._cond:
            if self._closed:
                return False
            self._closed = True
            deadline = time.monotonic() + _DRAIN_SECONDS
            while self._active:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise EtabulError("calls on other threads are still running; "
                                      "the session is stopped but not freed")
                self._cond.wait(left)
            return True


class _SnapshotState:
    def __init__(self, lib: _native.Library, handle: Optional[int]) -> None:
        self.lib = lib
        self.handle = handle
        self.guard = _Guard("the snapshot is closed")

    def free(self) -> None:
        if self.guard.close() and self.handle:
            self.lib.TBL_FreeSnapshot(self.handle)
            self.handle = None


class _SessionState:
    """What a session's finalizer needs: never the Session itself."""

    def __init__(self, lib: _native.Library) -> None:
        self.lib = lib
        self.handle: Optional[int] = None
        self.logging = True
        self.guard = _Guard("the session is stopped")
        self.snapshots: Set[_SnapshotState] = set()
        self.snapshots_lock = threading.Lock()

    def close(self) -> None:
        if not self.guard.close():
            return
        # No call is in flight now, so neither is any snapshot call: each
        # holds the session's guard too.
        with self.snapshots_lock:
            snapshots, self.snapshots = self.snapshots, set()
        for snapshot in snapshots:
            snapshot.free()
        if self.handle:
            self.lib.TBL_Exit(self.handle)
            self.handle = None


def _library(choice: LibraryChoice) -> _native.Library:
    if choice is None:
        return _native.default_library()
    if isinstance(choice, _native.Library):
        return choice
    return _native.load(choice)


def _text_or_pairs(value: object, what: str = "text") -> Tuple[Optional[bytes], Optional[Pairs]]:
    if isinstance(value, Mapping):
        return None, [_values.dictionary_pair(k, v) for k, v in value.items()]
    return _values.text(value, what), None


class Snapshot:
    """Named values for this week's snapshot file, written once the snapshot
    is closed (or its session stops). A snapshot the library did not grant
    (this week's file exists and force was not given, or logging is off) is
    false and ignores set()."""

    def __init__(self, session: _SessionState, state: _SnapshotState) -> None:
        self._session = session
        self._state = state

    def __bool__(self) -> bool:
        return self._state.handle is not None

    def set(self, name: _values.Text, value: int) -> None:
        """Queues one value (0 to 4294967295) under name."""
        encoded = _values.text(name, "name")
        number = _values.integer(value, "value", *_values.UINT32)
        with self._session.guard, self._state.guard:
            if self._state.handle:
                self._state.lib.TBL_SetSnapshotValue(self._state.handle, encoded, number)

    def close(self) -> None:
        """Hands the values on for writing. Closing twice, or after the
        session stopped (which closed it), does nothing."""
        if not self._session.guard.try_enter():
            return
        try:
            with self._session.snapshots_lock:
                self._session.snapshots.discard(self._state)
            self._state.free()
        finally:
            self._session.guard.leave()

    def __enter__(self) -> "Snapshot":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.close()


class Session:
    """One logging session: TBL_Init when made, TBL_Exit on stop().

    Use it as a context manager, or call stop(); a session that is dropped
    without either is stopped when it is collected or the interpreter exits.
    Every call after stop() raises EtabulError.

    number, code, version, application, origin, origin_fixed, database_id,
    database_name and info1 to info10 fill the session's context record (see
    the package's README). logging=False makes a session that writes nothing:
    it never starts a library session. library picks the library (a path or a
    loaded Library); by default it is found as load() says.
    """

    def __init__(self, number: int = 0, code: Optional[_values.Text] = None,
                 version: Tuple[int, ...] = (), application: Any = None, *,
                 origin: Optional[_values.Text] = None, origin_fixed: bool = False,
                 database_id: Any = None, database_name: Optional[_values.Text] = None,
                 info1: int = 0, info2: int = 0, info3: bool = False, info4: int = 0,
                 info5: int = 0, info6: int = 0, info7: Optional[datetime.datetime] = None,
                 info8: int = 0, info9: int = 0, info10: int = 0, logging: bool = True,
                 library: LibraryChoice = None) -> None:
        record = _values.context(
            number=number, code=code, version_parts=version, application=application,
            origin=origin, origin_fixed=origin_fixed, database_id_value=database_id,
            database_name=database_name, info1=info1, info2=info2, info3=info3, info4=info4,
            info5=info5, info6=info6, info7=info7, info8=info8, info9=info9, info10=info10)
        lib = _library(library)
        self._state = _SessionState(lib)
        self._state.logging = bool(logging)
        if self._state.logging:
            handle = lib.TBL_Init(record)
            if not handle:
                raise EtabulError("TBL_Init returned no session")
            self._state.handle = handle
        self._finalizer = weakref.finalize(self, self._state.close)

    # --- the session

    @property
    def library(self) -> _native.Library:
        return self._state.lib

    @property
    def stopped(self) -> bool:
        return self._state.guard.closed

    @property
    def logging(self) -> bool:
        """False once disable_logging() was called, or for logging=False."""
        return self._state.logging

    def disable_logging(self) -> None:
        """Drops every later event, counter, assert and snapshot of this
        session (the session's end record is still written by stop())."""
        with self._state.guard:
            self._state.logging = False

    def flush(self) -> bool:
        """Writes everything pending. False when a record was lost since the
        previous flush (a write failed or memory ran short)."""
        with self._state.guard:
            if not self._state.handle:
                return True
            return bool(self._state.lib.TBL_Flush(self._state.handle))

    def stop(self) -> None:
        """Closes the open snapshots, writes the end record and everything
        pending, and frees the session. Stopping twice does nothing."""
        self._finalizer.detach()
        self._state.close()

    def reset(self, number: int = 0, code: Optional[_values.Text] = None,
              version: Tuple[int, ...] = (), application: Any = None, *,
              origin: Optional[_values.Text] = None, origin_fixed: bool = False,
              database_id: Any = None, database_name: Optional[_values.Text] = None,
              info1: int = 0, info2: int = 0, info3: bool = False, info4: int = 0,
              info5: int = 0, info6: int = 0, info7: Optional[datetime.datetime] = None,
              info8: int = 0, info9: int = 0, info10: int = 0) -> None:
        """Replaces the whole context record (what is not given is zero);
        later records go to the files of the new context."""
        record = _values.context(
            number=number, code=code, version_parts=version, application=application,
            origin=origin, origin_fixed=origin_fixed, database_id_value=database_id,
            database_name=database_name, info1=info1, info2=info2, info3=info3, info4=info4,
            info5=info5, info6=info6, info7=info7, info8=info8, info9=info9, info10=info10)
        self._call(lambda lib, h: lib.TBL_Reset(h, record), gated=False)

    def reset_database(self, name: Optional[_values.Text] = None, database_id: Any = None) -> None:
        """Changes the open database's name and (16-byte) identifier; None
        leaves that one as it is."""
        encoded = _values.fixed_text(name, "name", 260) if name is not None else None
        identifier = _values.database_id(database_id)
        raw = None if identifier is None else (ctypes.c_ubyte * 16).from_buffer_copy(identifier)
        self._call(lambda lib, h: lib.TBL_ResetDB(h, encoded, raw), gated=False)

    # --- events

    def log(self, id: int, text: Union[None, _values.Text, _values.Values] = None, *,
            date: Optional[datetime.datetime] = None,
            usage: Optional[datetime.timedelta] = None,
            load: Optional[datetime.timedelta] = None,
            save: Optional[datetime.timedelta] = None) -> None:
        """Logs event id with a text or a dict of values. date (default: now)
        and the three spans are the event's; a span is up to 32767 seconds,
        or beyond that a number of hours (rounded), up to 32768 hours."""
        number = _values.event_id(id)
        encoded, pairs = _text_or_pairs(text)
        if date is None and usage is None and load is None and save is None:
            if pairs is not None:
                self._with_pairs(pairs, lambda lib, h, d: lib.TBL_LogDictionnary(h, number, d))
            elif encoded is None:
                self._call(lambda lib, h: lib.TBL_Log(h, number))
            else:
                self._call(lambda lib, h: lib.TBL_LogArgs(h, number, encoded))
            return
        when = _values.date(datetime.datetime.now() if date is None else date)
        spans = (_values.span(usage, "usage"), _values.span(load, "load"),
                 _values.span(save, "save"))
        if load is None and save is None:
            if pairs is not None:
                self._with_pairs(pairs, lambda lib, h, d: lib.TBL_LogDateDictionnary(
                    h, when, spans[0], number, d))
            else:
                self._call(lambda lib, h: lib.TBL_LogDateArgs(h, when, spans[0], number, encoded))
        elif pairs is not None:
            self._with_pairs(pairs, lambda lib, h, d: lib.TBL_LogDurationsDictionnary(
                h, when, *spans, number, d))
        else:
            self._call(lambda lib, h: lib.TBL_LogDurationsArgs(h, when, *spans, number, encoded))

    def inc_counter(self, id: int, value: int = 1,
                    text: Union[None, _values.Text, _values.Values] = None) -> None:
        """Adds value (0 to 4294967295) to counter id; the library merges
        the increments of one id that are still pending into one record."""
        number = _values.event_id(id)
        amount = _values.integer(value, "value", *_values.UINT32)
        encoded, pairs = _text_or_pairs(text)
        if pairs is not None:
            if amount == 1:
                self._with_pairs(pairs, lambda lib, h, d: lib.TBL_IncCounterDictionnary(
                    h, number, d))
            else:
                self._with_pairs(pairs, lambda lib, h, d: lib.TBL_IncCounterValueDictionnary(
                    h, number, amount, d))
        elif amount == 1:
            self._call(lambda lib, h: lib.TBL_IncCounterArgs(h, number, encoded))
        else:
            self._call(lambda lib, h: lib.TBL_IncCounterValueArgs(h, number, amount, encoded))

    def assert_(self, condition: object, id: int, text: Optional[_values.Text] = None,
                text2: Optional[_values.Text] = None, text3: Optional[_values.Text] = None,
                data: Optional[Union[bytes, bytearray, memoryview]] = None) -> None:
        """When condition is false: records error id with up to three texts
        and a block of data, and writes everything pending at once."""
        failed = not condition
        number = _values.event_id(id)
        texts = [_values.text(t, name) for t, name in ((text, "text"), (text2, "text2"),
                                                       (text3, "text3"))]
        if data is not None and not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"data must be bytes, not {type(data).__name__}")
        block = None if data is None else bytes(data)
        if text2 is None and text3 is None and block is None:
            self._call(lambda lib, h: lib.TBL_Assert(h, 0 if failed else 1, number, texts[0]))
        else:
            size = 0 if block is None else len(block)
            self._call(lambda lib, h: lib.TBL_AssertFile(h, 0 if failed else 1, number, *texts,
                                                         size, block))

    def snapshot(self, force: bool = False) -> Snapshot:
        """This week's snapshot, to use as a context manager. The library
        grants one per week unless force is true; see Snapshot."""
        state = self._state
        with state.guard:
            handle = None
            if state.logging and state.handle:
                handle = state.lib.TBL_AllocSnapshot(state.handle, 1 if force else 0) or None
            snapshot = _SnapshotState(state.lib, handle)
            if handle:
                with state.snapshots_lock:
                    state.snapshots.add(snapshot)
            return Snapshot(state, snapshot)

    # --- plumbing

    def _call(self, call: Callable[[_native.Library, int], object], gated: bool = True) -> None:
        state = self._state
        with state.guard:
            if state.handle and (state.logging or not gated):
                call(state.lib, state.handle)

    def _with_pairs(self, pairs: Pairs,
                    call: Callable[[_native.Library, int, int], object]) -> None:
        def run(lib: _native.Library, handle: int) -> None:
            dictionary = lib.TBL_AllocDictionnary()
            try:
                for key, value in pairs:
                    lib.TBL_SetValue(dictionary, key, value)
                call(lib, handle, dictionary)
            finally:
                lib.TBL_FreeDictionnary(dictionary)
        self._call(run)

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.stop()

    def __repr__(self) -> str:
        return f"<etabul.Session {'stopped' if self.stopped else 'running'}>"
