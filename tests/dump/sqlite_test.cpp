// Loading a fleet into SQLite: files are known by their identity, not their
// path, so copies load once; a later load adds what was appended since, or
// replaces a file whose start changed; the load prints one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "dump_fixture.h"
#include "support/file_bytes.h"
#include "writers.h"

#if __has_include(<sqlite3.h>)
#include "sqlite_query.h"

namespace etabul::testing {
namespace {

namespace fs = std::filesystem;

// Each test starts from one session already written to the log folder and a database path that
// names no file yet. That session leaves a statistics file of four records (start, abc, def, end)
// and an errors file of one. The counts expected below follow from this: a further Session with n
// texts adds n + 2 statistics records and one error record.
class SqliteLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the tests need no check of their own.
    if (!dump::SqliteAvailable()) GTEST_SKIP() << "built without SQLite";
    // The clock stands still, so sessions that make the same calls write the same bytes, and dates
    // and spans can be spelled out. FileWhoseStartChangedIsReplaced depends on this for its errors
    // file.
    env.env().SetTicks(0);
    env.env().SetLocalTime(MakeDate(2016, 3, 14, 12, 34, 56));
    Session({"abc", "def"});
    database = env.dir().Join("fleet.db");
  }

  // One session with an event per text, and an assertion.
  void Session(const std::vector<std::string>& texts) {
    ETabul session;
    // A failed ASSERT leaves only Session, not the test that called it, and it needs a function
    // that returns void.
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

  // Each query opens its own connection, so it sees only what a load has committed. sqlite3_open
  // creates a file that does not exist, so a query before the first load fails in QueryRows for
  // want of a table, not here. QueryRows finalizes its statement before it returns, which
  // sqlite3_close needs to succeed.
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
  // The whole output is compared, so an extra line fails too. The 5 records are four statistics
  // records and one error record.
  EXPECT_EQ(run.out, "loaded 2 files into " + database +
                         ": 2 new, 0 grown, 0 replaced, 0 unchanged; 5 records added\n");
  EXPECT_EQ(Query("SELECT count(*) FROM log_records"), "4;");
  // Finds the indexes whose definition ends in (file_id). Those SQLite makes by itself have a null
  // sql column, so LIKE leaves them out.
  EXPECT_EQ(Query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql LIKE "
                  "'%(file_id)' ORDER BY name"),
            "error_records_file;log_records_file;");
  // Readable dates and spans come from the raw columns.
  EXPECT_EQ(Query("SELECT date, usage, load FROM log_records ORDER BY record_offset LIMIT 1"),
            "2016-03-14T12:34:56|0s|0s;");
}

// Three sessions fall on the one fixed day: SetUp's, ghi, and the one that counts. Both increments
// use id 900 and must add up to 3 + 2 = 5 in a single row.
TEST_F(SqliteLoadTest, TheViewsOfThePostgresLoadAreThere) {
  Session({"ghi"});
  {
    ETabul session;
    ASSERT_TRUE(session.Start(DumpContext()));
    session.IncCounter(900, 3, "counted");
    session.IncCounter(900, 2, "counted");
    ASSERT_TRUE(session.Stop());
  }
  ASSERT_EQ(Load({env.LogFolder()}).status, 0);
  EXPECT_EQ(Query("SELECT day, app_version, sessions, machines FROM sessions_per_day"),
            "2016-03-14|7.2.0.1234|3|1;");
  EXPECT_EQ(Query("SELECT id, app_version, total FROM counter_totals"), "900|7.2.0.1234|5;");
}

// The copies lie one level below the second folder given, so the load has to search subfolders to
// meet them. They keep their file names, count as unchanged and add no rows.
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

// The second session appends start, ghi and end to the statistics file and one record to the
// errors file: 4 added, and the statistics total goes from 4 to 7. Loading the old records again
// would show in these counts.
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
  // The new statistics file has five records (start, three texts, end), and all of them count as
  // added. The rows of the old file must be gone, so abc and def no longer appear.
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

