// etabul-dump on files that are huge, being written, empty, unreadable or
// named to attack the terminal: a defined report each time, in bounded
// memory, and nothing a file holds reaches the terminal unescaped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dump_fixture.h"
#include "dump_format.h"
#include "platform/env.h"
#include "support/file_bytes.h"
#include "writers.h"

namespace etabul::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

void PutU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

class SafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.env().SetTicks(0);
    env.env().SetLocalTime(MakeDate(2016, 3, 14, 12, 34, 56));
    ETabul session;
    session.Start(DumpContext());
    session.Log(7, "abc");
    ASSERT_TRUE(session.Stop());
    statsPath = OnlyFile(env.LogFolder(), ".log");
    stats = ReadFileBytes(statsPath);
  }

  std::string Write(const Bytes& bytes, const std::string& name) {
    const std::string path = env.dir().Join(name);
    WriteFileBytes(path, bytes);
    return path;
  }

  ScopedFakeEnv env;
  std::string statsPath;
  Bytes stats;
};

// A 4 GiB file (sparse) whose header counts nearly all of it: the reader
// must not try to hold it, and reports the fault it finds.
TEST_F(SafetyTest, HugeFileIsReadInBoundedMemory) {
  Bytes head(stats.begin(), stats.begin() + 149);
  PutU32(head, 1, 0xFFFFFF00u);
  // The first record's text length is an overlong LEB128.
  head.resize(149 + 20, 0);
  head.push_back(0x80);
  head.push_back(0x00);
  const std::string path = Write(head, "huge.log");
  std::error_code error;
  fs::resize_file(path, 149ull + 0xFFFFFF00ull, error);
  if (error) GTEST_SKIP() << "no sparse file here: " << error.message();

  const DumpRun run = RunDumpCommand({"--verify", path});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("DAMAGED  " + path + ": at byte 169: log record 1"), std::string::npos)
      << run.out << run.err;
  const DumpRun text = RunDumpCommand({path});
  EXPECT_EQ(text.status, 1) << text.err;
  fs::remove(path);
}

// Every read a stream makes is at most one chunk (plus what one record
// needs), whatever the file's size.
TEST_F(SafetyTest, StreamsReadInChunks) {
  class Watched : public dump::ByteSource {
   public:
    explicit Watched(Bytes bytes) : m_inner(dump::MemorySource(std::move(bytes))) {}
    bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got, std::string* error) override {
      largest = std::max(largest, n);
      return m_inner->ReadAt(offset, buffer, n, got, error);
    }
    size_t largest = 0;

   private:
    std::shared_ptr<dump::ByteSource> m_inner;
  };
  // Ten thousand copies of the "abc" record after the header.
  Bytes big(stats.begin(), stats.begin() + 149);
  const Bytes record(stats.begin() + 149 + 21, stats.begin() + 149 + 21 + 24);
  for (int i = 0; i < 10000; ++i) big.insert(big.end(), record.begin(), record.end());
  auto source = std::make_shared<Watched>(big);
  dump::RecordStream stream(false, source, 149, big.size(), 4096);
  dump::Record r;
  size_t n = 0;
  while (stream.Next(&r)) {
    ASSERT_EQ(r.log.text, "abc");
    ++n;
  }
  EXPECT_EQ(n, 10000u);
  EXPECT_EQ(stream.problem(), nullptr);
  EXPECT_LE(source->largest, 4096u);
}

