#include "files/write_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files/file_format.h"
#include "files/file_naming.h"
#include "files/files_fixture.h"

namespace etabul::testing {
namespace {

namespace fs = std::filesystem;

class WriteQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fake.WeeklyFolder());
    context = ZeroContext();
  }

  // A statistics job on the fake log folder.
  void Fill(TestJob* job, int errors = 0, int weekly = 0, uint32_t cap = kDefaultCap) {
    std::memcpy(static_cast<void*>(&job->m_context), &context, sizeof context);
    job->m_szFolder = weekly ? fake.WeeklyFolder() : fake.LogFolder();
    job->m_kind = SlotKindOf(errors, weekly);
    job->m_dwMaxLogSize = cap;
  }

  std::string PathOf(int errors = 0, int weekly = 0) {
    std::vector<char> path(4096);
    BuildFileName(context, (weekly ? fake.WeeklyFolder() : fake.LogFolder()).c_str(), errors,
                  weekly, path.data(), path.size());
    return path.data();
  }

  // Writes one job of the given records.
  bool Write(std::initializer_list<CTabulNode*> records, int errors = 0, int weekly = 0,
             uint32_t cap = kDefaultCap) {
    TestJob job;
    Fill(&job, errors, weekly, cap);
    Add(&job, records);
    return WriteJob(&job);
  }

  // Hands one record to a background write.
  void StartWrite(CTabulNode* record) {
    TestJob* job = new TestJob();
    Fill(job);
    Add(job, {record});
    StartBackgroundWrite(job);
  }

  static const uint32_t kDefaultCap = 104857600u;
  ScopedFakeEnv fake;
  ETabulContext context;
};

TEST_F(WriteQueueTest, AJobWithoutRecordsTouchesNothing) {
  WriteFileBytes(JoinPath(fake.LogFolder(), "other"), std::vector<unsigned char>(10, 1));
  TestJob job;
  Fill(&job, 0, 0, 0);
  EXPECT_TRUE(WriteJob(&job));
  EXPECT_TRUE(WriteJob(nullptr));
  EXPECT_EQ(fake.env().opens(), 0u);
  EXPECT_FALSE(PathExists(PathOf()));
}

TEST_F(WriteQueueTest, FolderCap) {
  struct Case {
    const char* what;
    bool other;         // another file in the folder
    uint64_t inFolder;  // its bytes
    uint64_t inWeekly;  // bytes of a file in the weekly subfolder (none when 0)
    uint32_t cap;
    int weekly;
    bool written;
  } cases[] = {
      {"equal to the cap", true, 1000, 0, 1000, 0, true},
      {"one byte over", true, 1001, 0, 1000, 0, false},
      {"cap 0, nothing in the folder", false, 0, 0, 0, 0, true},
      {"cap 0, an empty file", true, 0, 0, 0, 0, true},
      {"cap 0, one byte", true, 1, 0, 0, 0, false},
      {"weekly content does not count", false, 0, 5000, 1000, 0, true},
      {"weekly folder has its own total", false, 0, 1001, 1000, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder = c.weekly ? fake.WeeklyFolder() : fake.LogFolder();
    std::string other = JoinPath(folder, "other");
    std::string weeklyOther = JoinPath(fake.WeeklyFolder(), "other");
    for (const std::string& emptied : {fake.LogFolder(), fake.WeeklyFolder()}) {
      for (const std::string& name : ListFiles(emptied)) fs::remove(JoinPath(emptied, name));
    }
    if (c.other) WriteFileBytes(other, std::vector<unsigned char>(c.inFolder, 7));
    if (c.inWeekly > 0) WriteFileBytes(weeklyOther, std::vector<unsigned char>(c.inWeekly, 7));
    EXPECT_EQ(Write({Record21()}, 0, c.weekly, c.cap), c.written);
    EXPECT_EQ(PathExists(PathOf(0, c.weekly)), c.written);
  }
}

TEST_F(WriteQueueTest, AnUnknownFolderOrAMissingOneFailsCleanly) {
  TestJob job;
  Fill(&job);
  Add(&job, {Record21()});
  job.m_szFolder.clear();
  EXPECT_FALSE(WriteJob(&job));
  job.m_szFolder = JoinPath(fake.LogFolder(), "missing");
  EXPECT_FALSE(WriteJob(&job));
  EXPECT_EQ(ListFiles(fake.LogFolder()), std::vector<std::string>{});
  // The job keeps its records for its owner.
  EXPECT_NE(job.m_pPending, nullptr);
}

// Without a thread the batch waits (the caller's thread never writes it);
// the next synchronous write takes it along, ahead of its own batch.
TEST_F(WriteQueueTest, BackgroundWriteWithoutAThreadWaitsForTheNextWrite) {
  fake.env().FailThreads(true);
  TestJob* job = new TestJob();
  Fill(job);
  Add(job, {Record21()});
  StartBackgroundWrite(job);  // owns and deletes the job
  EXPECT_FALSE(PathExists(PathOf()));
  EXPECT_EQ(WaitingWriteCount(), 1u);
  EXPECT_TRUE(Write({Record24()}));
  EXPECT_EQ(WaitingWriteCount(), 0u);
  std::vector<unsigned char> expected = Hex(kRecord21);
  const std::vector<unsigned char> second = Hex(kRecord24);
  expected.insert(expected.end(), second.begin(), second.end());
  const std::vector<unsigned char> bytes = ReadFileBytes(PathOf());
  EXPECT_EQ(ExpectValidFile(PathOf()), 45u);
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + format::kHeaderSize, bytes.end()), expected);
  EXPECT_TRUE(WaitForBackgroundWrites(0));
}

