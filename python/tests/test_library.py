"""Finding and loading the library."""

import ctypes
import ctypes.util
import os
import sys

import pytest

import etabul


def test_version_of_the_loaded_library():
    major, minor, patch = etabul.library_version()
    assert major == 1 and 0 <= minor < 256 and 0 <= patch < 256
    assert etabul.load().version_text == "%d.%d.%d" % (major, minor, patch)


def test_a_missing_library_names_what_was_tried(folder, tmp_path):
    missing = tmp_path / "libETabul.so.1"
    with pytest.raises(etabul.EtabulError) as raised:
        etabul.Session(library=missing)
    message = str(raised.value)
    assert str(missing) in message and "ETABUL_LIBRARY" in message
    assert folder.files() == []


def test_the_variable_names_the_library(monkeypatch, tmp_path):
    monkeypatch.setenv("ETABUL_LIBRARY", str(tmp_path / "nowhere.so"))
    with pytest.raises(etabul.EtabulError, match="from ETABUL_LIBRARY: tried .*nowhere.so"):
        etabul.load()


def test_an_explicit_path_comes_before_the_variable(monkeypatch):
    path = os.environ["ETABUL_LIBRARY"]
    monkeypatch.setenv("ETABUL_LIBRARY", "/nonexistent/libETabul.so.1")
    assert etabul.load(path).version[0] == 1


@pytest.mark.skipif(ctypes.util.find_library("ETabul") is not None,
                    reason="a library is installed where the system finds it")
def test_nothing_found_by_the_system_search(folder):
    env = {k: v for k, v in os.environ.items() if k not in ("ETABUL_LIBRARY", "LD_LIBRARY_PATH")}
    import subprocess
    done = subprocess.run([sys.executable, "-c", "import etabul; etabul.Session()"],
                          capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("etabul.EtabulError: cannot load the ETabul library from the "
                           "system's library search: tried libETabul.so.1")
    assert "Set ETABUL_LIBRARY" in last


def test_another_library_is_refused():
    libc = ctypes.util.find_library("c")
    with pytest.raises(etabul.EtabulError, match="not the ETabul library: it has no TBL_Init"):
        etabul.load(libc)


def test_windows_uses_the_standard_calling_convention(monkeypatch):
    """On Windows the library is loaded with WinDLL (stdcall on 32-bit) and
    str texts are encoded in the ANSI code page."""
    loaded = []

    def win_dll(name):
        loaded.append(name)
        raise OSError("not on this system")

    monkeypatch.setattr(sys, "platform", "win32")
    monkeypatch.setattr(ctypes, "WinDLL", win_dll, raising=False)
    monkeypatch.delenv("ETABUL_LIBRARY", raising=False)
    with pytest.raises(etabul.EtabulError, match="tried .*ETabul.dll"):
        etabul.load()
    assert loaded[-1] == "ETabul.dll"
    assert etabul._values.text_encoding() == "mbcs"
