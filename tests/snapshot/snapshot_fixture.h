// Shared pieces of the snapshot tests: an Env that watches the threads the
// library starts and the sleeps it asks for, a started session on a fake
// clock and folder, a decoder of the weekly file's records, and test
// counters that log what happens to them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ETabul.h"
#include "files/coding.h"
#include "files/file_format.h"
#include "files/log_slot.h"
#include "platform/env.h"
#include "support/gate.h"
#include "support/test_env.h"

namespace etabul::testing {

// Counts the threads started through it until their routine has returned,
// so a test can wait for every background pass and write to end. Sleeps are
// recorded; with fast sleeps they only yield (for the stress tests).
class ThreadWatchEnv : public platform::EnvWrapper {
 public:
  explicit ThreadWatchEnv(platform::Env* target) : EnvWrapper(target) {}

  bool StartThread(platform::ThreadFunction fn, void* argument) override {
    Start* start = new Start{this, fn, argument};
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_running;
    }
    if (EnvWrapper::StartThread(&Trampoline, start)) {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_started;
      return true;
    }
    delete start;
    Ended();
    return false;
  }

  void SleepMs(uint32_t milliseconds) override {
    bool fast;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_sleeps.push_back(milliseconds);
      fast = m_fastSleeps;
    }
    if (fast) {
      std::this_thread::yield();
    } else {
      EnvWrapper::SleepMs(milliseconds);
    }
  }

  // Waits until every thread started through this Env has ended.
  void WaitIdle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_running == 0; });
  }
  uint32_t started() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_started;
  }
  std::vector<uint32_t> sleeps() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleeps;
  }
  void ClearSleeps() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sleeps.clear();
  }
  void SetFastSleeps(bool fast) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fastSleeps = fast;
  }

 private:
  struct Start {
    ThreadWatchEnv* env;
    platform::ThreadFunction fn;
    void* argument;
  };
  static void Trampoline(void* p) {
    Start start = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    start.fn(start.argument);
    start.env->Ended();
  }
  void Ended() {
    // Notified under the lock: once the waiter has it back, this thread no
    // longer touches the Env.
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_running;
    m_idle.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_idle;
  uint32_t m_running = 0;
  uint32_t m_started = 0;
  std::vector<uint32_t> m_sleeps;
  bool m_fastSleeps = false;
};

// What happened to the test counters, in order.
class Journal {
 public:
  void Called(const std::string& name) { Add(&m_calls, name); }
  void Destroyed(const std::string& name) { Add(&m_destroyed, name); }
  std::vector<std::string> calls() { return Get(m_calls); }
  std::vector<std::string> destroyed() { return Get(m_destroyed); }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
  }

 private:
  void Add(std::vector<std::string>* list, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    list->push_back(name);
  }
  std::vector<std::string> Get(const std::vector<std::string>& list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return list;
  }
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::vector<std::string> m_destroyed;
};

// A host's counter: logs its calls and its destruction, and runs the
// test's sampling routine (or writes nothing and goes on).
class TestCounter : public ETabulSnapCounter {
 public:
  using SnapFn = std::function<bool(TestCounter& self, ETabulSnapshot* snapshot)>;

  TestCounter(const ETabulSnapshotThread* thread, Journal* journal, std::string name,
              SnapFn snap = nullptr)
      : ETabulSnapCounter(thread), m_journal(journal), m_name(std::move(name)), m_snap(snap) {}
  ~TestCounter() override {
    if (m_journal != nullptr) m_journal->Destroyed(m_name);
  }
  TestCounter(const TestCounter&) = default;
  TestCounter& operator=(const TestCounter&) = default;

  bool Snap(ETabulSnapshot* snapshot) override {
    if (m_journal != nullptr) m_journal->Called(m_name);
    return m_snap ? m_snap(*this, snapshot) : true;
  }

  bool Stopping() const { return MustStop(); }
  // Polls MustStop until it answers true; false if it never does (a safety
  // net against a hang, not a timing check).
  bool WaitForStop() const {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!MustStop()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::yield();
    }
    return true;
  }

  Journal* m_journal;
  std::string m_name;

 private:
  SnapFn m_snap;
};

// Registers a new counter with the thread and gives back the creator's
// reference: the thread holds the only one.
inline void AddCounter(ETabulSnapshotThread* thread, Journal* journal, const std::string& name,
                       TestCounter::SnapFn snap = nullptr) {
  TestCounter* counter = new TestCounter(thread, journal, name, std::move(snap));
  thread->Add(counter);
  counter->Release();
}

// One log record as the file stores it.
struct LogRecord {
  uint32_t date;
  uint16_t usage, load, save;
  int32_t id;
  uint32_t value;
  uint16_t key;
  std::string text;
};

