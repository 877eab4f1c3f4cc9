// What the PostgreSQL loader sends, checked without a server: the key of a
// file, what a load does with a file loaded before, and the rows of COPY's
// binary format. The load into a real server is tested by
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
  // A backslash (Windows' separator) is written twice, since the key
  // spells other bytes as \xNN.
  std::string escaped;
  for (const char c : renamed) escaped += c == '\\' ? std::string(2, c) : std::string(1, c);
  EXPECT_EQ(dump::LoadKey(Read(renamed)), "path:" + escaped);
}

dump::LoadedFile Loaded(bool known, uint64_t bytes, bool hasCrc, uint32_t crc,
                        bool thisRun = false) {
  dump::LoadedFile loaded;
  loaded.known = known;
  loaded.bytes = bytes;
  loaded.hasCrc = hasCrc;
  loaded.crc = crc;
  loaded.thisRun = thisRun;
  return loaded;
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
  EXPECT_EQ(dump::DecideLoad(before, Loaded(false, 0, false, 0), never), LoadStep::kNew);
  EXPECT_EQ(dump::DecideLoad(before, Loaded(true, loaded, true, crc), never), LoadStep::kUnchanged);
  // Loaded when it was damaged (no CRC kept): all again.
  EXPECT_EQ(dump::DecideLoad(before, Loaded(true, loaded, false, 0), never), LoadStep::kReplace);
  EXPECT_EQ(dump::DecideLoad(before, Loaded(true, loaded, true, crc ^ 1), never),
            LoadStep::kReplace);
  // More bytes loaded than the file has now: an older copy never replaces.
  EXPECT_EQ(dump::DecideLoad(before, Loaded(true, loaded + 21, true, crc), prefixOf),
            LoadStep::kKeep);

  Session(2);  // the same file grows
  const dump::LogFile grown = Read(stats);
  ASSERT_GT(grown.header.recordBytes, loaded);
  EXPECT_EQ(dump::DecideLoad(grown, Loaded(true, loaded, true, crc), prefixOf), LoadStep::kAppend);
  EXPECT_EQ(dump::DecideLoad(grown, Loaded(true, loaded, true, crc ^ 1), prefixOf),
            LoadStep::kReplace);
  // A copy that disagrees with one this run loaded: the first stays.
  EXPECT_EQ(dump::DecideLoad(grown, Loaded(true, loaded, true, crc ^ 1, true), prefixOf),
            LoadStep::kKeep);
  EXPECT_EQ(dump::DecideLoad(grown, Loaded(true, loaded, true, crc, true), prefixOf),
            LoadStep::kAppend);
  EXPECT_EQ(dump::DecideLoad(grown, Loaded(true, loaded, true, crc), never), LoadStep::kReplace);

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
  EXPECT_EQ(dump::DecideLoad(restarted, Loaded(true, loaded, true, crc), prefixOf),
            LoadStep::kReplace);
}

// Reads COPY's binary rows back: fields of one row as bytes, null as absent.
class BinaryRows {
 public:
  explicit BinaryRows(const std::string& data) : m_data(data) {}
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(m_data.at(m_at++));
    return v;
  }
  uint16_t U16() {
    const uint16_t v = static_cast<uint16_t>(static_cast<unsigned char>(m_data.at(m_at)) << 8 |
                                             static_cast<unsigned char>(m_data.at(m_at + 1)));
    m_at += 2;
    return v;
  }
  std::string Bytes(size_t n) {
    std::string v = m_data.substr(m_at, n);
    m_at += n;
    return v;
  }
  // One row's fields; "<null>" for a null one.
  std::vector<std::string> Row() {
    std::vector<std::string> fields(U16());
    for (std::string& f : fields) {
      const uint32_t n = U32();
      f = n == 0xFFFFFFFFu ? "<null>" : Bytes(n);
    }
    return fields;
  }
  bool AtEnd() const { return m_at == m_data.size(); }

 private:
  const std::string& m_data;
  size_t m_at = 0;
};

