// fork() in a host whose writer threads are at work: the child can log
// through the session it inherited and through a new one, its records
// reach the files, and the parent's records are written once (by the
// parent). A child that deadlocks is ended by an alarm and fails the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "files/coding.h"
#include "files/file_format.h"
#include "files/write_queue.h"
#include "platform/posix/text_conversion.h"
#include "support/test_env.h"

namespace etabul::testing {
namespace {

// The platform's own Env on a scratch folder: a test Env's locks are not
// the library's, and a child could hang on one that a parent thread held.
class ForkTest : public ::testing::Test {
 protected:
  ForkTest() {
    setenv("XDG_DATA_HOME", m_dir.path().c_str(), 1);
    setenv("XDG_CONFIG_DIRS", m_dir.Join("config").c_str(), 1);
  }
  std::string LogFolder() const { return JoinPath(JoinPath(m_dir.path(), "Orlenn"), "Log"); }

 private:
  TempDir m_dir;
};

// The ids of the log records of every statistics file in a folder, counted.
std::map<int32_t, int> IdsInFolder(const std::string& folder) {
  std::map<int32_t, int> ids;
  for (const std::string& name : ListFiles(folder)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    const std::vector<unsigned char> bytes = ReadFileBytes(JoinPath(folder, name));
    if (bytes.size() < format::kHeaderSize) continue;
    const size_t end = format::kHeaderSize + DecodeFixed32(&bytes[format::kRecordCountOffset]);
    for (size_t at = format::kHeaderSize;
         at + format::kLogFixedSize < end && end <= bytes.size();) {
      ++ids[static_cast<int32_t>(DecodeFixed32(&bytes[at + format::kLogIdOffset]))];
      at += format::kLogFixedSize;
      uint32_t length = 0;
      size_t used = 0;
      if (DecodeLeb128(&bytes[at], bytes.data() + end, &length, &used) != Leb128Status::kOk) break;
      at += used + length;
    }
  }
  return ids;
}

// The sanitizers' runtimes do not survive a fork of a threaded process.
#if defined(__SANITIZE_THREAD__)
#define SKIP_FORK_TESTS_UNDER_SANITIZERS() \
  GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts threads"
#elif defined(__SANITIZE_ADDRESS__)
#define SKIP_FORK_TESTS_UNDER_SANITIZERS() \
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe: a child can hang in malloc"
#else
#define SKIP_FORK_TESTS_UNDER_SANITIZERS() static_cast<void>(0)
#endif

TEST_F(ForkTest, AChildLogsThroughAnInheritedAndANewSessionAndNothingIsWrittenTwice) {
  SKIP_FORK_TESTS_UNDER_SANITIZERS();
  ETabul session;
  session.Start(FullContext());
  // Writers at work in the parent the whole time: batches handed over,
  // counters merged, flushes.
  std::atomic<bool> stop{false};
  std::atomic<int32_t> next{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&] {
      while (!stop.load()) {
        const int32_t id = next.fetch_add(1);
        if (id >= 90000) break;
        session.Log(id, "parent");
        session.IncCounter(95000 + id % 7);
        if (id % 500 == 0) session.Flush();
      }
    });
  }
  const int kChildren = 20;
  int failed = 0;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(20);  // a deadlocked child ends here
      for (int i = 0; i < 60; ++i) session.Log(100000 + c * 100 + i, "child");
      bool ok = session.Flush();
      ETabulContext other = FullContext();
      std::snprintf(other.szIdCode, sizeof other.szIdCode, "CHILD%d", c);
      ETabul fresh;
      fresh.Start(other);
      for (int i = 0; i < 60; ++i) fresh.Log(200000 + i, "new session");
      ok = fresh.Stop() && ok;
      _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  stop = true;
  for (std::thread& t : loggers) t.join();
  EXPECT_TRUE(session.Stop());
  EXPECT_EQ(failed, 0) << "children that hung, died or failed to write";

  ASSERT_TRUE(WaitForBackgroundWrites(10000));
  const std::map<int32_t, int> ids = IdsInFolder(LogFolder());
  int parents = 0, twice = 0, childRecords = 0, freshRecords = 0;
  for (const auto& [id, count] : ids) {
    if (id >= 0 && id < 90000) {
      ++parents;
      if (count != 1) ++twice;
    } else if (id >= 100000 && id < 200000) {
      childRecords += count;
    } else if (id >= 200000) {
      freshRecords += count;
    }
  }
  EXPECT_EQ(parents, next.load() > 90000 ? 90000 : next.load());
  EXPECT_EQ(twice, 0) << "parent records written more than once";
  EXPECT_EQ(childRecords, kChildren * 60);
  EXPECT_EQ(freshRecords, kChildren * 60);
}