// A session appends while the files are read again and again: a file being
// written is never reported damaged.
TEST_F(SafetyTest, FileBeingWrittenIsReadConsistently) {
  // The writer appends one record at a time while the reader reads 600
  // times (at most 5000 appends, so that the file stays small).
  std::atomic<int> appends{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    ETabul session;
    session.Start(DumpContext());
    while (!stop.load()) {
      if (appends.load() >= 5000) {
        std::this_thread::yield();
        continue;
      }
      session.Log(7, "abc");
      session.Flush();
      ++appends;
    }
    session.Stop();
  });
  while (appends.load() < 5) std::this_thread::yield();
  int damaged = 0;
  std::string first;
  for (int reads = 0; reads < 600; ++reads) {
    dump::LogFile file;
    std::string error;
    ASSERT_TRUE(dump::ReadLogFile(statsPath, &file, &error)) << error;
    if (!file.Verified()) {
      ++damaged;
      if (first.empty()) first = file.problems.front().message;
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(damaged, 0) << first;
}

// A writer that keeps its lock: the reader waits a bounded time, then reads
// without it and says so.
TEST_F(SafetyTest, LockHeldTooLongIsWaitedForABoundedTime) {
  std::unique_ptr<platform::LogFile> held;
  ASSERT_EQ(platform::Env::Default()->OpenLogFile(statsPath, &held), platform::OpenResult::kOpened);
  dump::LoadedLogFile file;
  std::string error;
  ASSERT_TRUE(dump::ReadLogFile(statsPath, &file, &error, nullptr, 50)) << error;
  EXPECT_TRUE(file.unlocked);
  EXPECT_TRUE(file.Verified());
  std::ostringstream out;
  dump::MakeVerifyWriter(out)->Begin(file);
  EXPECT_NE(out.str().find("read without the writer's lock"), std::string::npos) << out.str();
  held.reset();
  ASSERT_TRUE(dump::ReadLogFile(statsPath, &file, &error, nullptr, 50)) << error;
  EXPECT_FALSE(file.unlocked);
}

// An empty file, or one whose first byte is 0 (a header write that failed),
// is started afresh by the library's next write: reported as such, no fault.
TEST_F(SafetyTest, EmptyFileIsReportedAsStartedAfresh) {
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"zero byte", {0}},
      {"zero header", Bytes(149, 0)},
      {"zero header and more", Bytes(400, 0)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::string path = Write(bytes, "4711_AB12_967b96442db51ceca7a1ba80d44e5867.log");
    for (const char* mode : {"--verify", "--summary", ""}) {
      std::vector<std::string> args;
      if (*mode) args.push_back(mode);
      args.push_back(path);
      const DumpRun run = RunDumpCommand(args);
      EXPECT_EQ(run.status, 0) << mode << run.out;
      EXPECT_NE(run.out.find("empty (started afresh by the next write)"), std::string::npos)
          << mode << run.out;
      EXPECT_EQ(run.out.find("DAMAGED"), std::string::npos) << mode << run.out;
    }
    const DumpRun json = RunDumpCommand({"--json", path});
    EXPECT_EQ(json.status, 0);
    EXPECT_NE(json.out.find("\"verified\":true,\"empty\":true"), std::string::npos) << json.out;
    // In a folder it counts as a log file too.
    const DumpRun folder = RunDumpCommand({"--verify", env.dir().path()});
    EXPECT_EQ(folder.status, 0) << folder.err;
    EXPECT_NE(folder.out.find("empty    " + path), std::string::npos) << folder.out;
  }
}