TEST_F(WriteQueueTest, BackgroundWritesAreAwaited) {
  for (int i = 0; i < 4; ++i) {
    TestJob* job = new TestJob();
    Fill(job);
    Add(job, {Record21()});
    StartBackgroundWrite(job);
  }
  ASSERT_TRUE(WaitForBackgroundWrites(10000));
  // One writer thread takes what is queued while it writes.
  EXPECT_GE(fake.env().threadsStarted(), 1u);
  EXPECT_LE(fake.env().threadsStarted(), 4u);
  EXPECT_EQ(ExpectValidFile(PathOf()), 4u * 21);
}

// Holds the first write at its folder scan until released, so that later
// batches queue up behind it.
class HeldWrite {
 public:
  explicit HeldWrite(platform::Env* target) : m_hook(target), m_scope(&m_hook) {
    m_hook.OnNextWrite([this] {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_held = true;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_released; });
    });
  }
  ~HeldWrite() {
    Release();
    WaitForBackgroundWrites(10000);
  }
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_held; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  WriteHookEnv m_hook;
  platform::ScopedEnv m_scope;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_held = false;
  bool m_released = false;
};

// Waits until n batches wait for the writer (a safety net of 20 s, not a
// timing check).
bool WaitForWaitingWrites(uint32_t n) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (WaitingWriteCount() != n) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(WriteQueueTest, BatchesWaitingForOneFileShareOneOpening) {
  HeldWrite held(&fake.env());
  StartWrite(Record21());
  held.WaitUntilHeld();
  for (int i = 0; i < 5; ++i) StartWrite(Record24());
  ASSERT_TRUE(WaitForWaitingWrites(5));
  const uint32_t opens = fake.env().opens();
  held.Release();
  ASSERT_TRUE(WaitForBackgroundWrites(10000));
  // The held batch alone, then the five together.
  EXPECT_EQ(fake.env().opens() - opens, 2u);
  EXPECT_EQ(ExpectValidFile(PathOf()), 21u + 5 * 24);
  const std::vector<unsigned char> bytes = ReadFileBytes(PathOf());
  std::vector<unsigned char> expected = Hex(kRecord21);
  for (int i = 0; i < 5; ++i) {
    const std::vector<unsigned char> record = Hex(kRecord24);
    expected.insert(expected.end(), record.begin(), record.end());
  }
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 149, bytes.end()), expected);
}

// The queue keeps a few entries of files it wrote for their next batches
// and lets older ones go: every file of many contexts, written in turn and
// then again, holds each of its batches once.
TEST_F(WriteQueueTest, FilesOfManyContextsAreWrittenInTurnAndAgain) {
  const int kContexts = 20;
  std::vector<std::string> paths;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kContexts; ++i) {
      context.nIdNumber = 1000 + i;
      if (round == 0) paths.push_back(PathOf());
      ASSERT_TRUE(Write({Record21()})) << i;
    }
  }
  ASSERT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
  for (const std::string& path : paths) EXPECT_EQ(ExpectValidFile(path), 2 * 21u) << path;
}

