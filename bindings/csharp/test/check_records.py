"""Checks what SessionCheck.exe wrote: etabul-dump --json on stdin; the
argument is the file in which it noted how many racing calls landed."""
import json
import sys

everything = [json.loads(line) for line in sys.stdin if line.strip()]
records = [r for r in everything if r["code"] == "CSHARP"]
raced = [r for r in everything if r["code"] == "RACE" and r["type"] == "log"]
with open(sys.argv[1]) as noted:
    landed = [int(n) for n in noted.read().split()]
logs = {}
for r in records:
    if r["type"] == "log":
        logs.setdefault(r["id"], []).append(r)
errors = {r["id"]: r for r in records if r["type"] == "error"}
problems = []


def expect(condition, what):
    if not condition:
        problems.append(what)


texts = {100: "", 101: "plain é", 102: "format=pdf", 103: "dated", 104: "format=pdf",
         105: "spans", 106: "format=pdf", 200: "", 201: "seven", 202: "format=pdf",
         203: "format=pdf"}
for id, text in texts.items():
    expect(id in logs and logs[id][0]["text"] == text, f"event {id} with text {text!r}")
spans = {103: (90, 0, 0), 104: (7200, 0, 0), 105: (10, 20, 30), 106: (1, 2, 3)}
for id, want in spans.items():
    r = logs.get(id, [{}])[0]
    expect((r.get("usage_raw"), r.get("load_raw"), r.get("save_raw")) == want, f"spans of {id}")
    expect(r.get("date") == "2024-05-17T09:30:15", f"date of {id}")
values = {200: 1, 201: 7, 202: 1, 203: 4294967295}
for id, want in values.items():
    expect(sum(r["value"] for r in logs.get(id, [])) == want, f"counter {id} = {want}")
expect(300 not in errors and set(errors) == {301, 302}, "errors 301 and 302 only")
expect(errors.get(302, {}).get("data_hex") == "0001ff", "the data block of 302")
snapshot = {r["text"]: r["value"] for r in logs.get(-22, [])}
expect(snapshot == {"open documents": 4, "pending": 3}, f"snapshot values {snapshot}")
expect([len(logs.get(id, [])) for id in (400, 401)] == [1000, 1000], "1000 events per thread")
expect(len(logs.get(-1, [])) == 1 and len(logs.get(-16, [])) == 1, "one start, one end")
header = next(r for r in records if r["type"] == "file")
expect((header["number"], header["code"], header["app_version"]) == (815, "CSHARP", "7.3.0.1300"),
       "the identity and version")
expect(header["application"] == "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "the application GUID")
expect([sum(1 for r in raced if r["id"] == 500 + slot) for slot in (0, 1)] == landed,
       f"each racing call that returned is in the file ({landed})")

for p in problems:
    print("MISSING:", p)
print("records as expected" if not problems else f"{len(problems)} checks failed")
sys.exit(1 if problems else 0)
