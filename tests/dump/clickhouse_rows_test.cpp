// What the ClickHouse loader sends, checked without a server: RowBinary rows,
// string literals, the address and its credentials, the schema on one server
// and on a cluster, and a file's generation. Loads into real servers are
// tested by the fleet tests.
#include "clickhouse_rows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "clickhouse_address.h"
#include "clickhouse_writer.h"
#include "dump_fixture.h"
#include "dump_format.h"
#include "support/env_var.h"

namespace etabul::testing {
namespace {

// Reads RowBinary back, field by field.
class RowReader {
 public:
  explicit RowReader(const std::string& data) : m_data(data) {}
  uint64_t U(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v |= uint64_t{static_cast<unsigned char>(m_data.at(m_at++))} << (8 * i);
    }
    return v;
  }
  std::string Str() {
    uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(m_data.at(m_at++));
      n |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) break;
    }
    std::string v = m_data.substr(m_at, n);
    m_at += n;
    return v;
  }
  // A Nullable(DateTime): -1 for NULL.
  int64_t Date() { return U(1) ? -1 : static_cast<int64_t>(U(4)); }
  bool AtEnd() const { return m_at == m_data.size(); }

 private:
  const std::string& m_data;
  size_t m_at = 0;
};

TEST(ClickhouseRowsTest, ALogRowHoldsEveryFieldAndAnyBytes) {
  dump::LogRecord r;
  r.offset = 149;
  r.date = 511187696;  // 2016-03-14T12:34:56
  r.id = -1;
  r.usage = 90;
  r.load = 0xFFFE;
  r.save = 3;
  r.value = 0xFFFFFFFFu;
  r.contextKey = 7;
  // Longer than 127 bytes: a two-byte length.
  const std::string text = std::string("'\t\n\\\xff\0", 6) + std::string(200, 'x');
  r.text = text;
  std::string row;
  dump::AppendClickhouseLogRow(&row, "4711_AB12_x.statistics", 0xA1B2C3D4u, "4711_AB12", r);
  RowReader in(row);
  EXPECT_EQ(in.Str(), "4711_AB12_x.statistics");
  EXPECT_EQ(in.U(4), 0xA1B2C3D4u);
  EXPECT_EQ(in.U(8), 149u);
  EXPECT_EQ(in.Str(), "4711_AB12");
  EXPECT_EQ(in.Date(), 511187696 + 946684800);  // Unix time
  EXPECT_EQ(in.U(4), 511187696u);
  EXPECT_EQ(in.U(4), 0xFFFFFFFFu);  // -1 as Int32
  EXPECT_EQ(in.U(2), 90u);
  EXPECT_EQ(in.U(2), 0xFFFEu);
  EXPECT_EQ(in.U(2), 3u);
  EXPECT_EQ(in.U(4), 0xFFFFFFFFu);
  EXPECT_EQ(in.U(2), 7u);
  // The text as every loader keeps it, and its bytes beside it.
  EXPECT_EQ(in.Str(), "'\t\n\\\xEF\xBF\xBD\xEF\xBF\xBD" + std::string(200, 'x'));
  EXPECT_EQ(in.Str(), text);
  EXPECT_TRUE(in.AtEnd());

  // A text that is valid UTF-8 has no raw bytes beside it.
  r.text = "caf\xC3\xA9";
  row.clear();
  dump::AppendClickhouseLogRow(&row, "k", 1, "m", r);
  EXPECT_EQ(row.substr(row.size() - 7), std::string("\x05"
                                                    "caf\xC3\xA9"
                                                    "\x00",
                                                    7));
}

TEST(ClickhouseRowsTest, AnErrorRowWithoutADateHasNullAndItsData) {
  dump::ErrorRecord r;
  r.offset = 300;
  r.id = 666;
  r.kind = 2;
  r.text1 = "one";
  r.text3 = "three";
  const std::string data("\0\x01\xfe\xff", 4);
  r.data = data;
  std::string row;
  dump::AppendClickhouseErrorRow(&row, "k", 5, "m", r);
  RowReader in(row);
  EXPECT_EQ(in.Str(), "k");
  EXPECT_EQ(in.U(4), 5u);
  EXPECT_EQ(in.U(8), 300u);
  EXPECT_EQ(in.Str(), "m");
  EXPECT_EQ(in.Date(), -1);
  EXPECT_EQ(in.U(4), 0u);
  EXPECT_EQ(in.U(4), 666u);
  EXPECT_EQ(in.U(1), 2u);
  EXPECT_EQ(in.Str(), "one");
  EXPECT_EQ(in.Str(), "");
  EXPECT_EQ(in.Str(), "three");
  EXPECT_EQ(in.U(8), 4u);
  EXPECT_EQ(in.Str(), data);
  EXPECT_TRUE(in.AtEnd());
}

