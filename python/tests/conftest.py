"""Fixtures: a private application-data folder per test, and the records
that etabul-dump reads back from it.

The suite needs the library (ETABUL_LIBRARY, or the system's search) and
etabul-dump on PATH."""

import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any, Dict, List

import pytest

import etabul


@pytest.fixture(scope="session", autouse=True)
def _tools() -> None:
    if shutil.which("etabul-dump") is None:
        pytest.exit("etabul-dump must be on PATH for these tests", returncode=2)


class Folder:
    def __init__(self, root: Path) -> None:
        self.root = root
        self.data = root / "data"
        self.config = root / "config"
        self.data.mkdir()
        self.config.mkdir()

    @property
    def logs(self) -> Path:
        return self.data / "Orlenn" / "Log"

    def files(self) -> List[Path]:
        return sorted(p for p in self.logs.rglob("*") if p.is_file()) if self.logs.exists() else []

    def read(self) -> List[Dict[str, Any]]:
        return list(etabul.read(self.logs))

    def records(self, kind: str = "log") -> List[Dict[str, Any]]:
        """The records of one type, without the session's start and end."""
        return [r for r in self.read() if r["type"] == kind and r["id"] not in (-1, -16)]

    def verify(self) -> str:
        done = subprocess.run(["etabul-dump", "--verify", str(self.logs)], capture_output=True,
                              text=True)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    def run(self, code: str) -> subprocess.CompletedProcess:
        """Runs a Python program with this folder, as another process."""
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              env=dict(os.environ), timeout=60)


@pytest.fixture
def folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Folder:
    """A fresh application-data folder (where the library writes on Linux)
    and an empty settings folder, so the machine's size cap stays out."""
    made = Folder(tmp_path)
    monkeypatch.setenv("XDG_DATA_HOME", str(made.data))
    monkeypatch.setenv("XDG_CONFIG_DIRS", str(made.config))
    return made
