"""Sessions: what each call writes, read back with etabul-dump."""

import datetime
import threading
import time
import uuid

import pytest

import etabul

APP = uuid.UUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")
WHEN = datetime.datetime(2024, 5, 17, 9, 30, 15)
H = datetime.timedelta(hours=1)
S = datetime.timedelta(seconds=1)


def by_id(records):
    return {r["id"]: r for r in records}


def test_every_call_reaches_the_file(folder):
    with etabul.Session(number=4711, code="AB12", version=(7, 2, 0, 1234),
                        application=APP) as s:
        s.log(100)
        s.log(101, "plain")
        s.log(102, {"format": "pdf", "pages": 3})
        s.log(103, "dated", date=WHEN, usage=90 * S)
        s.log(104, {"k": "v"}, date=WHEN, usage=2 * H)
        s.log(105, b"spans", date=WHEN, usage=10 * S, load=20 * S, save=30 * S)
        s.log(106, {"k": "w"}, usage=1 * S, load=2 * S, save=3 * S)
        s.inc_counter(200)
        s.inc_counter(201, 7, "seven")
        s.inc_counter(202, text={"a": "b"})
        s.inc_counter(203, 4294967295, {"max": 1})
        s.assert_(True, 300, "holds")
        s.assert_(False, 301, "failed")
        s.assert_(False, 302, "one", "two", "three", data=b"\x00\x01\xff")
        with s.snapshot(force=True) as snap:
            assert snap
            snap.set("open documents", 4)
            snap.set("limit", 4294967295)
        assert s.flush() is True

    logs = by_id(folder.records("log"))
    expected_texts = {100: "", 101: "plain", 102: "format=pdf|§pages=3", 103: "dated",
                      104: "k=v", 105: "spans", 106: "k=w", 200: "", 201: "seven", 202: "a=b",
                      203: "max=1"}
    for id, text in expected_texts.items():
        assert logs[id]["text"] == text, id
    spans = {103: (90, 0, 0), 104: (7200, 0, 0), 105: (10, 20, 30), 106: (1, 2, 3)}
    for id, (usage, load, save) in spans.items():
        assert (logs[id]["usage_raw"], logs[id]["load_raw"], logs[id]["save_raw"]) == \
            (usage, load, save), id
    for id in (103, 104, 105):
        assert logs[id]["date"] == "2024-05-17T09:30:15"
    assert {id: logs[id]["value"] for id in (200, 201, 202, 203)} == \
        {200: 1, 201: 7, 202: 1, 203: 4294967295}
    errors = by_id(folder.records("error"))
    assert set(errors) == {301, 302}
    assert errors[301]["text1"] == "failed"
    assert (errors[302]["text1"], errors[302]["text2"], errors[302]["text3"],
            errors[302]["data_hex"]) == ("one", "two", "three", "0001ff")
    snapshot = {r["text"]: r["value"] for r in folder.records("log") if r["id"] == -22}
    assert snapshot == {"open documents": 4, "limit": 4294967295}
    assert "DAMAGED" not in folder.verify()


def test_context_reaches_the_header(folder):
    with etabul.Session(number=9999999999, code="ABCDEFGHIJKLM", version=(1, 2, 3, 4),
                        application=str(APP), database_id=bytes(range(16)), info1=4294967295,
                        info3=True, info5=255, info7=WHEN, info8=65535, info10=7) as s:
        s.log(1)
    header = next(r for r in folder.read() if r["type"] == "file")
    assert (header["number"], header["code"], header["app_version"]) == \
        (9999999999, "ABCDEFGHIJKLM", "1.2.3.4")
    assert header["application"] == "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"
    assert header["database_id"] == bytes(range(16)).hex()
    assert (header["info1"], header["info3"], header["info5"], header["info8"],
            header["info10"]) == (4294967295, 1, 255, 65535, 7)
    assert header["info7"] != 0


def test_reset_moves_later_records_to_the_new_identity(folder):
    with etabul.Session(number=1, code="OLD") as s:
        s.log(1)
        s.reset(number=2, code="NEW")
        s.log(2)
        s.reset_database("orders", bytes([7] * 16))
        s.log(3)
    where = {(r["code"], r["id"]) for r in folder.records("log")}
    assert {("OLD", 1), ("NEW", 2), ("NEW", 3)} <= where


