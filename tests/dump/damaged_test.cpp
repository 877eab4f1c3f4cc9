// Damaged files, made by editing the bytes of good ones: each is reported
// with exit status 1 and the offset of the fault, in every output mode, and
// nothing crashes. Also the usage errors (exit status 2).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dump_fixture.h"
#include "support/file_bytes.h"
#include "writers.h"

namespace etabul::testing {
namespace {

// The text length of the last record (the session end, with no text) is
// the statistics file's last byte; replace it by other bytes.
void ReplaceLastByte(Bytes& b, const Bytes& with) {
  b.pop_back();
  b.insert(b.end(), with.begin(), with.end());
  FixHeader(&b);
}

// Good files, written by the library: statistics (start, one event, end)
// and errors (one record with empty texts and no data).
class DamagedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.env().SetTicks(0);
    env.env().SetLocalTime(MakeDate(2016, 3, 14, 12, 34, 56));
    ETabul session;
    session.Start(DumpContext());
    session.Log(7, "abc");
    session.Assert(false, 3, nullptr);
    ASSERT_TRUE(session.Stop());
    stats = ReadFileBytes(OnlyFile(env.LogFolder(), ".log"));
    errors = ReadFileBytes(OnlyFile(env.LogFolder(), ".error"));
    ASSERT_EQ(stats.size(), 149u + 21 + 24 + 21);
    ASSERT_EQ(stats.back(), 0x00);
    ASSERT_EQ(errors.size(), 149u + 14);
  }

  // Writes bytes to a file of their own and returns its path.
  std::string Write(const Bytes& bytes, const std::string& name) {
    const std::string path = env.dir().Join(name);
    WriteFileBytes(path, bytes);
    return path;
  }

  ScopedFakeEnv env;
  Bytes stats, errors;
};

struct DamageCase {
  const char* name;
  bool errorsFile;
  std::function<void(Bytes&)> edit;
  // Where the fault is, from the good file's size.
  std::function<size_t(size_t)> offset;
  const char* message;
};