TEST(ClickhouseRowsTest, QuotedTextsCannotLeaveTheirLiteral) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain", "'plain'"},
      {"it's", "'it\\'s'"},
      {"back\\slash", "'back\\\\slash'"},
      {"a\tb\nc", "'a\\x09b\\x0ac'"},
      {std::string("\0\xff\xc3\xa9", 4), "'\\x00\\xff\\xc3\\xa9'"},
      {"'; DROP TABLE files; --", "'\\'; DROP TABLE files; --'"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump::ClickhouseQuote(c.text), c.quoted) << c.text;
}

TEST(ClickhouseRowsTest, TheAddressKeepsTheCredentialsOutOfTheUrl) {
  const struct {
    const char* url;
    const char* base;
    const char* database;
    const char* user;
    const char* password;
    const char* extra;
  } cases[] = {
      {"http://127.0.0.1:8123/?database=usage", "http://127.0.0.1:8123/", "usage", "", "", ""},
      {"http://loader:s%40cret@db.example:8124/?database=fleet&max_threads=2",
       "http://db.example:8124/", "fleet", "loader", "s@cret", "max_threads=2"},
      {"https://host", "https://host/", "default", "", "", ""},
      {"http://[::1]:9123/?user=u&password=p", "http://[::1]:9123/", "default", "u", "p", ""},
  };
  etabul::test::ClearEnvVar("CLICKHOUSE_USER");
  etabul::test::ClearEnvVar("CLICKHOUSE_PASSWORD");
  for (const auto& c : cases) {
    dump::ClickhouseAddress a;
    std::string error;
    ASSERT_TRUE(dump::ParseClickhouseUrl(c.url, &a, &error)) << c.url << ": " << error;
    EXPECT_EQ(a.base, c.base) << c.url;
    EXPECT_EQ(a.database, c.database) << c.url;
    EXPECT_EQ(a.user, c.user) << c.url;
    EXPECT_EQ(a.password, c.password) << c.url;
    EXPECT_EQ(a.extra, c.extra) << c.url;
  }
  // From the environment when the URL has none.
  etabul::test::SetEnvVar("CLICKHOUSE_USER", "env-user");
  etabul::test::SetEnvVar("CLICKHOUSE_PASSWORD", "env-secret");
  dump::ClickhouseAddress a;
  std::string error;
  ASSERT_TRUE(dump::ParseClickhouseUrl("http://h:1/", &a, &error));
  EXPECT_EQ(a.user, "env-user");
  EXPECT_EQ(a.password, "env-secret");
  EXPECT_EQ(dump::WithHostPort(a, "10.0.0.2", "8123").base, "http://10.0.0.2:8123/");
  etabul::test::ClearEnvVar("CLICKHOUSE_USER");
  etabul::test::ClearEnvVar("CLICKHOUSE_PASSWORD");

  // Refused, and the message does not repeat the password.
  for (const char* bad : {"ftp://u:topsecret@h/", "http://u:topsecret@h:port/",
                          "http://u:topsecret@h:1/?database=x;DROP", "http://u:topsecret@:1/",
                          "http://u:topsecret@h:1/?database=1st"}) {
    error.clear();
    EXPECT_FALSE(dump::ParseClickhouseUrl(bad, &a, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
    EXPECT_EQ(error.find("topsecret"), std::string::npos) << error;
  }
}

TEST(ClickhouseRowsTest, AClusterHasLocalTablesAndDistributedOnes) {
  const auto one = dump::ClickhouseSchema("");
  const auto cluster = dump::ClickhouseSchema("fleet's");
  auto joined = [](const std::vector<std::string>& s) {
    std::string all;
    for (const auto& statement : s) all += statement + ";\n";
    return all;
  };
  const std::string a = joined(one), b = joined(cluster);
  EXPECT_EQ(a.find("Distributed"), std::string::npos);
  EXPECT_EQ(a.find("_local"), std::string::npos);
  for (const char* table : {"files", "log_records", "error_records"}) {
    EXPECT_NE(a.find(std::string("CREATE TABLE IF NOT EXISTS ") + table + " ("), std::string::npos)
        << table;
    EXPECT_NE(b.find(std::string("CREATE TABLE IF NOT EXISTS ") + table + "_local ("),
              std::string::npos)
        << table;
    EXPECT_NE(b.find(std::string("CREATE TABLE IF NOT EXISTS ") + table + " AS " + table +
                     "_local ENGINE = Distributed('fleet\\'s', currentDatabase(), " + table +
                     "_local, cityHash64(machine))"),
              std::string::npos)
        << table;
  }
  for (const char* view : {"sessions_per_day", "counter_totals", "errors_per_version"}) {
    EXPECT_NE(a.find(std::string("CREATE VIEW IF NOT EXISTS ") + view), std::string::npos);
    EXPECT_NE(b.find(std::string("CREATE VIEW IF NOT EXISTS ") + view), std::string::npos);
  }
  EXPECT_EQ(dump::ClickhouseTable("files", true, true), "files_local");
  EXPECT_EQ(dump::ClickhouseTable("files", false, true), "files");
  EXPECT_EQ(dump::ClickhouseTable("files", true, false), "files");
}

class ClickhouseGenerationTest : public ::testing::Test {
 protected:
  void Session(int events) {
    ETabul session;
    ASSERT_TRUE(session.Start(DumpContext()));
    for (int i = 0; i < events; ++i) session.Log(7, ("event " + std::to_string(i)).c_str());
    ASSERT_TRUE(session.Stop());
  }
  dump::LogFile Read(const std::string& path) {
    dump::LogFile file;
    std::string error;
    EXPECT_TRUE(dump::ReadLogFile(path, &file, &error)) << error;
    return file;
  }
  ScopedFakeEnv env;
};

TEST_F(ClickhouseGenerationTest, AGrownFileKeepsItAndARestartedOneGetsAnother) {
  env.env().SetLocalTime(MakeDate(2016, 3, 14, 12, 34, 56));
  Session(2);
  const std::string stats = OnlyFile(env.LogFolder(), ".log");
  const dump::LogFile first = Read(stats);
  EXPECT_EQ(dump::MachineOf(first), "4711_AB12");
  const uint32_t generation = dump::ClickhouseGeneration(first);
  EXPECT_NE(generation, 0u);

  // A copy elsewhere, and the file after it grew: the same generation.
  const std::string copy = env.dir().Join(std::string(dump::BaseName(stats)));
  WriteFileBytes(copy, ReadFileBytes(stats));
  EXPECT_EQ(dump::ClickhouseGeneration(Read(copy)), generation);
  Session(3);
  EXPECT_EQ(dump::ClickhouseGeneration(Read(stats)), generation);

  // Started afresh (a header the library cannot use): another one.
  std::vector<unsigned char> bytes = ReadFileBytes(stats);
  bytes[0] = 4;
  WriteFileBytes(stats, bytes);
  env.env().SetLocalTime(MakeDate(2017, 1, 2, 8, 0, 0));
  Session(1);
  EXPECT_NE(dump::ClickhouseGeneration(Read(stats)), generation);

  // A file whose header is not of the format: none.
  const std::string foreign = env.dir().Join("foreign.log");
  WriteFileBytes(foreign, std::vector<unsigned char>(200, 9));
  EXPECT_EQ(dump::ClickhouseGeneration(Read(foreign)), 0u);
  EXPECT_EQ(dump::MachineOf(Read(foreign)), "path:" + foreign);
}

// The command refuses what a ClickHouse load cannot do, before it connects,
// and never repeats a password it was given.
TEST(ClickhouseCommandTest, UsageErrorsAndBadAddressesAreRefused) {
  const struct {
    std::vector<std::string> args;
    const char* message;
    bool address;  // read by the loader, which a build without libcurl lacks
  } cases[] = {
      {{"--clickhouse-cluster", "fleet", "x"}, "go with --clickhouse", false},
      {{"--clickhouse-shards", "http://a/", "x"}, "go with --clickhouse", false},
      {{"--clickhouse", "http://h/", "--since", "2016-01-01", "x"}, "loads whole files", false},
      {{"--clickhouse", "http://h/", "--follow", "x"}, "--follow goes with", false},
      {{"--clickhouse", "ftp://u:topsecret@h/", "x"}, "not an http", true},
      {{"--clickhouse", "http://u:topsecret@h:1/?database=a-b", "x"}, "database name", true},
  };
  for (const auto& c : cases) {
    const DumpRun run = RunDumpCommand(c.args);
    EXPECT_EQ(run.status, 2) << c.args[0] << " " << c.args[1];
    const char* message =
        c.address && !dump::ClickhouseAvailable() ? "built without ClickHouse" : c.message;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("topsecret"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("topsecret"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace etabul::testing