// The records of a log file, decoded from its bytes. A malformed file fails
// the test and gives what was decoded up to the fault.
inline std::vector<LogRecord> DecodeLogRecords(const std::vector<unsigned char>& bytes) {
  std::vector<LogRecord> records;
  if (bytes.size() < format::kHeaderSize) {
    ADD_FAILURE() << "file of " << bytes.size() << " bytes has no header";
    return records;
  }
  EXPECT_EQ(bytes[0], format::kVersion);
  const uint32_t count = DecodeFixed32(&bytes[format::kRecordCountOffset]);
  EXPECT_EQ(bytes.size(), format::kHeaderSize + static_cast<size_t>(count));
  size_t at = format::kHeaderSize;
  const size_t end = std::min(bytes.size(), at + count);
  while (at < end) {
    if (end - at <= format::kLogFixedSize) {
      ADD_FAILURE() << "truncated record at " << at;
      break;
    }
    LogRecord r;
    const unsigned char* p = &bytes[at];
    r.date = DecodeFixed32(p + format::kLogDateOffset);
    r.usage = DecodeFixed16(p + format::kLogUsageOffset);
    r.load = DecodeFixed16(p + format::kLogLoadOffset);
    r.save = DecodeFixed16(p + format::kLogSaveOffset);
    r.id = static_cast<int32_t>(DecodeFixed32(p + format::kLogIdOffset));
    r.value = DecodeFixed32(p + format::kLogValueOffset);
    r.key = DecodeFixed16(p + format::kLogContextKeyOffset);
    at += format::kLogFixedSize;
    uint32_t length = 0;
    size_t used = 0;
    if (DecodeLeb128(&bytes[at], bytes.data() + end, &length, &used) != Leb128Status::kOk) {
      ADD_FAILURE() << "bad text length at " << at;
      break;
    }
    at += used;
    if (end - at < length) {
      ADD_FAILURE() << "truncated text at " << at;
      break;
    }
    r.text.assign(reinterpret_cast<const char*>(&bytes[at]), length);
    at += length;
    records.push_back(r);
  }
  return records;
}

// 2017-02-14 is in week 7 of 2017.
inline ETabulDate SnapshotDay() { return MakeDate(2017, 2, 14, 9, 30, 0); }

inline ETabulContext SnapshotContext() {
  ETabulContext c = ZeroContext();
  c.nIdNumber = 4711;
  std::strcpy(c.szIdCode, "AB12");
  c.adwVersion[0] = 3;
  std::strcpy(c.szOrigin, "snapshots");
  return c;
}

// A started session with logging on, on a fake clock and folder, whose
// threads the test can wait for.
class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() : m_watch(&m_fake.env()), m_scope(&m_watch) {
    m_fake.env().SetTicks(1000);
    m_fake.env().SetLocalTime(SnapshotDay());
    m_context = SnapshotContext();
    m_session.Start(m_context);
  }
  ~SnapshotTest() override {
    m_watch.WaitIdle();
    m_session.Stop();
  }

  FakeEnv& env() { return m_fake.env(); }

  // The files of the weekly folder.
  std::vector<std::string> WeeklyFiles() { return ListFiles(m_fake.WeeklyFolder()); }
  // The one file of the weekly folder (a failure when there is not exactly one).
  std::string WeeklyFile() {
    std::vector<std::string> files = WeeklyFiles();
    EXPECT_EQ(files.size(), 1u);
    return files.size() == 1 ? JoinPath(m_fake.WeeklyFolder(), files[0]) : std::string();
  }
  std::vector<LogRecord> WeeklyRecords() {
    std::string path = WeeklyFile();
    if (path.empty()) return {};
    return DecodeLogRecords(ReadFileBytes(path));
  }
  // (text, value) of each record of the weekly file, every one checked to be
  // a snapshot value of this session.
  std::vector<std::pair<std::string, uint32_t>> WeeklyValues() {
    std::vector<std::pair<std::string, uint32_t>> values;
    for (const LogRecord& r : WeeklyRecords()) {
      EXPECT_EQ(r.id, -22);
      EXPECT_EQ(r.usage, 0);
      EXPECT_EQ(r.load, 0);
      EXPECT_EQ(r.save, 0);
      EXPECT_EQ(r.date, SnapshotDay().AsOffset());
      EXPECT_EQ(r.key, ContextKey(m_context));
      values.emplace_back(r.text, r.value);
    }
    return values;
  }

  ScopedFakeEnv m_fake;
  ThreadWatchEnv m_watch;
  platform::ScopedEnv m_scope;
  ETabulContext m_context;
  ETabul m_session;
  // Outlives every pass: the destructor waits for them first.
  Journal m_journal;
};

using Values = std::vector<std::pair<std::string, uint32_t>>;

}  // namespace etabul::testing
