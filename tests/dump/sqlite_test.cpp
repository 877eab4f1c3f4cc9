// Loading a fleet into SQLite: files are known by their identity, not their
// path, so copies load once; a later load adds what was appended since, or
// replaces a file whose start changed; the load prints one line.
#include <gtest/gtest.h>

#include <filesystem>

#include "dump_fixture.h"
#include "writers.h"

#if __has_include(<sqlite3.h>)
#include "sqlite_query.h"

namespace etabul::testing {
namespace {

namespace fs = std::filesystem;

class SqliteLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dump::SqliteAvailable()) GTEST_SKIP() << "built without SQLite";
    env.env().SetTicks(0);
    env.env().SetLocalTime(MakeDate(2016, 3, 14, 12, 34, 56));
    Session({"abc", "def"});
    database = env.dir().Join("fleet.db");
  }

  // One session with an event per text, and an assertion.
  void Session(const std::vector<std::string>& texts) {
    ETabul session;
    ASSERT_TRUE(session.Start(DumpContext()));
    for (const std::string& text : texts) session.Log(7, text.c_str());
    session.Assert(false, 3, "boom");
    ASSERT_TRUE(session.Stop());
  }

  DumpRun Load(const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"--sqlite", database};
    args.insert(args.end(), paths.begin(), paths.end());
    return RunDumpCommand(args);
  }

  std::string Query(const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    const std::string result = QueryRows(db, sql);
    sqlite3_close(db);
    return result;
  }

  ScopedFakeEnv env;
  std::string database;
};

TEST_F(SqliteLoadTest, LoadingPrintsOneSummaryLine) {
  const DumpRun run = Load({env.LogFolder()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "loaded 2 files into " + database +
                         ": 2 new, 0 grown, 0 replaced, 0 unchanged; 5 records added\n");
  EXPECT_EQ(Query("SELECT count(*) FROM log_records"), "4;");
  EXPECT_EQ(Query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql LIKE "
                  "'%(file_id)' ORDER BY name"),
            "error_records_file;log_records_file;");
  // Readable dates and spans come from the raw columns.
  EXPECT_EQ(Query("SELECT date, usage, load FROM log_records ORDER BY record_offset LIMIT 1"),
            "2016-03-14T12:34:56|0s|0s;");
}

TEST_F(SqliteLoadTest, SameFileUnderTwoPathsIsLoadedOnce) {
  const fs::path copy = fs::path(env.dir().Join("collected", "again"));
  fs::create_directories(copy);
  for (const auto& entry : fs::directory_iterator(env.LogFolder())) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), copy / entry.path().filename());
  }
  const DumpRun run = Load({env.LogFolder(), env.dir().Join("collected")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("2 new, 0 grown, 0 replaced, 2 unchanged; 5 records added"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Query("SELECT kind, records FROM files ORDER BY kind"), "errors|1;statistics|4;");
  EXPECT_EQ(Query("SELECT count(*) FROM log_records"), "4;");
  EXPECT_EQ(Query("SELECT count(*) FROM error_records"), "1;");
}

TEST_F(SqliteLoadTest, LaterLoadAddsOnlyWhatWasAppended) {
  ASSERT_EQ(Load({env.LogFolder()}).status, 0);
  Session({"ghi"});  // the same files grow
  const DumpRun run = Load({env.LogFolder()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("0 new, 2 grown, 0 replaced, 0 unchanged; 4 records added"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Query("SELECT text FROM log_records WHERE id = 7 ORDER BY record_offset"),
            "abc;def;ghi;");
  EXPECT_EQ(Query("SELECT count(*) FROM log_records"), "7;");
  EXPECT_EQ(Query("SELECT count(*) FROM error_records"), "2;");
  EXPECT_EQ(Query("SELECT records FROM files WHERE kind = 'statistics'"), "7;");
  // Nothing new: nothing added.
  const DumpRun again = Load({env.LogFolder()});
  EXPECT_NE(again.out.find("2 unchanged; 0 records added"), std::string::npos) << again.out;
  EXPECT_EQ(Query("SELECT count(*) FROM log_records"), "7;");
}

TEST_F(SqliteLoadTest, FileWhoseStartChangedIsReplaced) {
  ASSERT_EQ(Load({env.LogFolder()}).status, 0);
  // The same names with other content: removed and written anew.
  for (const auto& entry : fs::directory_iterator(env.LogFolder())) {
    if (entry.is_regular_file()) fs::remove(entry.path());
  }
  Session({"xyz", "uvw", "rst"});
  const DumpRun run = Load({env.LogFolder()});
  EXPECT_EQ(run.status, 0) << run.err;
  // The errors file came out byte for byte the same: it stays as it was.
  EXPECT_NE(run.out.find("0 new, 0 grown, 1 replaced, 1 unchanged; 5 records added"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Query("SELECT text FROM log_records WHERE id = 7 ORDER BY record_offset"),
            "xyz;uvw;rst;");
  EXPECT_EQ(Query("SELECT count(*) FROM files"), "2;");
}

}  // namespace
}  // namespace etabul::testing
#endif