// A synchronous write that waits behind another writer gets the result of
// its own batch: written, or failed and kept by its job.
TEST_F(WriteQueueTest, AWriteThatWaitsBehindAnotherGetsItsOwnResult) {
  for (const bool failIt : {false, true}) {
    SCOPED_TRACE(failIt);
    fs::remove(PathOf());
    HeldWrite held(&fake.env());
    TestJob* first = new TestJob();
    Fill(first);
    Add(first, {Record21()});
    StartBackgroundWrite(first);
    held.WaitUntilHeld();
    TestJob waiting;
    Fill(&waiting);
    Add(&waiting, {Record24()});
    bool result = !failIt;
    std::thread writer([&] { result = WriteJob(&waiting); });
    ASSERT_TRUE(WaitForWaitingWrites(1));
    // The held batch's opening comes first; the waiting batch's is the next.
    if (failIt) fake.env().FailOpen(2);
    held.Release();
    writer.join();
    EXPECT_EQ(result, !failIt);
    EXPECT_NE(waiting.m_pPending, nullptr);  // the job keeps its records either way
    ASSERT_TRUE(WaitForBackgroundWrites(10000));
    EXPECT_EQ(ExpectValidFile(PathOf()), failIt ? 21u : 21u + 24);
    fake.env().FailOpen(0);
  }
}

// Handing a batch over never writes nor waits on the caller's thread, however
// many batches wait behind a write that does not end (another process holds
// the file, say): the caller returns, and everything is written later.
TEST_F(WriteQueueTest, HandingOverNeverWaitsForTheWriter) {
  HeldWrite held(&fake.env());
  auto job = [this] {
    TestJob* j = new TestJob();
    Fill(j);
    Add(j, {Record21()});
    return j;
  };
  StartBackgroundWrite(job());
  held.WaitUntilHeld();
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  std::thread host([&] {
    for (int i = 0; i < 40; ++i) StartBackgroundWrite(job());
    std::lock_guard<std::mutex> lock(mutex);
    returned = true;
    changed.notify_all();
  });
  {
    // A safety net of 20 s, not a timing check: the calls do not wait at all.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return returned; });
    EXPECT_TRUE(returned) << "a hand-over waited for the held write";
  }
  EXPECT_EQ(WaitingWriteCount(), 40u);
  held.Release();
  host.join();
  ASSERT_TRUE(WaitForBackgroundWrites(10000));
  EXPECT_EQ(ExpectValidFile(PathOf()), 41u * 21);
}

// The batches of one group each succeed or fail on their own, in order: with
// room for one more batch under a file size limit, the first of three
// waiting batches is written and counted, the other two fail.
TEST_F(WriteQueueTest, EachBatchOfAGroupSucceedsOrFailsOnItsOwn) {
  ASSERT_TRUE(Write({Record21()}));
  HeldWrite held(&fake.env());
  StartWrite(Record21());
  held.WaitUntilHeld();
  StartWrite(Record24());
  StartWrite(Record21());
  StartWrite(Record24());
  ASSERT_TRUE(WaitForWaitingWrites(3));
  // The held batch and the first of the three fit.
  fake.env().LimitFileSize(format::kHeaderSize + 21 + 21 + 24);
  const uint32_t opens = fake.env().opens();
  held.Release();
  ASSERT_TRUE(WaitForBackgroundWrites(10000));
  EXPECT_EQ(fake.env().opens() - opens, 2u);  // the three shared one opening
  EXPECT_EQ(ExpectValidFile(PathOf()), 21u + 21 + 24);
  const std::vector<unsigned char> bytes = ReadFileBytes(PathOf());
  std::vector<unsigned char> expected;
  for (const char* record : {kRecord21, kRecord21, kRecord24}) {
    const std::vector<unsigned char> b = Hex(record);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + format::kHeaderSize,
                                       bytes.begin() + format::kHeaderSize + 66),
            expected);
}

}  // namespace
}  // namespace etabul::testing