// Waits for forked children within one bound and kills those still there:
// a child that hangs fails the test instead of hanging it.
void AwaitChildren(const std::vector<pid_t>& children, int* hung, int* failed) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pid_t pid : children) {
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended == 0) {
      ++*hung;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++*failed;
    }
  }
}

// An object with nothing but the library's reference count.
class Counted : public ETabulUnknown {};

// Children forked while other threads take and leave one of the library's
// locks in a loop: each child goes through the same path once and exits.
// The parent waits for them all within a bound and kills those still
// there, so a child that inherited the lock held fails the test instead of
// hanging it.
TEST_F(ForkTest, AChildUsesEveryPathWhoseLockAnotherThreadWasHolding) {
  SKIP_FORK_TESTS_UNDER_SANITIZERS();
  ETabul session;
  session.Start(FullContext());
  ETabulSnapshotThread* sampler = session.AllocSnapshotThread(true);
  ASSERT_NE(sampler, nullptr);
  Counted* counted = new Counted;
  const std::string latin1 = "caf\xE9 cr\xE8me";

  struct Case {
    const char* path;
    std::function<bool()> use;  // true when the path did its work
  };
  const Case cases[] = {
      {"text conversion",
       [&] {
         return platform::ConvertToUtf8("ISO-8859-1", latin1.data(), latin1.size()) ==
                "caf\xC3\xA9 cr\xC3\xA8me";
       }},
      {"reference count",
       [&] {
         const uint32_t taken = counted->AddRef();
         return counted->Release() + 1 == taken;
       }},
      {"snapshot thread", [&] { return !sampler->MustStop(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::atomic<bool> stop{false};
    std::vector<std::thread> hammers;
    for (int t = 0; t < 2; ++t) {
      hammers.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) c.use();
      });
    }
    const int kChildren = 20;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
      const pid_t pid = fork();
      if (pid == 0) _exit(c.use() ? 0 : 1);
      ASSERT_GT(pid, 0);
      children.push_back(pid);
    }
    stop = true;
    for (std::thread& t : hammers) t.join();

    int hung = 0, failed = 0;
    AwaitChildren(children, &hung, &failed);
    EXPECT_EQ(hung, 0) << "children that hung on the inherited lock";
    EXPECT_EQ(failed, 0) << "children that died or got a wrong result";
  }
  counted->Release();
  sampler->Release();
  EXPECT_TRUE(session.Stop());
}

// A counter whose Snap holds the pass until it is let go or asked to stop.
class HeldCounter : public ETabulSnapCounter {
 public:
  HeldCounter(const ETabulSnapshotThread* thread, std::atomic<bool>* inSnap,
              std::atomic<bool>* letGo)
      : ETabulSnapCounter(thread), m_inSnap(inSnap), m_letGo(letGo) {}
  bool Snap(ETabulSnapshot*) override {
    m_inSnap->store(true);
    while (!m_letGo->load() && !MustStop()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::atomic<bool>* m_inSnap;
  std::atomic<bool>* m_letGo;
};

// A pass runs on a parent thread when the host forks: that thread is gone
// in the child, which can still stop the pass, run one of its own and give
// the object back.
TEST_F(ForkTest, AChildStopsAPassThatAThreadOfTheParentWasRunning) {
  SKIP_FORK_TESTS_UNDER_SANITIZERS();
  ETabul session;
  session.Start(FullContext());
  std::atomic<bool> inSnap{false}, letGo{false};
  for (bool async : {true, false}) {
    SCOPED_TRACE(async ? "AsyncRun" : "SyncRun");
    ETabulSnapshotThread* sampler = session.AllocSnapshotThread(true);
    ASSERT_NE(sampler, nullptr);
    HeldCounter* counter = new HeldCounter(sampler, &inSnap, &letGo);
    sampler->Add(counter);
    counter->Release();
    inSnap = false;
    letGo = false;
    std::thread runner;
    if (async) {
      sampler->AsyncRun();
    } else {
      runner = std::thread([&] { sampler->SyncRun(); });
    }
    while (!inSnap.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<pid_t> children;
    for (int i = 0; i < 5; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        letGo = true;  // this process's passes run through
        sampler->Stop();
        sampler->SyncRun();
        sampler->Release();
        _exit(session.Stop() ? 0 : 1);
      }
      ASSERT_GT(pid, 0);
      children.push_back(pid);
    }
    int hung = 0, failed = 0;
    AwaitChildren(children, &hung, &failed);
    EXPECT_EQ(hung, 0) << "children that waited for a pass of a vanished thread";
    EXPECT_EQ(failed, 0) << "children that died or failed to write";
    sampler->Stop();
    if (runner.joinable()) runner.join();
    sampler->Release();
  }
  EXPECT_TRUE(session.Stop());
}

}  // namespace
}  // namespace etabul::testing
