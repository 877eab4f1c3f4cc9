// The HTML report: date grouping, what the page holds for files the library
// wrote (every chart with data, the tables, the damaged files) and that a
// record's text can never become markup. The page in a real browser is
// tested by the fleet tests.
#include "html_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dump_fixture.h"
#include "dump_format.h"

namespace etabul::testing {
namespace {

// Has all the characters that HTML gives a meaning, closes the chart it may stand in, and brings a
// script and an image with a handler. WriteSessions uses it as an event's text, an assertion's
// text and a snapshot value's name, so it reaches the tables and a chart legend.
const char kHostile[] = "<script>alert(\"x\")</script></svg><img src=x onerror=1> 'q' & \"d\"";

// Days since 2000-01-01 of a date.
int64_t DayOf(int year, int month, int day) {
  // The offset counts seconds, and the division drops the time of day: 2016-03-14 is day 5917.
  return MakeDate(year, month, day).AsOffset() / 86400;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The data-marks of every chart, in page order.
std::vector<int> ChartMarks(const std::string& page) {
  std::vector<int> marks;
  const std::string key = "data-marks=\"";
  for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + 1)) {
    // stoi stops at the closing quote, so the attribute's end need not be looked for.
    marks.push_back(std::stoi(page.substr(at + key.size())));
  }
  return marks;
}

// Each limit is tested from both sides: 92 days are still drawn by day and 93 by week, 731 by week
// and 732 by month.
TEST(DateGroupingTest, DaysThenWeeksThenMonths) {
  const struct {
    int64_t days;
    dump::DateGrouping grouping;
  } kCases[] = {{1, dump::DateGrouping::kDay},    {92, dump::DateGrouping::kDay},
                {93, dump::DateGrouping::kWeek},  {400, dump::DateGrouping::kWeek},
                {731, dump::DateGrouping::kWeek}, {732, dump::DateGrouping::kMonth}};
  for (const auto& c : kCases) {
    // The last day belongs to the range, hence the - 1: one day means that first and last are
    // equal.
    EXPECT_EQ(dump::GroupingFor(6000, 6000 + c.days - 1), c.grouping) << c.days;
  }
}

// Wednesday the 16th and Sunday the 20th both go back to Monday the 14th, and a Monday stays where
// it is. The step from December must change the year, and the one from February must pass the 29
// days of a leap year.
TEST(DateGroupingTest, GroupsStartOnMondayAndOnTheFirstOfTheMonth) {
  const int64_t wednesday = DayOf(2016, 3, 16);
  EXPECT_EQ(dump::GroupLabel(dump::GroupStart(wednesday, dump::DateGrouping::kWeek),
                             dump::DateGrouping::kWeek),
            "2016-03-14");
  EXPECT_EQ(dump::GroupStart(DayOf(2016, 3, 14), dump::DateGrouping::kWeek), DayOf(2016, 3, 14));
  EXPECT_EQ(dump::GroupStart(DayOf(2016, 3, 20), dump::DateGrouping::kWeek), DayOf(2016, 3, 14));
  EXPECT_EQ(dump::GroupStart(wednesday, dump::DateGrouping::kMonth), DayOf(2016, 3, 1));
  EXPECT_EQ(dump::GroupLabel(DayOf(2016, 3, 1), dump::DateGrouping::kMonth), "2016-03");
  EXPECT_EQ(dump::NextGroup(DayOf(2016, 12, 1), dump::DateGrouping::kMonth), DayOf(2017, 1, 1));
  EXPECT_EQ(dump::NextGroup(DayOf(2016, 2, 1), dump::DateGrouping::kMonth), DayOf(2016, 3, 1));
  EXPECT_EQ(dump::GroupLabel(wednesday, dump::DateGrouping::kDay), "2016-03-16");
}

class HtmlReportTest : public ::testing::Test {
 protected:
  // One session a day on `days` days from 2016-03-14, with events, a
  // counter, an assertion and a snapshot value, some of them hostile.
  void WriteSessions(int days) {
    // A session adds six records to the log file: start, events 100, 200 and 300, the counter and
    // end. The first day adds an error and two snapshot values in files of their own, so two days
    // make 2 * 6 + 3 = 15 records. The figures expected in the tests below follow from this.
    for (int d = 0; d < days; ++d) {
      ETabulDate start = MakeDate(2016, 3, 14, 9, 0, 0);
      const uint32_t offset = start.AsOffset() + static_cast<uint32_t>(d) * 86400;
      env.env().SetLocalTime(DateAt(offset));
      // Set anew for each session, so that its length depends only on the 25 minutes added at its
      // end and not on the sessions before it.
      env.env().SetTicks(1000);
      ETabul session;
      ASSERT_TRUE(session.Start(DumpContext()));
      // The event gets its date from the test, because the fake clock is left at nine o'clock
      // during the session.
      session.Log(DateAt(offset + 60), ETabulTimeSpanSet(static_cast<short>(0)), 100,
                  d == 0 ? kHostile : "opened");
      session.Log(DateAt(offset + 120), ETabulTimeSpanSet(static_cast<short>(0)), 200, "saved");
      session.IncCounter(900, 3, "counted");
      ETabulDictionnary values;
      values.SetValue("a", "1");
      // The value contains the separator itself, to show that the page prints b=x=y without
      // cutting or splitting it.
      values.SetValue("b", "x=y");
      session.Log(300, values);
      if (d == 0) {
        session.Assert(false, 74565, kHostile, "second", "third", 0, nullptr);
        ETabulSnapshot* snapshot = session.AllocSnapshot(true);
        ASSERT_NE(snapshot, nullptr);
        // Far larger than the 7 below, so the two values need a chart each.
        snapshot->SetValue("documents", 12345);
        snapshot->SetValue(kHostile, 7);
        snapshot->Flush();
        snapshot->Release();
      }
      env.env().AdvanceTicks(25 * 60 * 1000);  // 25 minutes
      ASSERT_TRUE(session.Stop());
    }
  }

