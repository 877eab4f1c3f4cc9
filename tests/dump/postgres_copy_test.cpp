// What the PostgreSQL loader sends, checked without a server: the key of a
// file, what a load does with a file loaded before, and the fields of COPY's
// text format. The load into a real server is tested by
// the fleet tests.
#include "postgres_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump_fixture.h"
#include "dump_format.h"
#include "postgres_writer.h"

namespace etabul::testing {
namespace {

class PostgresCopyTest : public ::testing::Test {
 protected:
  void Session(int events) {
    env.env().SetLocalTime(MakeDate(2016, 3, 14, 12, 34, 56));
    ETabul session;
    ASSERT_TRUE(session.Start(DumpContext()));
    for (int i = 0; i < events; ++i) session.Log(7, ("event " + std::to_string(i)).c_str());
    session.Assert(false, 3, "a\tb", "line\nbreak", "back\\slash", 0, nullptr);
    ASSERT_TRUE(session.Stop());
  }

  dump::LogFile Read(const std::string& path) {
    dump::LogFile file;
    std::string error;
    EXPECT_TRUE(dump::ReadLogFile(path, &file, &error)) << error;
    return file;
  }
  dump::LoadedLogFile Load(const std::string& path) {
    dump::LoadedLogFile file;
    std::string error;
    EXPECT_TRUE(dump::LoadLogFile(path, &file, &error)) << error;
    return file;
  }

  ScopedFakeEnv env;
};

TEST_F(PostgresCopyTest, TheKeyIsTheIdentityNotThePath) {
  Session(1);
  const std::string stats = OnlyFile(env.LogFolder(), ".log");
  const std::string key = dump::LoadKey(Read(stats));
  EXPECT_EQ(key, Read(stats).identity.Key());
  EXPECT_NE(key.find("4711_AB12_"), std::string::npos) << key;

  // The same file collected into another folder is the same file.
  const std::string copy = env.dir().Join(std::string(dump::BaseName(stats)));
  WriteFileBytes(copy, ReadFileBytes(stats));
  EXPECT_EQ(dump::LoadKey(Read(copy)), key);
  // Its errors file is another one; a file with a foreign name is its path.
  EXPECT_NE(dump::LoadKey(Read(OnlyFile(env.LogFolder(), ".error"))), key);
  const std::string renamed = env.dir().Join("renamed.log");
  WriteFileBytes(renamed, ReadFileBytes(stats));
  EXPECT_EQ(dump::LoadKey(Read(renamed)), "path:" + renamed);
}

TEST_F(PostgresCopyTest, AGrownFileIsAppendedAndARestartedOneReplaced) {
  Session(3);
  const std::string stats = OnlyFile(env.LogFolder(), ".log");
  const dump::LogFile before = Read(stats);
  const uint64_t loaded = before.header.recordBytes;
  const uint32_t crc = before.header.crc;
  auto prefixOf = [&stats](uint32_t n, uint32_t* out) {
    std::string error;
    std::unique_ptr<dump::LogFileSource> source = dump::LogFileSource::Open(stats, &error);
    return source && dump::PrefixCrc(source.get(), n, out, &error);
  };
  auto never = [](uint32_t, uint32_t*) { return false; };
  using dump::LoadStep;
  EXPECT_EQ(dump::DecideLoad(before, false, 0, false, 0, never), LoadStep::kNew);
  EXPECT_EQ(dump::DecideLoad(before, true, loaded, true, crc, never), LoadStep::kUnchanged);
  // Loaded when it was damaged (no CRC kept): all again.
  EXPECT_EQ(dump::DecideLoad(before, true, loaded, false, 0, never), LoadStep::kReplace);
  EXPECT_EQ(dump::DecideLoad(before, true, loaded, true, crc ^ 1, never), LoadStep::kReplace);
  // More bytes loaded than the file has now.
  EXPECT_EQ(dump::DecideLoad(before, true, loaded + 21, true, crc, prefixOf), LoadStep::kReplace);

  Session(2);  // the same file grows
  const dump::LogFile grown = Read(stats);
  ASSERT_GT(grown.header.recordBytes, loaded);
  EXPECT_EQ(dump::DecideLoad(grown, true, loaded, true, crc, prefixOf), LoadStep::kAppend);
  EXPECT_EQ(dump::DecideLoad(grown, true, loaded, true, crc ^ 1, prefixOf), LoadStep::kReplace);
  EXPECT_EQ(dump::DecideLoad(grown, true, loaded, true, crc, never), LoadStep::kReplace);

  // Started afresh (the library does so for a header it cannot use): the
  // same name, other records.
  std::vector<unsigned char> bytes = ReadFileBytes(stats);
  bytes[0] = 4;
  WriteFileBytes(stats, bytes);
  env.env().SetLocalTime(MakeDate(2017, 1, 2, 8, 0, 0));
  for (int round = 0; round < 2; ++round) {
    ETabul session;
    ASSERT_TRUE(session.Start(DumpContext()));
    for (int i = 0; i < 3; ++i) session.Log(7, ("event " + std::to_string(i)).c_str());
    ASSERT_TRUE(session.Stop());
  }
  const dump::LogFile restarted = Read(stats);
  ASSERT_GT(restarted.header.recordBytes, loaded);
  EXPECT_EQ(dump::DecideLoad(restarted, true, loaded, true, crc, prefixOf), LoadStep::kReplace);
}

TEST(CopyFieldTest, TextsAreEscapedForCopy) {
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"plain", "plain"},
      {"a\tb", "a\\tb"},
      {"line\nbreak\r", "line\\nbreak\\r"},
      {"back\\slash", "back\\\\slash"},
      {"\\N", "\\\\N"},
      {std::string("zero\0byte", 9),
       "zero\xEF\xBF\xBD"
       "byte"},
      {"bad \xff", "bad \xEF\xBF\xBD"},
      {"'; DROP TABLE files; --", "'; DROP TABLE files; --"},
  };
  for (const auto& c : kCases) {
    std::string row;
    dump::AppendCopyText(&row, c.in);
    EXPECT_EQ(row, c.out) << c.in;
  }
  EXPECT_TRUE(dump::NeedsRawText(std::string("a\0b", 3)));
  EXPECT_TRUE(dump::NeedsRawText("\xff"));
  EXPECT_FALSE(dump::NeedsRawText("caf\xC3\xA9"));

