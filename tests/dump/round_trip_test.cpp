// What the library writes through its public classes is what the reader
// reads: every header field, every record kind, the text limits; and the
// command's text, summary, JSON and SQLite outputs of those files.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "dump_fixture.h"
#include "dump_format.h"
#include "files/log_slot.h"
#include "files/md5.h"
#include "files/records.h"
#include "writers.h"

#if __has_include(<sqlite3.h>)
#include "sqlite_query.h"
// Says that the test itself can open a database. Without the header the SQLite test still runs the
// command but does not query the result.
#define ETABUL_TEST_HAS_SQLITE_HEADER 1
#endif

namespace etabul::testing {
namespace {

// Gives the digest as hex text, so that a mismatch with a header field prints readably.
std::string Md5Hex(const std::string& text) {
  unsigned char digest[16];
  etabul::Md5(text.data(), static_cast<unsigned>(text.size()), digest);
  return dump::Hex(digest, 16);
}

// A session whose statistics slot the test reaches.
class DumpSession : public ETabul {
 public:
  using ETabul::Stats;
};

// One session that writes all three files, with every kind of record and
// the limits of the texts and data.
class RoundTripTest : public ::testing::Test {
 protected:
  // The clock is set before Start, because the dates of the session and its records are compared
  // with kDemoDate. Each test gets freshly written files from here; the order of the calls below
  // is the record order the tests index by.
  void SetUp() override {
    env.env().SetTicks(1000);
    env.env().SetLocalTime(MakeDate(2016, 3, 14, 12, 34, 56));

    DumpSession session;
    ASSERT_TRUE(session.Start(DumpContext()));
    // The three spans come back as usage, load and save: 90s, 2h and 0s.
    session.Log(MakeDate(2016, 3, 14, 12, 34, 56),
                ETabulTimeSpanSet(ETabulTimeSpan(90, ETabulTimeSpan::Seconds),
                                  ETabulTimeSpan(2, ETabulTimeSpan::Hours), ETabulTimeSpan(0)),
                7, "abc");
    ETabulDictionnary values;
    values.SetValue("a", "1");
    // The value has an equals sign of its own, so a reader must split at the first one to get b
    // and x=y.
    values.SetValue("b", "x=y");
    session.Log(8, values);
    // Both increments end up in one record: the value is 2 + 3 = 5 and the text is that of the
    // later call, t2.
    session.IncCounter(5, 2, "t1");
    session.IncCounter(5, 3, "t2");
    session.Log(9, std::string(20000, 'x').c_str());  // cut to 10,240 bytes
    // The library cuts a text between characters; a text cut inside one,
    // as older writers left it, goes into the file as it is, for the reader.
    const std::string cutInside = std::string(10239, 'y') + "\xC3";
    // Built by hand and appended to the slot directly, past session.Log, so date, id and context
    // key have to be filled in here. With 10,239 + 1 bytes the text just fits the limit, and its
    // last byte opens a two-byte character that never ends.
    CTabulNodeLog* broken = CTabulNodeLog::Create(
        reinterpret_cast<const unsigned char*>(cutInside.data()), cutInside.size());
    broken->m_date = MakeDate(2016, 3, 14, 12, 34, 56);
    broken->m_nId = 10;
    broken->m_nContextKey = ContextKey(DumpContext());
    session.Stats()->Append(*broken);
    delete broken;
    session.Log(11, "tab\there");

    ETabulSnapshot* snapshot = session.AllocSnapshot(true);
    ASSERT_NE(snapshot, nullptr);
    // Needs 33 bits; the record keeps the low 32, so 7 is read back.
    snapshot->SetValue("documents", (uint64_t(1) << 32) + 7);
    snapshot->Flush();
    snapshot->Release();

    // Zero and 0xFF bytes show that the data is carried by its length and not as text.
    const unsigned char data[5] = {0, 1, 2, 0xFE, 0xFF};
    const std::string long1(20000, 'p'), long2(20000, 'q');
    // 74565 is 0x12345, of which the file keeps 0x2345 = 9029. Of the two long texts only the
    // first is cut to 10,240 bytes; the null third one reads back as empty.
    session.Assert(false, 74565, long1.c_str(), long2.c_str(), nullptr, sizeof data, data);
    session.Assert(false, 3, "short");
    // Only the ticks move on, by 90,000 milliseconds, and before Stop: the end record then has a
    // usage of 90s while the local time is still the start's.
    env.env().AdvanceTicks(90 * 1000);
    ASSERT_TRUE(session.Stop());

    statsPath = OnlyFile(env.LogFolder(), ".log");
    errorsPath = OnlyFile(env.LogFolder(), ".error");
    snapshotPath = OnlyFile(env.WeeklyFolder(), ".log");
  }