// With the newer files first, the shorter copies are kept out in the first load already. With the
// older first, they are loaded and then grown, so the copies are sure to be kept out only in the
// second load, when the database holds the longer files. Both orders must end alike, with 4 + 4 =
// 8 statistics records and 2 error records.
TEST_F(SqliteLoadTest, AnOlderCopyNeverReplacesTheLongerOne) {
  // collected/old holds the files as they were after the first session;
  // the log folder has them grown by a second one.
  const fs::path old = fs::path(env.dir().Join("collected", "old"));
  fs::create_directories(old);
  for (const auto& entry : fs::directory_iterator(env.LogFolder())) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), old / entry.path().filename());
  }
  Session({"ghi", "jkl"});
  for (const bool newerFirst : {true, false}) {
    // Each order starts without a database. On the first pass there is none to remove, which
    // fs::remove does not treat as an error.
    fs::remove(database);
    const std::vector<std::string> order = newerFirst
                                               ? std::vector<std::string>{env.LogFolder(), old}
                                               : std::vector<std::string>{old, env.LogFolder()};
    for (int load = 0; load < 2; ++load) {
      const DumpRun run = Load(order);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(Query("SELECT text FROM log_records WHERE id = 7 ORDER BY record_offset"),
                "abc;def;ghi;jkl;")
          << newerFirst << load << run.out;
      EXPECT_EQ(Query("SELECT count(*) FROM error_records"), "2;");
      EXPECT_EQ(Query("SELECT records FROM files WHERE kind = 'statistics'"), "8;");
      if (load == 1) {
        EXPECT_NE(run.out.find("; 0 records added"), std::string::npos) << run.out;
      }
      if (newerFirst || load == 1) {
        EXPECT_NE(run.out.find(", 2 copies kept out;"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("with fewer records"), std::string::npos) << run.err;
      }
    }
  }
}

TEST_F(SqliteLoadTest, CopiesThatDisagreeAreBothNamedAndTheLoadedOneKept) {
  const fs::path other = fs::path(env.dir().Join("collected", "other"));
  fs::create_directories(other);
  const std::string stats = OnlyFile(env.LogFolder(), ".log");
  // One byte of a record text changed, the CRC made to match: a copy that
  // verifies but holds other records.
  std::vector<unsigned char> bytes = ReadFileBytes(stats);
  const std::string copy = (other / fs::path(stats).filename()).string();
  const auto at = std::search(bytes.begin(), bytes.end(), std::begin("abc"), std::end("abc") - 1);
  ASSERT_NE(at, bytes.end());
  *at = 'x';
  // Without this the copy would count as damaged, and the test would not reach the case of two
  // valid files that disagree.
  FixHeader(&bytes);
  WriteFileBytes(copy, bytes);
  // The original is given first, so its text abc stays. The disagreement goes to the error stream
  // and leaves the status at 0.
  const DumpRun run = Load({stats, copy});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(copy + " is a copy of " + stats + " that disagrees"), std::string::npos)
      << run.err;
  EXPECT_EQ(Query("SELECT text FROM log_records WHERE id = 7 ORDER BY record_offset"), "abc;def;");
}

TEST_F(SqliteLoadTest, ABusyDatabaseIsWaitedForThenOneMessage) {
  ASSERT_EQ(Load({env.LogFolder()}).status, 0);
  // Gives the waiting load something to write, so that "2 grown" shows it ran once the lock was
  // released.
  Session({"ghi"});
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &holder), SQLITE_OK);
  // Held for a moment: the load waits and then runs.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The commit comes from a second thread because Load blocks this one until it returns.
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  const DumpRun waited = Load({env.LogFolder()});
  // The holder connection is used again below, so the thread must be done with it first.
  release.join();
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_NE(waited.out.find("2 grown"), std::string::npos) << waited.out;
  // Held throughout: one line that says why, after the bounded wait.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  Session({"mno"});
  const DumpRun busy = Load({env.LogFolder()});
  // Released only after the load has returned, so the lock outlasts its whole wait.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(busy.status, 2);
  EXPECT_EQ(std::count(busy.err.begin(), busy.err.end(), '\n'), 1) << busy.err;
  EXPECT_NE(busy.err.find("locked"), std::string::npos) << busy.err;
  EXPECT_EQ(busy.out.find("all verified"), std::string::npos) << busy.out;
}

// This name gives no identity beyond the path, so the key is built from the path. The key spells
// the bad byte as the four characters \xe9, while the path column holds U+FFFD in its place.
TEST_F(SqliteLoadTest, ANameThatIsNotUtf8IsStoredAsValidText) {
  const std::string stats = OnlyFile(env.LogFolder(), ".log");
  const std::string odd = env.dir().Join("caf\xe9.log");
  fs::copy_file(stats, odd);
  const DumpRun run = Load({odd});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Query("SELECT identity_key, path LIKE '%caf\xEF\xBF\xBD.log' FROM files"),
            "path:" + env.dir().Join("caf\\xe9.log") + "|1;");
}

}  // namespace
}  // namespace etabul::testing
#endif