  // Goes through the ISO text because MakeDate wants separate parts: year at 0, month at 5, day at
  // 8, hour at 11, minute at 14 and second at 17.
  static ETabulDate DateAt(uint32_t offset) {
    const std::string iso = dump::IsoDate(offset);  // 2016-03-14T09:00:00
    return MakeDate(std::stoi(iso.substr(0, 4)), std::stoi(iso.substr(5, 2)),
                    std::stoi(iso.substr(8, 2)), std::stoi(iso.substr(11, 2)),
                    std::stoi(iso.substr(14, 2)), std::stoi(iso.substr(17, 2)));
  }

  // Builds the page straight from the classes, without the command, so nothing here applies
  // filters or leaves out damaged files.
  std::string Report(const std::vector<std::string>& paths) {
    dump::HtmlReport report;
    for (const std::string& path : paths) {
      dump::LoadedLogFile file;
      std::string error;
      EXPECT_TRUE(dump::LoadLogFile(path, &file, &error)) << error;
      report.AddFile(file);
    }
    std::ostringstream page;
    report.Render(page);
    return page.str();
  }

  // Needs WriteSessions to have run. The error and the snapshot are written on the first day only,
  // so there is one file of each kind however many days follow, as OnlyFile demands.
  std::vector<std::string> AllFiles() {
    return {OnlyFile(env.LogFolder(), ".log"), OnlyFile(env.LogFolder(), ".error"),
            OnlyFile(env.WeeklyFolder(), ".log")};
  }