int64_t Int(const std::string& field) {
  uint64_t v = 0;
  for (char c : field) v = v << 8 | static_cast<unsigned char>(c);
  return field.size() == 4 ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
}

TEST(CopyFieldTest, TextsAreMadeValidForPostgreSql) {
  const struct {
    std::string in;
    std::string out;
    bool raw;
  } kCases[] = {
      {"plain", "plain", false},
      {"a\tb\nc\\d", "a\tb\nc\\d", false},
      {"caf\xC3\xA9", "caf\xC3\xA9", false},
      {std::string("zero\0byte", 9),
       "zero\xEF\xBF\xBD"
       "byte",
       true},
      {"bad \xff", "bad \xEF\xBF\xBD", true},
      {"'; DROP TABLE files; --", "'; DROP TABLE files; --", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(dump::CopyText(c.in), c.out) << c.in;
    EXPECT_EQ(dump::NeedsRawText(c.in), c.raw) << c.in;
  }
}

TEST_F(PostgresCopyTest, RowsHaveOneFieldPerColumnInBinaryForm) {
  Session(1);
  const dump::LoadedLogFile stats = Load(OnlyFile(env.LogFolder(), ".log"));
  const dump::LoadedLogFile errors = Load(OnlyFile(env.LogFolder(), ".error"));
  auto columns = [](const char* list) {
    size_t n = 1;
    for (const char* p = list; *p; ++p) n += *p == ',';
    return n;
  };
  std::string data;
  dump::AppendCopyHeader(&data);
  dump::AppendLogRow(&data, 42, stats.logs[1]);
  dump::LogRecord undated = stats.logs[1];
  undated.date = 0;
  const std::string hostile("<b>\0\xff", 5);
  undated.text = hostile;
  dump::AppendLogRow(&data, 42, undated);
  dump::AppendErrorRow(&data, 43, errors.errors[0]);
  dump::AppendCopyTrailer(&data);

  BinaryRows rows(data);
  EXPECT_EQ(rows.Bytes(11), std::string("PGCOPY\n\xff\r\n\0", 11));
  EXPECT_EQ(rows.U32(), 0u);  // flags
  EXPECT_EQ(rows.U32(), 0u);  // header extension
  std::vector<std::string> log = rows.Row();
  ASSERT_EQ(log.size(), columns(dump::kLogColumns));
  EXPECT_EQ(Int(log[0]), 42);
  EXPECT_EQ(Int(log[1]), static_cast<int64_t>(stats.logs[1].offset));
  EXPECT_EQ(Int(log[2]), int64_t{kDemoDate} * 1000000);  // 2016-03-14 12:34:56
  EXPECT_EQ(Int(log[3]), kDemoDate);
  EXPECT_EQ(Int(log[4]), 7);
  EXPECT_EQ(log[5], "0s");
  EXPECT_EQ(Int(log[12]), 29311);  // context key
  EXPECT_EQ(log[13], "event 0");
  EXPECT_EQ(log[14], "<null>");  // no raw text needed

  log = rows.Row();
  EXPECT_EQ(log[2], "<null>");  // no date
  EXPECT_EQ(log[13], "<b>\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(log[14], hostile);  // the bytes as they were

  const std::vector<std::string> error = rows.Row();
  ASSERT_EQ(error.size(), columns(dump::kErrorColumns));
  EXPECT_EQ(Int(error[0]), 43);
  EXPECT_EQ(Int(error[4]), 3);
  EXPECT_EQ(Int(error[5]), 1);
  EXPECT_EQ(error[6], "a\tb");
  EXPECT_EQ(error[7], "line\nbreak");
  EXPECT_EQ(error[8], "back\\slash");
  EXPECT_EQ(Int(error[9]), 0);
  EXPECT_EQ(error[10], "");
  EXPECT_EQ(rows.U16(), 0xFFFF);  // trailer
  EXPECT_TRUE(rows.AtEnd());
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