// Names and texts from the files never reach the terminal raw: no escape
// sequence, no carriage return that rewrites a line.
TEST_F(SafetyTest, NamesAreEscapedInEveryTextOutput) {
  Bytes damaged = stats;
  damaged[160] ^= 0x10;  // CRC mismatch
  const std::string evil = "x\x1b]0;pwned\x07\x1b[2J\rok       fine.log  (statistics, 9 records)\n";
  const std::string path = Write(damaged, evil + ".log");
  for (const char* mode : {"--verify", "--summary", "", "--merge", "--sessions"}) {
    std::vector<std::string> args;
    if (*mode) args.push_back(mode);
    args.push_back(path);
    const DumpRun run = RunDumpCommand(args);
    EXPECT_EQ(run.status, 1) << mode;
    for (const std::string* text : {&run.out, &run.err}) {
      EXPECT_EQ(text->find('\x1b'), std::string::npos) << mode << *text;
      EXPECT_EQ(text->find('\x07'), std::string::npos) << mode << *text;
      EXPECT_EQ(text->find('\r'), std::string::npos) << mode << *text;
    }
    EXPECT_NE(run.out.find("x\\x1B]0;pwned\\x07\\x1B[2J\\rok"), std::string::npos)
        << mode << run.out;
  }
  // Error messages too.
  const DumpRun missing = RunDumpCommand({env.dir().Join("gone\x1b[2J.log")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err.find('\x1b'), std::string::npos) << missing.err;
  // JSON keeps its own escapes, and a name that is not UTF-8 comes as hex too.
  const std::string latin = Write(stats, "caf\xE9.log");
  const DumpRun json = RunDumpCommand({"--json", latin, path});
  std::istringstream lines(json.out);
  std::string line;
  while (std::getline(lines, line)) EXPECT_TRUE(JsonChecker(line).Check()) << line;
  EXPECT_NE(json.out.find("\"file_hex\":\"" + dump::Hex(latin) + "\""), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\\u001B]0;pwned\\u0007"), std::string::npos) << json.out;
}

// Messages give the system's reason.
TEST_F(SafetyTest, MessagesGiveTheReason) {
  dump::LogFile file;
  std::string error;
  EXPECT_FALSE(dump::ReadLogFile(env.dir().path(), &file, &error));
  EXPECT_EQ(error, "Is a directory");

  const DumpRun below = RunDumpCommand({JoinPath(statsPath, "inner.log")});
  EXPECT_EQ(below.status, 2);
  EXPECT_NE(below.err.find(": Not a directory"), std::string::npos) << below.err;

  const std::string locked = Write(stats, "locked.log");
  fs::permissions(locked, fs::perms::none);
  if (std::ifstream(locked).good()) {
    fs::permissions(locked, fs::perms::owner_all);
    GTEST_SKIP() << "permissions do not apply to this user";
  }
  const DumpRun denied = RunDumpCommand({locked});
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(denied.status, 2);
  EXPECT_NE(denied.err.find("cannot read " + locked + ": Permission denied"), std::string::npos)
      << denied.err;
}

// Following a file: records appended while it runs are printed, and the
// file is never reported damaged while a session writes it.
TEST_F(SafetyTest, FollowPrintsAppendedRecords) {
  std::atomic<int> polls{0};
  std::thread writer;
  std::atomic<bool> written{false};
  int after = 0;  // polls since the writer finished
  dump::RunContext context;
  context.keepFollowing = [&] {
    const int n = ++polls;
    if (n == 2) {
      writer = std::thread([&] {
        ETabul session;
        session.Start(DumpContext());
        for (int i = 0; i < 200; ++i) {
          session.Log(70, ("followed " + std::to_string(i)).c_str());
          if (i % 10 == 0) session.Flush();
        }
        session.Stop();
        written = true;
      });
    }
    // A few polls after the writer is done, to read its last append.
    if (written.load()) ++after;
    return after < 3 && n < 500;
  };
  std::ostringstream out, err;
  const int status = dump::RunDump({"-f", env.LogFolder()}, out, err, context);
  if (writer.joinable()) writer.join();
  EXPECT_EQ(status, 0) << err.str();
  EXPECT_EQ(err.str().find("DAMAGED"), std::string::npos) << err.str();
  EXPECT_EQ(out.str().find("followed 0\n") == std::string::npos, false) << out.str();
  EXPECT_NE(out.str().find("followed 199\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("abc"), std::string::npos) << "records from before the start";
}

// Follows one file while it is renamed over by another of the same name
// that holds more (and other) records: the new file is read from its start.
TEST_F(SafetyTest, FollowReadsAReplacedFileFromItsStart) {
  const auto write = [this](const std::string& prefix, int n) {
    for (const std::string& name : ListFiles(env.LogFolder())) {
      std::remove(JoinPath(env.LogFolder(), name).c_str());
    }
    ETabul session;
    session.Start(DumpContext());
    for (int i = 0; i < n; ++i) session.Log(70, (prefix + std::to_string(i)).c_str());
    session.Stop();
    return ReadFileBytes(OnlyFile(env.LogFolder(), ".log"));
  };
  const Bytes first = write("old record ", 3);
  const Bytes second = write("new record ", 12);
  const std::string followedPath = env.dir().Join("followed.log");
  const std::string next = env.dir().Join("next.log");
  WriteFileBytes(followedPath, first);
  WriteFileBytes(next, second);
  int polls = 0;
  dump::RunContext context;
  context.keepFollowing = [&] {
    // Windows' rename does not replace a file: there it is removed first.
    if (++polls == 3 && std::rename(next.c_str(), followedPath.c_str()) != 0) {
      std::remove(followedPath.c_str());
      std::rename(next.c_str(), followedPath.c_str());
    }
    return polls < 8;
  };
  std::ostringstream out, err;
  const int status = dump::RunDump({"-f", followedPath}, out, err, context);
  EXPECT_EQ(status, 0) << err.str();
  EXPECT_EQ(err.str().find("DAMAGED"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("was replaced"), std::string::npos) << err.str();
  for (int i = 0; i < 12; ++i) {
    EXPECT_NE(out.str().find("new record " + std::to_string(i) + "\n"), std::string::npos)
        << out.str();
  }
  EXPECT_EQ(out.str().find("old record"), std::string::npos) << out.str();
}

TEST_F(SafetyTest, FollowShowsTheLastRecordsFirst) {
  {
    ETabul session;
    session.Start(DumpContext());
    for (int i = 0; i < 5; ++i) session.Log(70, ("record " + std::to_string(i)).c_str());
    session.Stop();
  }
  const std::string stats = OnlyFile(env.LogFolder(), ".log");
  int polls = 0;
  dump::RunContext context;
  context.keepFollowing = [&] { return ++polls < 2; };
  std::ostringstream out, err;
  EXPECT_EQ(dump::RunDump({"-f", "-n", "3", stats}, out, err, context), 0) << err.str();
  // The last three: record 3, record 4 and the session's end.
  EXPECT_EQ(out.str().find("record 2\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("record 3\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("record 4\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("session end"), std::string::npos) << out.str();
  std::ostringstream quiet;
  EXPECT_EQ(dump::RunDump({"-n", "3", stats}, quiet, quiet), dump::kExitUsage);
}

}  // namespace
}  // namespace etabul::testing