  std::string bytea;
  dump::AppendCopyBytea(&bytea, std::string("\x00\x01\xfe\xff", 4));
  EXPECT_EQ(bytea, "\\\\x0001feff");
  std::string date;
  dump::AppendCopyTimestamp(&date, kDemoDate);
  dump::AppendCopyTimestamp(&date, 0);
  EXPECT_EQ(date, "2016-03-14T12:34:56\\N");
}

TEST_F(PostgresCopyTest, RowsHaveOneFieldPerColumn) {
  Session(1);
  const dump::LoadedLogFile stats = Load(OnlyFile(env.LogFolder(), ".log"));
  const dump::LoadedLogFile errors = Load(OnlyFile(env.LogFolder(), ".error"));
  auto fields = [](const std::string& row) {
    size_t n = 1;
    for (char c : row) n += c == '\t';
    return n;
  };
  auto columns = [](const char* list) {
    size_t n = 1;
    for (const char* p = list; *p; ++p) n += *p == ',';
    return n;
  };
  std::string row;
  dump::AppendLogRow(&row, 42, stats.logs[1]);
  EXPECT_EQ(row.back(), '\n');
  EXPECT_EQ(fields(row), columns(dump::kLogColumns));
  EXPECT_EQ(row, "42\t" + std::to_string(stats.logs[1].offset) +
                     "\t2016-03-14T12:34:56\t511274096\t7\t0s\t0s\t0s\t0\t0\t0\t0\t29311\tevent "
                     "0\t\\N\n");
  row.clear();
  dump::AppendErrorRow(&row, 43, errors.errors[0]);
  EXPECT_EQ(fields(row), columns(dump::kErrorColumns));
  EXPECT_NE(row.find("\ta\\tb\tline\\nbreak\tback\\\\slash\t0\t\\\\x\n"), std::string::npos) << row;
}

TEST_F(PostgresCopyTest, TheCommandRefusesPartsOfFilesAndKeepsTheConnectionStringToItself) {
  Session(1);
  const DumpRun filtered = RunDumpCommand({"--postgres", "dbname=x", "--id", "7", env.LogFolder()});
  EXPECT_EQ(filtered.status, dump::kExitUsage);
  EXPECT_NE(filtered.err.find("--postgres loads whole files"), std::string::npos) << filtered.err;
  EXPECT_EQ(RunDumpCommand({"--postgres", "dbname=x", "--merge", env.LogFolder()}).status,
            dump::kExitUsage);

  // No server there: a clear message, without the password.
  const DumpRun run = RunDumpCommand(
      {"--postgres", "host=" + env.dir().Join("no-server") + " password=s3cret connect_timeout=2",
       env.LogFolder()});
  EXPECT_EQ(run.status, dump::kExitUsage);
  EXPECT_NE(run.err.find("PostgreSQL: "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
  if (!dump::PostgresAvailable()) {
    EXPECT_NE(run.err.find("built without PostgreSQL"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace etabul::testing