  ScopedFakeEnv env;
};

TEST_F(HtmlReportTest, EveryChartHasDataAndTheTablesTheirRows) {
  WriteSessions(3);
  const std::string page = Report(AllFiles());
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  const std::vector<int> marks = ChartMarks(page);
  // sessions, lengths, events, counters, and snapshots twice: documents
  // (12,345) and the hostile name (7) are of sizes that get an axis each.
  ASSERT_EQ(marks.size(), 6u);
  const size_t snapshots = page.find("<section id=\"snapshots\">");
  // Must hold before the section is cut out below, since substr throws when its start is npos.
  ASSERT_NE(snapshots, std::string::npos);
  // Only the section's own part of the page is counted, up to its closing tag; the other charts
  // would be included otherwise.
  EXPECT_EQ(Count(page.substr(snapshots, page.find("</section>", snapshots) - snapshots), "<svg"),
            2u);
  // Each of them says which name it shows, with or without a legend.
  EXPECT_NE(page.find(">documents (sum over machines)</text>"), std::string::npos);
  for (int n : marks) EXPECT_GT(n, 0);
  EXPECT_EQ(marks[0], 3);  // one bar a day, one version
  // Sessions of equal length fall into one bar, so a wrong length in one of them would show as a
  // second mark.
  EXPECT_EQ(marks[1], 1);  // every session 25 minutes long
  EXPECT_EQ(marks[2], 9);  // three events on three days
  EXPECT_NE(page.find("From 2016-03-14 to 2016-03-16"), std::string::npos);
  EXPECT_NE(page.find("the files carry no time zone"), std::string::npos);
  EXPECT_NE(page.find("Sessions per day"), std::string::npos);
  EXPECT_NE(page.find("<td>7.2.0.1234</td>"), std::string::npos);
  EXPECT_NE(page.find("documents: 12,345"), std::string::npos);
  EXPECT_NE(
      page.find("<td class=\"t\">documents</td><td class=\"n\">12,345</td><td>2016-03-14</td>"),
      std::string::npos);
  // The counter is raised by 3 in each of the three sessions, which makes 9.
  EXPECT_NE(page.find("<td>id 900</td><td class=\"n\">9</td>"), std::string::npos);
  // The events' legend names an event by its id and its first text.
  EXPECT_NE(page.find(">id 200 saved</text>"), std::string::npos) << page;
  // A dictionary's pairs, readable.
  EXPECT_NE(page.find("<td class=\"t\">a=1, b=x=y</td>"), std::string::npos);
  // The error's id is the low 16 bits the file keeps (74565 = 0x12345).
  EXPECT_NE(page.find("<tr><td>9029</td><td>7.2.0.1234</td><td class=\"n\">1</td>"),
            std::string::npos);
  // Nothing is fetched and nothing runs.
  EXPECT_EQ(page.find("http:"), std::string::npos);
  EXPECT_EQ(page.find("https:"), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
}

TEST_F(HtmlReportTest, RecordTextsStayText) {
  WriteSessions(1);
  const std::string page = Report(AllFiles());
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  // A closing tag that slipped through from the hostile text would make the two counts differ.
  EXPECT_EQ(Count(page, "</svg>"), Count(page, "<svg"));
  // In the events table, the errors table and the snapshot legend.
  EXPECT_GE(Count(page, "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&lt;/svg&gt;"), 3u);
}

// 400 days lie between the limits for days and months. They start on a Monday, so they fill 57
// whole weeks and one day of the next, 58 bars; the test allows one more or less.
TEST_F(HtmlReportTest, FourHundredDaysAreDrawnByWeek) {
  WriteSessions(400);
  const std::string page = Report({OnlyFile(env.LogFolder(), ".log")});
  EXPECT_NE(page.find("Sessions per week (from Monday)"), std::string::npos);
  const std::vector<int> marks = ChartMarks(page);
  ASSERT_FALSE(marks.empty());
  EXPECT_GE(marks[0], 57);
  EXPECT_LE(marks[0], 59);
  EXPECT_NE(page.find("2,400</b>records"), std::string::npos);  // six a session
}

TEST_F(HtmlReportTest, DamagedFilesAreListedWithTheirReason) {
  WriteSessions(1);
  const std::string stats = OnlyFile(env.LogFolder(), ".log");
  std::vector<unsigned char> bytes = ReadFileBytes(stats);
  // Cuts the end off, so the file is damaged while its beginning is still that of a log file.
  bytes.resize(bytes.size() - 3);
  const std::string cut = env.dir().Join("cut.log");
  WriteFileBytes(cut, bytes);
  const std::string page = Report({cut});
  EXPECT_NE(page.find("<h2 class=\"damaged\">Damaged files</h2>"), std::string::npos);
  EXPECT_NE(page.find(dump::BaseName(cut).data()), std::string::npos);
  EXPECT_NE(page.find("<b class=\"damaged\">1</b>damaged files"), std::string::npos);
}

TEST_F(HtmlReportTest, ADamagedFileIsNamedButLeftOutOfTheFigures) {
  // A file damaged by one flipped bit whose records are dated 2040.
  env.env().SetLocalTime(MakeDate(2040, 6, 1, 9, 0, 0));
  {
    ETabul session;
    ASSERT_TRUE(session.Start(DumpContext()));
    session.Log(100, "far away");
    ASSERT_TRUE(session.Stop());
  }
  const std::string flipped = env.dir().Join("far.log");
  std::vector<unsigned char> bytes = ReadFileBytes(OnlyFile(env.LogFolder(), ".log"));
  // Changes a single bit, so the file can still be read but no longer verifies.
  bytes[160] ^= 0x10;
  WriteFileBytes(flipped, bytes);
  // Removes the undamaged original. Its records of 2040 would otherwise be taken into both reports
  // and stretch their range of dates.
  for (const std::string& name : ListFiles(env.LogFolder())) {
    std::remove(JoinPath(env.LogFolder(), name).c_str());
  }
  WriteSessions(1);
  const std::string report = env.dir().Join("report.html");
  // The command runs while the argument is evaluated, so the file is read after it was written.
  // Both runs use the same path, and the text is copied out before the second one replaces it. The
  // status reports the damage whether or not the file's records are taken in.
  const auto page = [&report](const DumpRun& run) {
    EXPECT_EQ(run.status, dump::kExitDamaged) << run.err;
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string left = page(RunDumpCommand({"--html", report, env.LogFolder(), flipped}));
  EXPECT_NE(left.find("From 2016-03-14 to 2016-03-14"), std::string::npos);
  // The damaged file's records may leave no trace, while its name must still appear, with the note
  // that it was left out.
  EXPECT_EQ(left.find("2040-"), std::string::npos);
  EXPECT_NE(left.find("far.log"), std::string::npos);
  EXPECT_NE(left.find("left out of the report"), std::string::npos);
  const std::string taken =
      page(RunDumpCommand({"--html", report, "--include-damaged", env.LogFolder(), flipped}));
  EXPECT_NE(taken.find("From 2016-03-14 to 2040-06-01"), std::string::npos);
}

TEST_F(HtmlReportTest, ASnapshotValueCountsOncePerMachineAndWeek) {
  // One machine sets cache_kib on Wednesday and again on Thursday of one
  // Monday week, which its weekly files (counted from 1 January) split in
  // two; a second machine sets it once.
  const auto snapshot = [this](const ETabulContext& context, int day, int value) {
    env.env().SetLocalTime(MakeDate(2026, 12, day, 10, 0, 0));
    ETabul session;
    ASSERT_TRUE(session.Start(context));
    ETabulSnapshot* values = session.AllocSnapshot(true);
    ASSERT_NE(values, nullptr);
    values->SetValue("cache_kib", value);
    values->Flush();
    values->Release();
    ASSERT_TRUE(session.Stop());
  };
  ETabulContext other = DumpContext();
  // The number alone makes it another machine; the code and the version stay the same.
  other.nIdNumber = 815;
  snapshot(DumpContext(), 23, 10);
  snapshot(DumpContext(), 24, 20);
  snapshot(other, 23, 5);
  std::vector<std::string> weekly;
  for (const std::string& name : ListFiles(env.WeeklyFolder())) {
    weekly.push_back(JoinPath(env.WeeklyFolder(), name));
  }
  // Two files of the first machine and one of the second. With fewer, the test would not cover a
  // week that is split between files.
  ASSERT_EQ(weekly.size(), 3u);
  const std::string page = Report(weekly);
  // The latest value of each machine is added: 20 + 5 = 25. Adding by file would give 35.
  EXPECT_NE(page.find("cache_kib</td><td class=\"n\">25</td>"), std::string::npos) << page;
  // The machines table: each machine with its own latest value (the
  // weekly files alone hold no session).
  const size_t machines = page.find("<section id=\"machines\">");
  ASSERT_NE(machines, std::string::npos);
  EXPECT_NE(page.find("4711/AB12</td><td class=\"t\">7.2.0.1234</td><td>2026-12-23</td><td>"
                      "2026-12-24</td><td class=\"n\">0</td><td class=\"n\">0</td><td "
                      "class=\"t\">cache_kib 20</td>",
                      machines),
            std::string::npos)
      << page.substr(machines, 2000);
  EXPECT_NE(page.find("cache_kib 5</td>", machines), std::string::npos);
}

TEST_F(HtmlReportTest, TheCommandWritesTheReportAndPrintsNoDump) {
  WriteSessions(2);
  const std::string report = env.dir().Join("report.html");
  const DumpRun run = RunDumpCommand({"--html", report, env.LogFolder()});
  EXPECT_EQ(run.status, dump::kExitVerified) << run.err;
  // One line, no dump of the records.
  EXPECT_EQ(run.out, "wrote the report of 3 files, 15 records to " + report + "\n") << run.err;
  std::ifstream in(report);
  std::stringstream page;
  page << in.rdbuf();
  // The closing tag shows that the page was written to its end.
  EXPECT_NE(page.str().find("</html>"), std::string::npos);

  // The folders of this path do not exist, so the report cannot be created, and the run ends with
  // the status for wrong usage.
  const DumpRun bad =
      RunDumpCommand({"--html", env.dir().Join("no/such/folder/r.html"), env.LogFolder()});
  EXPECT_EQ(bad.status, dump::kExitUsage);
  EXPECT_NE(bad.err.find("cannot create the report"), std::string::npos) << bad.err;
}

TEST_F(HtmlReportTest, FiltersApplyAndAreNamed) {
  WriteSessions(3);
  const std::string report = env.dir().Join("report.html");
  // Event 100 occurs once a day and the first day is filtered out, which leaves two records, on 15
  // and 16 March. The page must show the range of what is left and not that of the files.
  const DumpRun run =
      RunDumpCommand({"--html", report, "--id", "100", "--since", "2016-03-15", env.LogFolder()});
  EXPECT_EQ(run.status, dump::kExitVerified) << run.err;
  std::ifstream in(report);
  std::stringstream page;
  page << in.rdbuf();
  const std::string html = page.str();
  EXPECT_NE(html.find("Filters: --id 100, --since 2016-03-15."), std::string::npos);
  EXPECT_NE(html.find("From 2016-03-15 to 2016-03-16"), std::string::npos);
  EXPECT_NE(html.find("<td>id 100</td><td class=\"n\">2</td>"), std::string::npos);
  EXPECT_EQ(html.find("<td>id 200</td>"), std::string::npos);
  EXPECT_NE(html.find("<b>2</b>records"), std::string::npos);
  // A chart the filter left empty says why.
  EXPECT_NE(html.find("<section id=\"counters\"><h2>Counter totals</h2><p class=\"note empty\">"
                      "Nothing to draw: the filters (--id 100, --since 2016-03-15) left no such "
                      "records.</p>"),
            std::string::npos)
      << html;
  // The events chart still has data, so the note may not appear there; it belongs to the charts
  // that the filter emptied.
  EXPECT_EQ(html.find("<section id=\"events\"><h2>Top events per day</h2><p class=\"note empty"),
            std::string::npos);
}

TEST(HtmlReportLimitTest, DatedCountsStopAtTheirCapAndTheReportSaysSo) {
  // Records on ever new days with ever new ids: without a cap, one count
  // each would be kept.
  dump::HtmlReport report(100);
  dump::LogFile file;
  file.path = "x.log";
  // Records are added between BeginFile and EndFile; the report is fed by hand here, without a
  // file on disk.
  report.BeginFile(file);
  dump::Record record;
  for (int i = 0; i < 1000; ++i) {
    record.log.date = kDemoDate + static_cast<uint32_t>(i) * 86400;
    record.log.id = 1000 + i;
    report.AddRecord(record);
  }
  report.EndFile();
  std::ostringstream page;
  report.Render(page);
  EXPECT_NE(page.str().find("The charts leave out some counts per day"), std::string::npos);
  // Every record still counts in the tables.
  EXPECT_NE(page.str().find("<b>1,000</b>records"), std::string::npos);
  EXPECT_NE(page.str().find("<td>id 1000</td>"), std::string::npos);
  // The table has its own limit: of the 1,000 ids it lists 500 and gives the rest as a number.
  EXPECT_NE(page.str().find(">and 500 more</td>"), std::string::npos);

  // The counterpart: one record stays below the limit, so the page may not speak of counts left
  // out.
  dump::HtmlReport roomy(2000);
  roomy.BeginFile(file);
  roomy.AddRecord(record);
  roomy.EndFile();
  std::ostringstream small;
  roomy.Render(small);
  EXPECT_EQ(small.str().find("leave out"), std::string::npos);
}

TEST(HtmlReportLimitTest, TheFirstIdsKeepTheirTrendWhenManyMoreFollow) {
  dump::HtmlReport report;
  dump::LogFile file;
  file.path = "x.log";
  report.BeginFile(file);
  dump::Record record;
  record.log.date = kDemoDate;  // 2016-03-14
  // Fills the first day with 1,500 ids of one record each, before the later days of id 1 arrive.
  for (int id = 1; id <= 1500; ++id) {
    record.log.id = id;
    report.AddRecord(record);
  }
  record.log.id = 1;
  // Two records a day bring id 1 to 7 in all, more than any other id. Its counts on the new days
  // must still be taken in after so many ids, and the third day, 2016-03-17, must show 2.
  for (int day = 1; day <= 3; ++day) {
    record.log.date = kDemoDate + static_cast<uint32_t>(day) * 86400;
    report.AddRecord(record);
    report.AddRecord(record);
  }
  report.EndFile();
  std::ostringstream page;
  report.Render(page);
  EXPECT_NE(page.str().find("<title>2016-03-17, id 1: 2</title>"), std::string::npos);
}

}  // namespace
}  // namespace etabul::testing