@pytest.mark.parametrize("text, stored", [
    ("héllo € ✓", "héllo € ✓"),          # str: in the library's encoding (UTF-8 here)
    (b"bytes as they are", "bytes as they are"),
    (bytearray(b"a bytearray"), "a bytearray"),
    ("", ""),
])
def test_texts(folder, text, stored):
    with etabul.Session() as s:
        s.log(1, text)
    assert folder.records()[0]["text"] == stored


@pytest.mark.parametrize("span, raw", [
    (datetime.timedelta(0), 0),
    (datetime.timedelta(seconds=1.9), 1),           # fractions of a second are dropped
    (datetime.timedelta(seconds=32767), 32767),     # the last span in seconds
    (datetime.timedelta(seconds=32768), 65536 - 9),  # 9.1 hours: 9 hours
    (datetime.timedelta(hours=10, minutes=30), 65536 - 11),
    (datetime.timedelta(hours=32768), 32768),       # the longest: minus 32768 hours
])
def test_spans(folder, span, raw):
    with etabul.Session() as s:
        s.log(1, date=WHEN, usage=span)
    assert folder.records()[0]["usage_raw"] == raw


@pytest.mark.parametrize("call, error", [
    (lambda s: s.inc_counter(1, -1), ValueError),  # not 4294967295
    (lambda s: s.inc_counter(1, 2**32), ValueError),
    (lambda s: s.log(2**31), ValueError),
    (lambda s: s.log(-2**31 - 1), ValueError),
    (lambda s: s.log("1"), TypeError),
    (lambda s: s.log(True), TypeError),
    (lambda s: s.log(1, 5), TypeError),
    (lambda s: s.log(1, "a\0b"), ValueError),
    (lambda s: s.log(1, {"k": [1]}), TypeError),
    (lambda s: s.log(1, date="2024-05-17"), TypeError),
    (lambda s: s.log(1, usage=5), TypeError),
    (lambda s: s.log(1, usage=-S), ValueError),
    (lambda s: s.log(1, save=32769 * H), ValueError),
    (lambda s: s.assert_(False, 1, "t", data="not bytes"), TypeError),
    (lambda s: s.assert_(False, 2**31, "t"), ValueError),
    (lambda s: s.snapshot(force=True).set("n", -1), ValueError),
    (lambda s: s.snapshot(force=True).set(3, 1), TypeError),
    (lambda s: s.reset(number=10**10), ValueError),
    (lambda s: s.reset(code="ABCDEFGHIJKLMN"), ValueError),
    (lambda s: s.reset(version=(1, 2, 3, 4, 5)), ValueError),
    (lambda s: s.reset(version="7.2"), TypeError),
    (lambda s: s.reset(application=42), TypeError),
    (lambda s: s.reset(info5=256), ValueError),
    (lambda s: s.reset_database(database_id=b"short"), ValueError),
])
def test_bad_arguments_raise_before_the_call(folder, call, error):
    with etabul.Session(number=5, code="BAD") as s:
        with pytest.raises(error):
            call(s)
        s.log(7, "after")
    records = folder.records()
    assert [(r["id"], r["code"]) for r in records if r["id"] != -22] == [(7, "BAD")]


def test_text_the_locale_cannot_hold(folder, monkeypatch):
    monkeypatch.setattr(etabul._values, "text_encoding", lambda: "cp1252")
    with etabul.Session() as s:
        with pytest.raises(UnicodeEncodeError):
            s.log(1, "✓")
        s.log(2, "held")
    assert [r["id"] for r in folder.records()] == [2]


def test_a_stopped_session_refuses_every_call(folder):
    s = etabul.Session()
    snap = s.snapshot(force=True)
    s.stop()
    s.stop()  # a second stop does nothing
    assert s.stopped
    calls = [lambda: s.log(1), lambda: s.log(1, {"k": "v"}), lambda: s.inc_counter(1),
             lambda: s.assert_(False, 1, "t"), lambda: s.flush(), lambda: s.snapshot(),
             lambda: s.reset(), lambda: s.reset_database("x"), lambda: s.disable_logging(),
             lambda: snap.set("n", 1)]
    for call in calls:
        with pytest.raises(etabul.EtabulError, match="stopped"):
            call()
    snap.close()  # closed with the session: nothing to do
    assert [r["id"] for r in folder.read() if r["type"] == "log"] == [-1, -16]


