"""Reading log files through etabul-dump --json, one dict per line."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import tempfile
from typing import Any, Dict, Generator, Iterable, Optional, Union

from ._errors import EtabulError

PathArg = Union[str, "os.PathLike[str]"]


def _dump_program(dump: Optional[PathArg]) -> str:
    if dump is not None:
        return os.fspath(dump)
    found = shutil.which("etabul-dump")
    if found is None:
        raise EtabulError("etabul-dump is not on PATH; pass dump=PATH to etabul.read")
    return found


def read(paths: Union[None, PathArg, Iterable[PathArg]] = None, *, dump: Optional[PathArg] = None,
         options: Iterable[str] = ()) -> Generator[Dict[str, Any], None, None]:
    """Yields what etabul-dump --json prints for paths (files or folders;
    none: the user's own log folder):
    one dict per file (type "file", with its check's result), then one per
    record (type "log" or "error"). options are more etabul-dump options,
    such as ["--kind", "errors"] or ["--since", "-7d"].

    A damaged file is no exception: its dict says what is wrong, and the
    records that could be read still come. EtabulError when etabul-dump
    cannot be run or refuses the call (a missing path, a bad option)."""
    if paths is None:
        names = []
    elif isinstance(paths, (str, os.PathLike)):
        names = [os.fspath(paths)]
    else:
        names = [os.fspath(p) for p in paths]
    command = [_dump_program(dump), "--json", *options, "--", *names]
    with tempfile.TemporaryFile() as errors:
        try:
            process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=errors)
        except OSError as error:
            raise EtabulError(f"cannot run {command[0]}: {error}") from None
        try:
            assert process.stdout is not None
            for line in process.stdout:
                if line.strip():
                    yield json.loads(line)
            status = process.wait()
        finally:
            if process.poll() is None:  # the caller stopped early
                process.kill()
                process.wait()
            if process.stdout is not None:
                process.stdout.close()
        if status not in (0, 1):
            errors.seek(0)
            message = errors.read().decode("utf-8", "replace").strip()
            raise EtabulError(f"etabul-dump failed (exit status {status}): {message}")