TEST_F(DamagedFileTest, EachDamageIsReportedWithItsOffset) {
  const std::vector<DamageCase> cases = {
      {"flipped bit", false, [](Bytes& b) { b[160] ^= 0x10; }, [](size_t) { return 5; },
       "CRC-32 mismatch"},
      {"flipped bit in the header", true, [](Bytes& b) { b[50] ^= 0x01; }, [](size_t) { return 5; },
       "CRC-32 mismatch"},
      {"truncated header", false, [](Bytes& b) { b.resize(100); }, [](size_t) { return 100; },
       "truncated header"},
      {"truncated record", false,
       [](Bytes& b) {
         b.resize(b.size() - 5);
         FixHeader(&b);
       },
       [](size_t size) { return size - 21; }, "log record 3 (from byte 194): log record needs 20"},
      {"record bytes past the end", false, [](Bytes& b) { PutU32(&b, 1, U32At(b, 1) + 10); },
       [](size_t size) { return size; }, "the header counts 76 record bytes"},
      {"LEB128 running off the end", false, [](Bytes& b) { ReplaceLastByte(b, {0x80}); },
       [](size_t size) { return size; }, "runs past the end"},
      {"overlong LEB128", false,
       [](Bytes& b) {
         ReplaceLastByte(b, {0x80, 0x00});
       },
       [](size_t size) { return size - 1; }, "overlong LEB128"},
      {"LEB128 longer than 5 bytes", false,
       [](Bytes& b) {
         ReplaceLastByte(b, {0x81, 0x80, 0x80, 0x80, 0x80, 0x00});
       },
       [](size_t size) { return size - 1; }, "longer than 5 bytes"},
      {"LEB128 over 32 bits", false,
       [](Bytes& b) {
         ReplaceLastByte(b, {0x80, 0x80, 0x80, 0x80, 0x10});
       },
       [](size_t size) { return size - 1; }, "over 32 bits"},
      {"text length past the end", false, [](Bytes& b) { ReplaceLastByte(b, {0x05}); },
       [](size_t size) { return size; }, "text of 5 bytes runs past the end"},
      {"data size past the end", true,
       [](Bytes& b) {
         PutU32(&b, b.size() - 4, 1000);
         FixHeader(&b);
       },
       [](size_t size) { return size; }, "data of 1000 bytes runs past the end"},
      {"data size cut short", true,
       [](Bytes& b) {
         b.resize(b.size() - 2);
         FixHeader(&b);
       },
       [](size_t size) { return size - 4; }, "data length needs 4 bytes, only 2 left"},
      {"unknown version", false, [](Bytes& b) { b[0] = 4; }, [](size_t) { return 0; },
       "unknown format version 4"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.errorsFile ? errors : stats;
    const size_t goodSize = bytes.size();
    c.edit(bytes);
    const std::string path = Write(bytes, c.errorsFile ? "damaged.error" : "damaged.log");

    dump::LogFile file;
    std::string error;
    ASSERT_TRUE(dump::ReadLogFile(path, &file, &error)) << error;
    ASSERT_FALSE(file.Verified());
    const dump::Problem& problem = file.problems.back();
    EXPECT_EQ(problem.offset, c.offset(goodSize)) << problem.message;
    EXPECT_NE(problem.message.find(c.message), std::string::npos) << problem.message;

    const std::string where = "at byte " + std::to_string(problem.offset) + ": ";
    for (const char* mode : {"--verify", "--summary", ""}) {
      std::vector<std::string> args;
      if (*mode) args.push_back(mode);
      args.push_back(path);
      const DumpRun run = RunDumpCommand(args);
      EXPECT_EQ(run.status, 1) << mode;
      EXPECT_NE(run.out.find(where), std::string::npos) << mode << "\n" << run.out;
    }
    const DumpRun json = RunDumpCommand({"--json", path});
    EXPECT_EQ(json.status, 1);
    EXPECT_NE(json.err.find(where), std::string::npos) << json.err;
    EXPECT_NE(json.out.find("\"offset\":" + std::to_string(problem.offset) + ",\"message\""),
              std::string::npos)
        << json.out;
    std::istringstream lines(json.out);
    std::string line;
    while (std::getline(lines, line)) EXPECT_TRUE(JsonChecker(line).Check()) << line;
  }
}

TEST_F(DamagedFileTest, RecordsBeforeTheFaultAreStillShown) {
  Bytes bytes = stats;
  ReplaceLastByte(bytes, {0x80});  // the last record is broken, not the first two
  const DumpRun run = RunDumpCommand({Write(bytes, "cut.log")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("(session start)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("abc"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("(session end)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1 file, 2 records: 1 damaged"), std::string::npos) << run.out;
}

TEST_F(DamagedFileTest, StrayBytesAreMentionedButAreNoDamage) {
  Bytes bytes = stats;
  bytes.insert(bytes.end(), {0xAA, 0xBB, 0xCC});
  const std::string path = Write(bytes, "stray.log");
  DumpRun run = RunDumpCommand({path});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("3 stray bytes after the records"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("3 records, verified"), std::string::npos) << run.out;
  run = RunDumpCommand({"--json", path});
  EXPECT_NE(run.out.find("\"stray_bytes\":3"), std::string::npos) << run.out;
}

// Every cut of a good file, and every byte of it set to 0xFF or 0x80 with a
// consistent header: a defined verdict, never a crash or a read out of bounds
// (the sanitizer build checks the latter).
TEST_F(DamagedFileTest, EveryCutAndEveryByteGivesADefinedResult) {
  for (const Bytes* good : {&stats, &errors}) {
    for (size_t size = 0; size < good->size(); ++size) {
      dump::LoadedLogFile file;
      file.Parse("cut", Bytes(good->begin(), good->begin() + size), size);
      // An empty file is no damage: the next write starts it afresh.
      EXPECT_EQ(file.Verified(), size == 0) << size;
      EXPECT_EQ(file.empty, size == 0) << size;
    }
    for (size_t at = 149; at < good->size(); ++at) {
      for (unsigned char value : {0xFF, 0x80}) {
        Bytes bytes = *good;
        SetByte(&bytes, at, value);
        FixHeader(&bytes);
        dump::LoadedLogFile file;
        file.Parse("edited", bytes, bytes.size());
        std::ostringstream sink;
        dump::WriteLoadedFile(*dump::MakeTextWriter(sink), file);
        dump::WriteLoadedFile(*dump::MakeJsonWriter(sink), file);
        for (const dump::Problem& p : file.problems) EXPECT_LE(p.offset, bytes.size());
      }
    }
  }
}

TEST_F(DamagedFileTest, UsageErrorsAndUnreadablePathsGiveStatus2) {
  const std::string good = Write(stats, "good.log");
  const std::string missing = env.dir().Join("missing.log");
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus", good}, "unknown option --bogus"},
      {{"--sqlite"}, "--sqlite needs a value"},
      {{"--json", "--summary", good}, "exclude each other"},
      {{"--since", "yesterday-ish", good}, "not a date"},
      {{"--until", "2016-02-30", good}, "not a date"},
      {{"--id", "7,x", good}, "--id takes whole numbers"},
      {{"--kind", "logs", good}, "--kind takes statistics, errors or snapshot"},
      {{"--by", "week", good}, "--by takes id, version, day or identity"},
      {{"--merge", "--verify", good}, "--merge goes with"},
      {{"--sqlite", "x.db", "--grep", "a", good}, "--sqlite loads whole files"},
      {{"-f", "--summary", good}, "--follow goes with"},
      {{missing}, "cannot read " + missing + ": No such file or directory"},
      {{good, missing}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    const DumpRun run = RunDumpCommand(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  const DumpRun help = RunDumpCommand({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
  EXPECT_EQ(RunDumpCommand({good}).status, 0);
}

TEST_F(DamagedFileTest, AFailedRunNeverEndsOnAllVerified) {
  const std::string good = Write(stats, "good.log");
  const std::string missing = env.dir().Join("missing.log");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{missing},
                                             {"--summary", missing},
                                             {"--sessions", missing},
                                             {good, missing},
                                             {"--summary", good, missing}}) {
    const DumpRun run = RunDumpCommand(args);
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_EQ(run.out.find("all verified"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("NOT all read"), std::string::npos) << run.out;
  }
  EXPECT_NE(RunDumpCommand({good}).out.find(": all verified"), std::string::npos);
}

}  // namespace
}  // namespace etabul::testing
