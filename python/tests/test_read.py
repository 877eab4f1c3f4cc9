"""etabul.read: records as dicts through etabul-dump --json."""

import shutil

import pytest

import etabul


def write_session(folder):
    with etabul.Session(number=12, code="READ") as s:
        s.log(100, "one")
        s.assert_(False, 500, "broken")


def test_records_of_a_folder(folder):
    write_session(folder)
    records = list(etabul.read(folder.logs))
    assert [r["type"] for r in records].count("file") == 2
    assert {(r["type"], r["id"]) for r in records if r["type"] != "file"} == \
        {("log", -1), ("log", 100), ("log", -16), ("error", 500)}
    assert all(r["code"] == "READ" for r in records)


def test_options_pass_through(folder):
    write_session(folder)
    records = list(etabul.read([folder.logs], options=["--kind", "errors"]))
    assert [r.get("id") for r in records if r["type"] != "file"] == [500]


def test_a_damaged_file_is_reported_not_raised(folder):
    write_session(folder)
    path = next(p for p in folder.files() if p.suffix == ".log")
    data = bytearray(path.read_bytes())
    data[-3] ^= 0xFF
    path.write_bytes(bytes(data))
    files = [r for r in etabul.read(path) if r["type"] == "file"]
    assert len(files) == 1 and files[0]["verified"] is False and files[0]["problems"]


def test_a_missing_path_raises_with_the_tool_message(tmp_path):
    with pytest.raises(etabul.EtabulError, match="exit status 2.*cannot read"):
        list(etabul.read(tmp_path / "absent"))


def test_a_path_that_looks_like_an_option_is_a_path(folder, monkeypatch):
    write_session(folder)
    monkeypatch.chdir(folder.logs)
    (folder.logs / "--summary").mkdir()  # an empty folder: read as a path, not an option
    with pytest.raises(etabul.EtabulError, match="exit status 2.*--summary:"):
        list(etabul.read("--summary"))


def test_the_tool_not_found(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(etabul.EtabulError, match="etabul-dump is not on PATH"):
        next(etabul.read(tmp_path))
    with pytest.raises(etabul.EtabulError, match="cannot run"):
        next(etabul.read(tmp_path, dump=tmp_path / "etabul-dump"))


def test_stopping_early_ends_the_tool(folder):
    write_session(folder)
    records = etabul.read(folder.logs, dump=shutil.which("etabul-dump"))
    assert next(records)["type"] == "file"
    records.close()  # kills etabul-dump and waits for it: no hang, no zombie