def test_a_closed_snapshot_refuses_values(folder):
    with etabul.Session() as s:
        with s.snapshot(force=True) as snap:
            snap.set("a", 1)
        with pytest.raises(etabul.EtabulError, match="closed"):
            snap.set("b", 2)
    assert [r["text"] for r in folder.records() if r["id"] == -22] == ["a"]


def test_one_snapshot_a_week_unless_forced(folder):
    with etabul.Session() as s:
        with s.snapshot() as first:
            assert first
            first.set("a", 1)
        assert s.flush()
        with s.snapshot() as second:
            assert not second
            second.set("ignored", 2)
        with s.snapshot(force=True) as forced:
            assert forced
    assert [r["text"] for r in folder.records() if r["id"] == -22] == ["a"]


def test_logging_switch(folder):
    with etabul.Session(logging=False) as off:
        assert not off.logging
        off.log(1)
        assert not off.snapshot(force=True)
        assert off.flush()
    assert folder.files() == []
    with etabul.Session() as s:
        s.log(2)
        s.disable_logging()
        s.log(3)
        s.inc_counter(4)
        s.assert_(False, 5, "dropped")
        assert not s.snapshot(force=True)
    assert [r["id"] for r in folder.read() if r["type"] != "file"] == [-1, 2, -16]


def test_the_user_switched_logging_off(folder):
    options = folder.data / "Orlenn" / "WebClient"
    options.mkdir(parents=True)
    (options / "LogServiceOptions.xml").write_text(
        "<Options><IsLoggingEnabled>false</IsLoggingEnabled></Options>")
    with etabul.Session(number=1, code="OFF") as s:
        s.log(1, "dropped")
        s.inc_counter(2)
        s.assert_(False, 3, "dropped")
        assert not s.snapshot(force=True)
        assert s.flush()
    assert all(p.stat().st_size == 0 for p in folder.files())  # folders and slots, no records


def test_stop_frees_open_snapshots_and_writes_their_values(folder):
    s = etabul.Session()
    snap = s.snapshot(force=True)
    snap.set("pending", 3)
    s.stop()
    assert [r["value"] for r in folder.records() if r["id"] == -22] == [3]


def test_a_session_never_stopped_ends_with_the_interpreter(folder):
    done = folder.run("import etabul\ns = etabul.Session(number=3, code='EXIT')\ns.log(9)\n")
    assert done.returncode == 0, done.stderr
    assert [r["id"] for r in folder.read() if r["type"] == "log"] == [-1, 9, -16]


def test_two_threads_log_into_one_session(folder):
    s = etabul.Session()
    per_thread = 2000

    def work(id):
        for i in range(per_thread):
            s.log(id, f"event {i}")
            s.inc_counter(id + 1)

    threads = [threading.Thread(target=work, args=(id,)) for id in (10, 20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    s.stop()
    records = folder.records()
    for id in (10, 20):
        assert sum(1 for r in records if r["id"] == id) == per_thread
        assert sum(r["value"] for r in records if r["id"] == id + 1) == per_thread


def test_stop_while_other_threads_call(folder):
    """Each call either lands in the file or raises EtabulError: none reaches
    a freed handle."""
    s = etabul.Session()
    landed = [0, 0]
    started = threading.Barrier(3)

    def work(slot):
        started.wait()
        while True:
            try:
                s.log(50 + slot, "racing")
            except etabul.EtabulError:
                return
            landed[slot] += 1

    threads = [threading.Thread(target=work, args=(slot,)) for slot in (0, 1)]
    for t in threads:
        t.start()
    started.wait()
    deadline = time.monotonic() + 60
    while sum(landed) < 200 and time.monotonic() < deadline:
        time.sleep(0.001)
    s.stop()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    records = folder.records()
    assert [sum(1 for r in records if r["id"] == 50 + slot) for slot in (0, 1)] == landed