  // Returns void because ASSERT macros need it; a failed one leaves this helper but not the
  // calling test. The problem's message is fetched only if the file is not verified.
  void Read(const std::string& path, dump::LoadedLogFile* file) {
    std::string error;
    ASSERT_TRUE(dump::LoadLogFile(path, file, &error)) << error;
    ASSERT_TRUE(file->Verified()) << file->problems.front().message;
  }

  ScopedFakeEnv env;
  std::string statsPath, errorsPath, snapshotPath;
};

TEST_F(RoundTripTest, HeaderFieldsReadBackAsTheContextGaveThem) {
  dump::LoadedLogFile file;
  Read(statsPath, &file);
  const dump::FileHeader& h = file.header;
  EXPECT_EQ(h.version, 5);
  // recordBytes leaves the header out, so the two add up to the file's size only if nothing
  // follows the last record.
  EXPECT_EQ(h.recordBytes + dump::kHeaderSize, file.fileSize);
  EXPECT_EQ(h.crc, file.computedCrc);
  EXPECT_EQ(file.strayBytes, 0u);
  EXPECT_EQ(h.errorsFlag, 0);
  EXPECT_EQ(h.info3, 1);
  // The digests are taken over the number and code padded with spaces on the left, whereas the
  // file name parsed below has them without padding.
  EXPECT_EQ(dump::Hex(h.idNumberDigest, 16), Md5Hex("      4711"));
  EXPECT_EQ(dump::Hex(h.idCodeDigest, 16), Md5Hex("         AB12"));
  EXPECT_EQ(h.info1, 0x11111111u);
  EXPECT_EQ(h.info2, 0x22222222u);
  EXPECT_EQ(h.info4, 0x44444444u);
  EXPECT_EQ(h.info5, 0x55);
  EXPECT_EQ(h.info6, 0x66666666u);
  EXPECT_EQ(h.info7, kDemoDate);
  EXPECT_EQ(dump::GuidText(h.application), "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  EXPECT_EQ(dump::GuidText(h.application2), "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  EXPECT_EQ(dump::VersionText(h.appVersion), "7.2.0.1234");
  EXPECT_EQ(dump::VersionText(h.appVersion2), "7.2.0.1234");
  EXPECT_EQ(h.info8, 0x8888);
  EXPECT_EQ(h.info9, 0x9999);
  EXPECT_EQ(h.info10, 0xAA);
  EXPECT_EQ(dump::Hex(h.databaseId, 16), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(dump::KindText(file), "statistics");

  const dump::NameParts name = dump::ParseFileName(dump::BaseName(statsPath));
  EXPECT_TRUE(name.matched);
  EXPECT_EQ(name.number, "4711");
  EXPECT_EQ(name.code, "AB12");
  EXPECT_EQ(name.week, "");

  dump::LoadedLogFile errors, snapshot;
  Read(errorsPath, &errors);
  Read(snapshotPath, &snapshot);
  EXPECT_EQ(errors.header.errorsFlag, 1);
  EXPECT_EQ(dump::KindText(errors), "errors");
  EXPECT_EQ(dump::KindText(snapshot), "snapshot");
  // Year and week in one: 14 March 2016 is the Monday of ISO week 11. The statistics file's name
  // above has no week.
  EXPECT_EQ(dump::ParseFileName(dump::BaseName(snapshotPath)).week, "201611");
}

TEST_F(RoundTripTest, LogRecordsReadBackFieldByField) {
  dump::LoadedLogFile file;
  Read(statsPath, &file);
  ASSERT_TRUE(file.errors.empty());
  ASSERT_EQ(file.logs.size(), 8u);  // start, 7, 8, 5, 9, 10, 11, end
  const std::vector<dump::LogRecord>& r = file.logs;

  EXPECT_EQ(r[0].id, -1);
  // Offsets count from the start of the file, header included, so the first record is not at 0.
  EXPECT_EQ(r[0].offset, 149u);
  EXPECT_EQ(r[0].date, kDemoDate);
  EXPECT_EQ(r[0].text, "");

  EXPECT_EQ(r[1].id, 7);
  EXPECT_EQ(r[1].date, kDemoDate);
  EXPECT_EQ(dump::SpanText(r[1].usage), "90s");
  EXPECT_EQ(dump::SpanText(r[1].load), "2h");
  // Hours are stored counting down from 65536: 65536 - 2 = 0xFFFE.
  EXPECT_EQ(r[1].load, 0xFFFE);
  EXPECT_EQ(dump::SpanText(r[1].save), "0s");
  EXPECT_EQ(r[1].value, 0u);
  EXPECT_EQ(r[1].contextKey, 29311);
  EXPECT_EQ(r[1].text, "abc");

  EXPECT_EQ(r[2].id, 8);
  // The separator is a bar and a section sign in UTF-8. The literal is split in two because the b
  // would otherwise be read as another hex digit of \xA7.
  EXPECT_EQ(r[2].text,
            "a=1|\xC2\xA7"
            "b=x=y");
  const std::vector<dump::Pair> pairs = dump::DictionaryPairs(r[2].text);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], dump::Pair("a", "1"));
  EXPECT_EQ(pairs[1], dump::Pair("b", "x=y"));

  EXPECT_EQ(r[3].id, 5);  // two increments merged
  EXPECT_EQ(r[3].value, 5u);
  EXPECT_EQ(r[3].text, "t2");

  EXPECT_EQ(r[4].id, 9);
  EXPECT_EQ(r[4].text, std::string(10240, 'x'));
  EXPECT_EQ(r[5].id, 10);
  EXPECT_EQ(r[5].text, std::string(10239, 'y') + "\xC3");
  EXPECT_FALSE(dump::IsValidUtf8(r[5].text));

  EXPECT_EQ(r[7].id, -16);
  // The length of the session comes from the ticks that SetUp advanced, not from the local time.
  EXPECT_EQ(dump::SpanText(r[7].usage), "90s");
  EXPECT_EQ(r[7].date, kDemoDate);  // the session's start
}

TEST_F(RoundTripTest, ErrorAndSnapshotRecordsReadBack) {
  dump::LoadedLogFile errors;
  Read(errorsPath, &errors);
  ASSERT_TRUE(errors.logs.empty());
  ASSERT_EQ(errors.errors.size(), 2u);
  const dump::ErrorRecord& e = errors.errors[0];
  EXPECT_EQ(e.date, kDemoDate);
  EXPECT_EQ(e.kind, 1);
  EXPECT_EQ(e.id, 0x2345);  // the low 16 bits of 74565
  EXPECT_EQ(e.text1, std::string(10240, 'p'));
  EXPECT_EQ(e.text2, std::string(20000, 'q'));
  EXPECT_EQ(e.text3, "");
  // An explicit length again, as the first byte is zero and would end the string at once.
  EXPECT_EQ(e.data, std::string("\x00\x01\x02\xFE\xFF", 5));
  EXPECT_EQ(errors.errors[1].id, 3);
  EXPECT_EQ(errors.errors[1].text1, "short");
  EXPECT_EQ(errors.errors[1].data, "");

  dump::LoadedLogFile snapshot;
  Read(snapshotPath, &snapshot);
  ASSERT_EQ(snapshot.logs.size(), 1u);
  EXPECT_EQ(snapshot.logs[0].id, -22);
  EXPECT_EQ(snapshot.logs[0].value, 7u);  // the low 32 bits
  EXPECT_EQ(snapshot.logs[0].text, "documents");
}

TEST_F(RoundTripTest, TextOutputShowsDecodedFields) {
  // Only the log folder is passed, yet the snapshot from the weekly folder has to show up too,
  // which makes 8 + 2 + 1 = 11 records.
  const DumpRun run = RunDumpCommand({env.LogFolder()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Long texts are shown up to 1024 bytes: 10240 - 1024 = 9216 and 20000 - 1024 = 18976 remain.
  // The error id is 0x2345 in decimal.
  for (const char* expected :
       {"statistics file, 8 records, verified", "number 4711, code AB12",
        "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}, version 7.2.0.1234", "info7 2016-03-14T12:34:56",
        "2016-03-14T12:34:56         7    90s    2h    0s", "(session start)", "tab\\there",
        "errors file, 2 records, verified", "error id 9029, kind 1",
        "data   5 bytes: 00 01 02 fe ff", "[9216 more bytes]", "[18976 more bytes]",
        "snapshot file, 1 record, verified", "week 11 of 2016", "documents",
        "3 files, 11 records: all verified"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
}

TEST_F(RoundTripTest, SummaryAddsUpCountersPerId) {
  const DumpRun run = RunDumpCommand({"--summary", env.LogFolder()});
  EXPECT_EQ(run.status, 0) << run.err;
  // The row of counter 5: id, records, total, first, last.
  const size_t row = run.out.find("\n   5 ");
  ASSERT_NE(row, std::string::npos) << run.out;
  // The match begins at the newline before the row, so the search for the row's end starts one
  // further on. Reading words skips the padding, which keeps the check free of column widths.
  std::istringstream fields(run.out.substr(row, run.out.find('\n', row + 1) - row));
  std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
  EXPECT_EQ(words, (std::vector<std::string>{"5", "1", "5", "2016-03-14T12:34:56",
                                             "2016-03-14T12:34:56"}));
  EXPECT_NE(run.out.find("-22 documents"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("-1 (session start)"), std::string::npos) << run.out;
}

TEST_F(RoundTripTest, JsonLinesParseAndCarryTheDetails) {
  const DumpRun run = RunDumpCommand({"--json", env.LogFolder()});
  EXPECT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  int count = 0;
  // Each line must be a JSON value by itself; the failure message is held to 300 bytes because
  // lines carry texts of many thousands.
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(JsonChecker(line).Check()) << line.substr(0, 300);
  }
  EXPECT_EQ(count, 3 + 11);  // a line per file and per record
  // The last entry is the text cut inside a character: the broken byte is shown as U+FFFD, and
  // text_hex, starting with two y's (79 79), carries the bytes as they were.
  for (const char* expected :
       {R"("type":"file")", R"("kind":"errors")", R"("info7_date":"2016-03-14T12:34:56")",
        R"("pairs":[{"key":"a","value":"1"},{"key":"b","value":"x=y"}])", R"("text":"tab\there")",
        R"("usage":"90s","load":"2h")", R"("id":9029)", R"("data_hex":"000102feff")",
        "\xEF\xBF\xBD\",\"text_hex\":\"7979"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected;
  }
}

TEST_F(RoundTripTest, DefaultFolderIsTheUsersLogFolder) {
  EXPECT_EQ(dump::DefaultLogFolder(), env.LogFolder());
  // No folder is named, so the command has to fall back on the default one and find the same
  // files.
  const DumpRun run = RunDumpCommand({"--verify"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("ok       " + statsPath), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok       " + snapshotPath), std::string::npos) << run.out;
}

TEST_F(RoundTripTest, SqliteHoldsTheDecodedRecords) {
  // Asks whether the command was built with SQLite, which is a separate question from the header
  // this test needs for its queries.
  if (!dump::SqliteAvailable()) GTEST_SKIP() << "built without SQLite";
  const std::string database = env.dir().Join("dump.db");
  for (int run = 0; run < 2; ++run) {  // loading again replaces, never doubles
    const DumpRun result = RunDumpCommand({"--verify", "--sqlite", database, env.LogFolder()});
    ASSERT_EQ(result.status, 0) << result.err;
  }
#ifdef ETABUL_TEST_HAS_SQLITE_HEADER
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  const auto query = [&](const char* sql) { return QueryRows(db, sql); };
  EXPECT_EQ(query("SELECT kind, verified, info7_date FROM files ORDER BY kind"),
            "errors|1|2016-03-14T12:34:56;snapshot|1|2016-03-14T12:34:56;"
            "statistics|1|2016-03-14T12:34:56;");
  // Ids sort as numbers, so -22 comes first. Columns are joined by bars and each row ends in a
  // semicolon.
  EXPECT_EQ(query("SELECT id, value, usage, load, text FROM log_records WHERE id IN (5, 7, -22) "
                  "ORDER BY id"),
            "-22|7|0s|0s|documents;5|5|0s|0s|t2;7|0|90s|2h|abc;");
  // Eight statistics records and one snapshot record; had the second load added instead of
  // replaced, there would be 18.
  EXPECT_EQ(query("SELECT count(*) FROM log_records"), "9;");
  // 10,239 y's and the lone last byte, so the raw column lost nothing of the invalid text.
  EXPECT_EQ(query("SELECT length(text_raw) FROM log_records WHERE id = 10"), "10240;");
  // Ordering by offset gives the order of writing. SQLite's hex prints capitals, unlike the
  // command's own output.
  EXPECT_EQ(query("SELECT id, length(text1), length(text2), text3, hex(data) FROM error_records "
                  "ORDER BY record_offset"),
            "9029|10240|20000||000102FEFF;3|5|0||;");
  sqlite3_close(db);
#endif
}

TEST(DumpFormatTest, KnownAnswers) {
  EXPECT_EQ(dump::IsoDate(0), "2000-01-01T00:00:00");
  EXPECT_EQ(dump::IsoDate(kDemoDate), "2016-03-14T12:34:56");
  // The largest 32-bit value, and so the last date the format can hold, counted in seconds from
  // the start of 2000.
  EXPECT_EQ(dump::IsoDate(4294967295u), "2136-02-07T06:28:15");
  // January and February 2000 have 31 + 29 = 60 days, and 60 * 86400 = 5184000; one second less is
  // still the leap day.
  EXPECT_EQ(dump::IsoDate(5183999), "2000-02-29T23:59:59");
  EXPECT_EQ(dump::IsoDate(5184000), "2000-03-01T00:00:00");
  EXPECT_EQ(dump::SpanText(0), "0s");
  EXPECT_EQ(dump::SpanText(90), "90s");
  // The two sides of the switch: up to 32767 a value is seconds, from 32768 on it is hours as
  // 65536 minus the value, so 65534 gives 2 and 32768 gives 32768.
  EXPECT_EQ(dump::SpanText(32767), "32767s");
  EXPECT_EQ(dump::SpanText(65534), "2h");
  EXPECT_EQ(dump::SpanText(32768), "32768h");
  // Quotes, backslashes and control characters are escaped, 0x7F and valid UTF-8 pass unchanged,
  // and the invalid 0xFF becomes U+FFFD.
  EXPECT_EQ(dump::JsonString("a\"b\\c\n\x01\x7F\xC3\xA9\xFF"),
            "\"a\\\"b\\\\c\\n\\u0001\x7F\xC3\xA9\xEF\xBF\xBD\"");
  // The backslash is doubled so that an escape can be told from text that looks like one. C2 85 is
  // valid UTF-8 but encodes a control character, so it is escaped byte by byte like the unfinished
  // C3.
  EXPECT_EQ(dump::EscapeForTerminal("a\\b\n\x1B[2J\xC2\x85\xC3"),
            "a\\\\b\\n\\x1B[2J\\xC2\\x85\\xC3");
  EXPECT_TRUE(dump::DictionaryPairs("plain text").empty());
  // One part without an equals sign makes the whole text plain; no partial list is returned. A
  // lone equals sign still counts as a pair.
  EXPECT_TRUE(dump::DictionaryPairs("a=1|\xC2\xA7no pair").empty());
  EXPECT_EQ(dump::DictionaryPairs("=").size(), 1u);
  EXPECT_FALSE(dump::IsValidUtf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(dump::IsValidUtf8("\xC0\xAF"));      // overlong
  // A four-byte character beyond U+FFFF, the counterpart to the two rejected sequences.
  EXPECT_TRUE(dump::IsValidUtf8("\xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace etabul::testing
