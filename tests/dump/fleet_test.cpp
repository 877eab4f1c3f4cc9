// etabul-dump on a fleet: a folder of two machines' folders, searched
// recursively, with foreign files beside the log files; filters in every
// mode; the merged, sessions and grouped views; JSON records that carry
// their file's identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dump_fixture.h"
#include "record_filter.h"

namespace etabul::testing {
namespace {

namespace fs = std::filesystem;

ETabulContext MachineB() {
  ETabulContext c = DumpContext();
  c.nIdNumber = 815;
  std::strcpy(c.szIdCode, "XY");
  c.adwVersion[0] = 8;
  c.adwVersion[1] = 0;
  c.adwVersion[2] = 0;
  c.adwVersion[3] = 1;
  return c;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The records a run showed, from its closing line: "N files, M records (K
// shown): ..." (K is left out when all were).
long Shown(const std::string& out) {
  // Searches from the back, so that a record's text with the same words cannot be taken for the
  // closing line. For "3 files, 12 records (4 shown): ..." the number after the comma is 12 and
  // the one after the parenthesis is 4, so 4 is returned. Without a closing line the result is -1,
  // which no expected count equals.
  size_t files = out.rfind(" files, ");
  if (files == std::string::npos) files = out.rfind("1 file, ");
  if (files == std::string::npos) return -1;
  const size_t records = out.find(", ", files) + 2;
  const long all = std::stol(out.substr(records));
  const size_t open = out.find(" (", records);
  const size_t colon = out.find(':', records);
  // A parenthesis behind the colon belongs to the rest of the line and says nothing about the
  // records shown.
  if (open != std::string::npos && open < colon) return std::stol(out.substr(open + 2));
  return all;
}

// Blank lines in the middle are kept, which matters to tests that pick lines by index. A newline
// at the very end adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// collected/pcA: 4711/AB12, version 7.2.0.1234, a session on 2016-03-14
// with events 7 and 8 and one failed assertion. collected/pcB: 815/XY,
// version 8.0.0.1, a session on 2016-03-15 with events 7 and 9, a snapshot
// value, and a second session that has no end record (the host died).
class FleetTest : public ::testing::Test {
 protected:
  // Sets the clock by hand before each session, because the tests below compare exact dates. The
  // sum is 5 records for pcA and 7 for pcB, and the counts in the filter test are taken from these
  // 12; a record added here changes them all.
  void SetUp() override {
    collected = env.dir().Join("collected");
    env.env().SetTicks(0);
    env.env().SetLocalTime(MakeDate(2016, 3, 14, 12, 34, 56));
    {
      ETabul session;
      ASSERT_TRUE(session.Start(DumpContext()));
      session.Log(7, "abc");
      session.Log(8, "hello world");
      session.Assert(false, 3, "disk on fire");
      // The ticks, in milliseconds, give the session its length: 125 * 1000 is listed as 2m05s,
      // and the 3600 * 1000 of the next machine as 1h00m.
      env.env().AdvanceTicks(125 * 1000);
      ASSERT_TRUE(session.Stop());
    }
    // Must come before the next machine's first session: MoveInto takes whatever lies in the log
    // folder, and the files of both machines would end up in one folder.
    MoveInto("pcA");
    env.env().SetLocalTime(MakeDate(2016, 3, 15, 9, 0, 0));
    {
      ETabul session;
      ASSERT_TRUE(session.Start(MachineB()));
      // Five seconds after the start, so that a filter from 09:00:01 can part the events and the
      // snapshot value from the session's start record.
      env.env().SetLocalTime(MakeDate(2016, 3, 15, 9, 0, 5));
      session.Log(7, "abd");
      session.Log(9, "later");
      ETabulSnapshot* snapshot = session.AllocSnapshot(true);
      ASSERT_NE(snapshot, nullptr);
      snapshot->SetValue("documents", 12);
      snapshot->Flush();
      snapshot->Release();
      env.env().AdvanceTicks(3600 * 1000);
      ASSERT_TRUE(session.Stop());
    }
    env.env().SetLocalTime(MakeDate(2016, 3, 16, 8, 0, 0));
    {
      ETabul session;
      ASSERT_TRUE(session.Start(MachineB()));
      session.Log(7, "crash soon");
      // Puts the start record and event 7 into the file before logging is switched off; the filter
      // counts include both of them.
      ASSERT_TRUE(session.Flush());
      session.ForceDisableLogging();  // no end record, as for a host that was killed
    }
    MoveInto("pcB");
    // This is the "now" of the commands the tests run. Relative filters count back from it: -5d is
    // 2016-03-15T10:00:00, which leaves just the two records of the session on 2016-03-16.
    env.env().SetLocalTime(MakeDate(2016, 3, 20, 10, 0, 0));
  }

  // Moves what the session wrote into collected/<machine>, Weekly kept.
  void MoveInto(const std::string& machine) {
    // The files are renamed, not copied, so the log folder is free of them for the next machine.
    // Subfolders are passed over by the regular file test, and the weekly files are moved by a
    // loop of their own. A file of the same name already in the target would be replaced, so each
    // machine needs its own folder name.
    const fs::path target = fs::path(collected) / machine;
    fs::create_directories(target / "Weekly");
    for (const auto& entry : fs::directory_iterator(env.LogFolder())) {
      if (entry.is_regular_file()) fs::rename(entry.path(), target / entry.path().filename());
    }
    if (fs::exists(env.WeeklyFolder())) {
      for (const auto& entry : fs::directory_iterator(env.WeeklyFolder())) {
        fs::rename(entry.path(), target / "Weekly" / entry.path().filename());
      }
    }
  }

  // gtest builds a new fixture for each test, so every test gets its own fake environment and may
  // add files to the collected folder without disturbing the others.
  ScopedFakeEnv env;
  std::string collected;
};

// Covers three ways to be foreign: a name with another extension, a log name with something
// appended, and a proper log name over foreign contents. Each costs one warning, and the status
// stays 0 because the real files could be read.
TEST_F(FleetTest, FolderOfMachinesIsSearchedAndForeignFilesAreSkippedWithAWarning) {
  WriteFileBytes(JoinPath(collected, "notes.txt"), {'h', 'i'});
  WriteFileBytes(JoinPath(JoinPath(collected, "pcA"), "old.log.gz"), {0x1F, 0x8B, 8, 0});
  // Named as a log file, but its header is somebody else's.
  const std::string impostor =
      JoinPath(JoinPath(collected, "pcB"), "1_X_0123456789abcdef0123456789abcdef.log");
  // The letter Z has the code 90, the number that the warning below quotes as the first byte.
  WriteFileBytes(impostor, std::vector<unsigned char>(200, 'Z'));

  const DumpRun run = RunDumpCommand({"--verify", collected});
  EXPECT_EQ(run.status, 0) << run.err;
  // The spaces belong to the searched text, so that only the status column is counted and not an
  // "ok" within a path.
  EXPECT_EQ(Count(run.out, "ok       "), 4u) << run.out;  // pcA 2, pcB 2 (one in Weekly)
  EXPECT_NE(run.out.find("pcA"), std::string::npos);
  EXPECT_NE(run.out.find("pcB/Weekly"), std::string::npos);
  EXPECT_EQ(Count(run.err, "warning: skipped"), 3u) << run.err;
  EXPECT_NE(run.err.find("notes.txt: not named as a log file"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("old.log.gz: not named as a log file"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("not a log file (its first byte is 90"), std::string::npos) << run.err;

  // A folder without any log file is an error of its own.
  fs::create_directories(env.dir().Join("nothing", "deeper"));
  // The folder holds a file, though not a log file, so the error is about finding no logs and not
  // about an empty folder.
  WriteFileBytes(env.dir().Join("nothing", "readme"), {'x'});
  const DumpRun none = RunDumpCommand({env.dir().Join("nothing")});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no log files here"), std::string::npos) << none.err;
}

// Runs each filter through the text, JSON, merged and summary output and expects the same count
// from all four, so a filter that one mode leaves out is found. Searching for "AB" without regard
// to case gives 2, for "abc" and "abd": the code AB12 is part of the identity and not of a
// record's text. The range from 09:00:01 to 23:00 gives 3, events 7 and 9 and the snapshot value,
// as the end record carries its start's date, 09:00:00.
TEST_F(FleetTest, FiltersApplyInEveryMode) {
  struct Case {
    std::vector<std::string> filter;
    long records;  // records shown of the 12 the folder holds
  };
  // pcA: start, 7, 8, end + 1 error; pcB: start, 7, 9, end, start, 7 + 1 snapshot value.
  const std::vector<Case> cases = {
      {{}, 12},
      {{"--id", "7"}, 3},
      {{"--id", "7,9"}, 4},
      {{"--id", "-1"}, 3},
      {{"--grep", "ab"}, 2},
      {{"--grep", "fire"}, 1},  // an error record's text
      {{"--grep", "AB"}, 0},
      {{"--grep", "AB", "-i"}, 2},
      {{"--ignore-case", "--grep", "FIRE"}, 1},
      {{"--kind", "errors"}, 1},
      {{"--kind", "snapshots"}, 1},
      {{"--kind", "stats", "--kind", "snapshots"}, 11},
      {{"--since", "2016-03-15"}, 7},
      {{"--until", "2016-03-14T23:59:59"}, 5},
      {{"--since", "2016-03-15T09:00:01", "--until", "2016-03-15T23:00"}, 3},
      {{"--since", "-5d"}, 2},  // the fake now is 2016-03-20T10:00:00
      {{"--since", "-1w"}, 12},
      {{"--since", "today"}, 0},
  };
  for (const Case& c : cases) {
    std::string name;
    // Names the case in a failure message; otherwise only the counts would show, and several cases
    // share theirs.
    for (const std::string& a : c.filter) name += a + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = c.filter;
    args.push_back(collected);

    const DumpRun text = RunDumpCommand(args);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(Shown(text.out), c.records) << text.out;

    std::vector<std::string> json = args;
    json.insert(json.begin(), "--json");
    const DumpRun lines = RunDumpCommand(json);
    // The JSON output has lines that are not records as well, so only those of the types log and
    // error are counted.
    EXPECT_EQ(Count(lines.out, "{\"type\":\"log\"") + Count(lines.out, "{\"type\":\"error\""),
              static_cast<size_t>(c.records));

    std::vector<std::string> merged = args;
    merged.insert(merged.begin(), "--merge");
    const DumpRun merge = RunDumpCommand(merged);
    EXPECT_EQ(Shown(merge.out), c.records) << merge.out;

    std::vector<std::string> summary = args;
    summary.insert(summary.begin(), {"--summary", "--by", "identity"});
    const DumpRun totals = RunDumpCommand(summary);
    EXPECT_EQ(Shown(totals.out), c.records) << totals.out;
  }
}

// The moment is passed in, so the results do not depend on the clock. 12:34:56 is 45,296 seconds
// into the day, which is why midnight is kDemoDate - 45296; 29 February lies 14 days before 14
// March in the leap year 2016. Refused are days and months that do not exist, dates before 2000, a
// month of one digit, and a relative time with an unknown unit or without a number.
TEST_F(FleetTest, WhenTextsAreReadAsDates) {
  dump::LocalNow now;
  now.year = 2016;
  now.month = 3;
  now.day = 14;
  now.hour = 12;
  now.minute = 34;
  now.second = 56;
  struct {
    const char* text;
    bool ok;
    uint32_t seconds;
  } cases[] = {
      {"2016-03-14T12:34:56", true, kDemoDate},
      {"2016-03-14 12:34:56", true, kDemoDate},
      {"2016-03-14T12:34", true, kDemoDate - 56},
      {"2016-03-14", true, kDemoDate - 45296},
      {"today", true, kDemoDate - 45296},
      {"yesterday", true, kDemoDate - 45296 - 86400},
      {"now", true, kDemoDate},
      {"-7d", true, kDemoDate - 7 * 86400},
      {"-12h", true, kDemoDate - 12 * 3600},
      {"-30m", true, kDemoDate - 1800},
      {"-90s", true, kDemoDate - 90},
      {"2000-01-01", true, 0},
      {"2016-02-29", true, kDemoDate - 45296 - 14 * 86400},
      {"2015-02-29", false, 0},
      {"2016-13-01", false, 0},
      {"1999-12-31", false, 0},
      {"2016-3-14", false, 0},
      {"2016-03-14T25:00", false, 0},
      {"-2w", true, kDemoDate - 14 * 86400},
      {"-7y", false, 0},
      {"-d", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t seconds = 0;
    std::string error;
    EXPECT_EQ(dump::ParseWhen(c.text, now, &seconds, &error), c.ok) << c.text;
    // The seconds are compared only for a text that was accepted; what a refused one leaves there
    // is not tested.
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
}

TEST_F(FleetTest, MergeShowsAllMachinesInDateOrder) {
  const DumpRun run = RunDumpCommand({"--merge", collected});
  EXPECT_EQ(run.status, 0) << run.err;
  // A session's end record keeps its start's date; it is placed where the
  // session ended.
  std::vector<std::string> dates;
  size_t lines = 0;
  for (const std::string& line : Lines(run.out)) {
    // Keeps the lines that begin with a date, as in 2016-03-14T12:34:56, and drops the others,
    // such as the closing line. The length is tested first so that both index accesses stay inside
    // the line.
    if (line.size() <= 19 || line[4] != '-' || line[10] != 'T') continue;
    ++lines;
    if (line.find("(session end)") == std::string::npos) dates.push_back(line.substr(0, 19));
  }
  EXPECT_EQ(lines, 12u) << run.out;
  // Dates in this form have fixed widths and run from year to second, so comparing them as text
  // gives their order in time.
  EXPECT_TRUE(std::is_sorted(dates.begin(), dates.end())) << run.out;
  EXPECT_NE(run.out.find("4711/AB12    errors"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("815/XY       snapshot"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("disk on fire"), std::string::npos) << run.out;

  const DumpRun json = RunDumpCommand({"--merge", "--json", collected});
  for (const std::string& line : Lines(json.out)) EXPECT_TRUE(JsonChecker(line).Check()) << line;
}

// The file's order is not its date order here: the event of 15 March, 11:00 is written before the
// one of 14 March, 08:00. Taking each file's records as they come would put both in the wrong
// place. The expected order is "host early", "abc", "abd", "host late".
TEST_F(FleetTest, MergeSortsRecordsWhoseDatesTheHostGave) {
  // pcC logs events with dates of its own, later ones first.
  env.env().SetLocalTime(MakeDate(2016, 3, 15, 12, 0, 0));
  {
    ETabul session;
    ETabulContext c = DumpContext();
    // A number of its own makes this a third machine beside the two of SetUp.
    c.nIdNumber = 99;
    ASSERT_TRUE(session.Start(c));
    session.Log(MakeDate(2016, 3, 15, 11, 0, 0), ETabulTimeSpanSet(static_cast<short>(0)), 100,
                "host late");
    session.Log(MakeDate(2016, 3, 14, 8, 0, 0), ETabulTimeSpanSet(static_cast<short>(0)), 100,
                "host early");
    ASSERT_TRUE(session.Stop());
  }
  MoveInto("pcC");
  const DumpRun run = RunDumpCommand({"--merge", collected});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> dates;
  for (const std::string& line : Lines(run.out)) {
    if (line.size() <= 19 || line[4] != '-' || line[10] != 'T') continue;
    if (line.find("(session end)") == std::string::npos) dates.push_back(line.substr(0, 19));
  }
  EXPECT_TRUE(std::is_sorted(dates.begin(), dates.end())) << run.out;
  const size_t early = run.out.find("host early"), late = run.out.find("host late");
  ASSERT_NE(early, std::string::npos) << run.out;
  EXPECT_LT(early, run.out.find("abc")) << run.out;  // pcA's 2016-03-14 12:34:56
  EXPECT_LT(run.out.find("abd"), late) << run.out;   // pcB's 2016-03-15 09:00:05
}

TEST_F(FleetTest, SessionsAreListedOnePerLine) {
  const DumpRun run = RunDumpCommand({"--sessions", collected});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  // Both pieces must be on the same line, so that a length or a count cannot be matched by another
  // session's row.
  const auto has = [&](const std::string& a, const std::string& b) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    });
  };
  // start, length, identity, version, events, errors
  EXPECT_TRUE(has("2016-03-14T12:34:56  2m05s", "4711/AB12    7.2.0.1234            2       1"))
      << run.out;
  EXPECT_TRUE(has("2016-03-15T09:00:00  1h00m", "815/XY       8.0.0.1               2       0"))
      << run.out;
  EXPECT_TRUE(has("2016-03-16T08:00:00  (no end)", "no end record")) << run.out;
  EXPECT_NE(run.out.find("3 sessions"), std::string::npos) << run.out;
}

TEST_F(FleetTest, SummaryTotalsAcrossFilesByEachGrouping) {
  struct {
    const char* by;
    // Pieces of text to find anywhere in the output. The 7 has spaces around it because 4711 and
    // 7.2.0.1234 contain that digit too.
    std::vector<std::string> rows;  // label, files, events, errors
  } cases[] = {
      {"id", {"   7 ", "error 3"}},
      {"version", {"7.2.0.1234", "8.0.0.1"}},
      {"day", {"2016-03-14", "2016-03-15", "2016-03-16"}},
      {"identity", {"4711/AB12", "815/XY"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.by);
    const DumpRun run = RunDumpCommand({"--summary", "--by", c.by, collected});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(std::string("== totals by ") + c.by), std::string::npos) << run.out;
    for (const std::string& row : c.rows)
      EXPECT_NE(run.out.find(row), std::string::npos) << run.out;
  }
  // Id 7 was logged three times, on both machines: two files, three records.
  const DumpRun ids = RunDumpCommand({"--by", "id", collected});
  bool found = false;
  for (const std::string& line : Lines(ids.out)) {
    std::istringstream fields(line);
    std::string label;
    uint64_t files = 0, records = 0, total = 1;
    // The title and heading lines are sorted out here: their words cannot be read as numbers, so
    // the extraction fails. The total is 0 because event 7 is logged with a text only and has no
    // number to add.
    if (fields >> label >> files >> records >> total && label == "7") {
      EXPECT_EQ(files, 2u);
      EXPECT_EQ(records, 3u);
      EXPECT_EQ(total, 0u);
      found = true;
    }
  }
  EXPECT_TRUE(found) << ids.out;
}

// A row per group and id: counters summed, a snapshot value the latest of
// each machine, session starts counted as sessions; never ids added together.
TEST_F(FleetTest, GroupedTotalsAreOneRowPerGroupAndId) {
  // pcB sets documents again a few days later: its latest value is 20.
  env.env().SetLocalTime(MakeDate(2016, 3, 18, 9, 0, 0));
  {
    // These files stay in the log folder, so only the command that is given env.LogFolder() as
    // well sees them. The later commands of this test read the collected folder alone and still
    // find the value 12.
    ETabul session;
    ASSERT_TRUE(session.Start(MachineB()));
    ETabulSnapshot* snapshot = session.AllocSnapshot(true);
    ASSERT_NE(snapshot, nullptr);
    snapshot->SetValue("documents", 20);
    snapshot->Flush();
    snapshot->Release();
    ASSERT_TRUE(session.Stop());
  }
  // The files, records and total of the row that starts with these words.
  const auto row = [](const std::string& out, const std::string& start) {
    for (const std::string& line : Lines(out)) {
      std::istringstream in(line);
      std::string words, word;
      while (in >> word) words += (words.empty() ? "" : " ") + word;
      if (words.rfind(start + " ", 0) == 0) {
        std::istringstream rest(words.substr(start.size() + 1));
        std::string files, records, total;
        rest >> files >> records >> total;
        return files + " " + records + " " + total;
      }
    }
    return "no row " + start;
  };
  const DumpRun version = RunDumpCommand({"--by", "version", collected, env.LogFolder()});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_NE(version.out.find("== totals by version, id\n"), std::string::npos) << version.out;
  // files, records, total, first date.
  EXPECT_EQ(row(version.out, "8.0.0.1 -22 documents"), "2 2 20") << version.out;
  EXPECT_EQ(row(version.out, "8.0.0.1 -1 (session start)"), "2 3 3") << version.out;
  // An error has nothing to sum, so its total is a dash and not 0.
  EXPECT_EQ(row(version.out, "7.2.0.1234 error 3"), "1 1 -") << version.out;

  const DumpRun two = RunDumpCommand({"--by", "version,day", collected});
  EXPECT_NE(two.out.find("== totals by version, day, id\n"), std::string::npos) << two.out;
  EXPECT_EQ(row(two.out, "8.0.0.1 2016-03-16 7"), "1 1 0") << two.out;

  // Both rows have two records, the two starts and the two events 7 of pcB, and the tie goes to
  // the smaller id, -1. The 10 rows are five for each machine: start, end, two events, and the
  // error of pcA or the snapshot value of pcB.
  const DumpRun top =
      RunDumpCommand({"--by", "identity", "--sort", "records", "--top", "2", collected});
  EXPECT_EQ(top.status, 0) << top.err;
  const std::vector<std::string> lines = Lines(top.out);
  // Stops the test before lines[4] is read when the output is too short.
  ASSERT_GE(lines.size(), 5u) << top.out;
  EXPECT_EQ(lines[2].rfind("   815/XY   -1 (session start) ", 0), 0u) << top.out;
  EXPECT_EQ(lines[3].rfind("   815/XY   7 ", 0), 0u) << top.out;
  EXPECT_EQ(lines[4], "   (2 of 10 rows)") << top.out;
  // --top is refused without a grouping to shorten, and so is naming a grouping twice.
  EXPECT_EQ(RunDumpCommand({"--top", "2", collected}).status, 2);
  EXPECT_EQ(RunDumpCommand({"--by", "day,day", collected}).status, 2);
}

TEST_F(FleetTest, JsonRecordsCarryIdentityVersionAndKind) {
  const DumpRun run = RunDumpCommand({"--json", collected});
  EXPECT_EQ(run.status, 0);
  size_t records = 0;
  for (const std::string& line : Lines(run.out)) {
    // Every line must be valid JSON, also the ones skipped below because they are not records.
    ASSERT_TRUE(JsonChecker(line).Check()) << line;
    if (line.find("{\"type\":\"log\"") != 0 && line.find("{\"type\":\"error\"") != 0) continue;
    ++records;
    EXPECT_NE(line.find("\"number\":"), std::string::npos) << line;
    EXPECT_NE(line.find("\"code\":\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"app_version\":\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"kind\":\""), std::string::npos) << line;
  }
  EXPECT_EQ(records, 12u);
  // The record's own kind has a name of its own beside the file's kind.
  EXPECT_NE(run.out.find("\"id\":3,\"error_kind\":1,"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"number\":815,\"code\":\"XY\",\"app_version\":\"8.0.0.1\",\"kind\":"
                         "\"snapshot\""),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\"number\":4711,\"code\":\"AB12\",\"app_version\":\"7.2.0.1234\","
                         "\"kind\":\"errors\""),
            std::string::npos)
      << run.out;
}

TEST_F(FleetTest, KindsHaveTheNamesOfTheOutputsInTheOptions) {
  // The help names the kinds as JSON and the databases do; the short forms
  // are taken as well.
  const DumpRun help = RunDumpCommand({"--help"});
  EXPECT_NE(help.out.find("statistics, errors or snapshot"), std::string::npos) << help.out;
  for (const char* kind : {"statistics", "stats", "snapshot", "snapshots", "errors"}) {
    const DumpRun run = RunDumpCommand({"--json", "--kind", kind, collected});
    EXPECT_EQ(run.status, 0) << kind << run.err;
    // The second letter parts "snapshot" from "statistics", for the short forms too, so each
    // spelling maps to the one name that the output uses.
    const std::string name = kind[0] == 'e' ? "errors" : kind[1] == 'n' ? "snapshot" : "statistics";
    EXPECT_NE(run.out.find("\"kind\":\"" + name + "\""), std::string::npos) << kind;
    // The whole output is searched, so a filtered run may not mention the other kinds in any line,
    // not just in its records.
    for (const char* other : {"statistics", "errors", "snapshot"}) {
      if (other != name) {
        EXPECT_EQ(run.out.find(std::string("\"kind\":\"") + other + "\""), std::string::npos);
      }
    }
  }
}

TEST_F(FleetTest, HelpListsEveryOptionAndVersionIsOneLine) {
  const DumpRun help = RunDumpCommand({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option :
       {"--json", "--summary", "--by", "--verify", "--sessions", "--merge", "--follow", "--since",
        "--until", "--id", "--grep", "--kind", "--sqlite", "--help", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  const DumpRun version = RunDumpCommand({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(Count(version.out, "\n"), 1u);
  // rfind with position 0 tries a match at the start only, so this tests how the text begins.
  EXPECT_EQ(version.out.rfind("etabul-dump ", 0), 0u) << version.out;
}

}  // namespace
}  // namespace etabul::testing
