// What the write path promises the host: its event calls never wait for the
// disk or for another process, and Flush and Stop report every record that
// was lost since the previous Flush (or the Start).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "files/coding.h"
#include "files/file_format.h"
#include "files/memory_bound.h"
#include "files/write_queue.h"
#include "session/session_fixture.h"

namespace etabul::testing {
namespace {

class WritePathTest : public SessionTest {};

// Holds every log-file opening of the writer threads until released, as
// another process holding the files would; an opening on the host's own
// thread is noted and let through.
class HeldOpens : public platform::EnvWrapper {
 public:
  explicit HeldOpens(platform::Env* target, std::thread::id host)
      : EnvWrapper(target), m_host(host) {}
  platform::OpenResult OpenLogFile(const std::string& path,
                                   std::unique_ptr<platform::LogFile>* file) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (std::this_thread::get_id() == m_host) {
      ++m_hostOpens;
    } else {
      // At most 20 s, so that a write path that waits for it cannot hang
      // the test.
      m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_released; });
    }
    lock.unlock();
    return EnvWrapper::OpenLogFile(path, file);
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  uint32_t hostOpens() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hostOpens;
  }

 private:
  std::thread::id m_host;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_released = false;
  uint32_t m_hostOpens = 0;
};

// 2,000 events behind a write that cannot get at its file: the host's
// thread opens no file (it used to write the 17th waiting batch itself and
// wait for the lock), and everything reaches the file afterwards.
TEST_F(WritePathTest, EventCallsNeverOpenAFileOnTheHostsThread) {
  HeldOpens held(&env(), std::this_thread::get_id());
  platform::ScopedEnv scope(&held);
  TestSession session;
  session.Start(FullContext());
  for (int i = 0; i < 2000; ++i) {
    session.Log(i, "waiting behind a held write");
    session.IncCounter(100000 + i % 3);
  }
  EXPECT_EQ(held.hostOpens(), 0u);
  held.Release();
  EXPECT_TRUE(session.Stop());
  std::vector<int32_t> logged;
  for (const expect::Bytes& r : LogRecords(ReadFileBytes(StatsPath(FullContext())))) {
    const int32_t id = static_cast<int32_t>(DecodeFixed32(r.data() + format::kLogIdOffset));
    if (id >= 0 && id < 2000) logged.push_back(id);
  }
  std::vector<int32_t> expected(2000);
  for (int i = 0; i < 2000; ++i) expected[i] = i;
  EXPECT_EQ(logged, expected);
}

// Past the process's memory bound the newest batches are dropped: the next
// Flush says so, the one after it is true again.
TEST_F(WritePathTest, RecordsDroppedPastTheMemoryBoundMakeFlushFail) {
  HeldOpens held(&env(), std::this_thread::get_id());
  platform::ScopedEnv scope(&held);
  TestSession session;
  session.Start(FullContext());
  const std::string text(10000, 't');
  // 50 records of about 10 KB a batch: some 17 batches fill the bound.
  const int events = static_cast<int>(2 * kMaxHeldBytes / text.size());
  for (int i = 0; i < events; ++i) session.Log(i, text.c_str());
  EXPECT_LE(HeldBytes(), kMaxHeldBytes);
  EXPECT_EQ(held.hostOpens(), 0u);
  held.Release();
  EXPECT_FALSE(session.Flush());
  session.Log(1, "after");
  EXPECT_TRUE(session.Flush());
  EXPECT_TRUE(session.Stop());
}

// A background batch refused by the folder cap is dropped: the next Flush
// returns false although its own write succeeds, and then the count starts
// again.
TEST_F(WritePathTest, FlushReportsRecordsDroppedByABackgroundWrite) {
  env().RunThreadsInline(true);
  env().SetMaxLogSize(1000);
  TestSession session;
  session.Start(FullContext());
  const std::string filler = JoinPath(fake().LogFolder(), "filler.bin");
  WriteFileBytes(filler, std::vector<unsigned char>(2000, 0));
  for (int i = 0; i < 49; ++i) session.Log(i);  // the 50th record: refused, dropped
  std::filesystem::remove(filler);
  session.Log(50);
  EXPECT_FALSE(session.Flush());
  // Its own record is written.
  EXPECT_EQ(LogRecords(ReadFileBytes(StatsPath(FullContext()))).size(), 1u);
  session.Log(51);
  EXPECT_TRUE(session.Flush());
}

// Stop writes its end record itself: when it is the 50th pending record and
// the write fails, Stop says so (it used to go to a background write that
// failed unseen).
TEST_F(WritePathTest, StopReportsTheFailedWriteOfItsEndRecord) {
  env().RunThreadsInline(true);
  TestSession session;
  session.Start(FullContext());
  for (int i = 0; i < 48; ++i) session.Log(i);  // 49 with the start record
  env().FailOpen(1, true);
  EXPECT_FALSE(session.Stop());
}

// Stop waits for its slots' background writes still under way, so a host
// that returns from main right after Stop loses nothing.
TEST_F(WritePathTest, StopWaitsForItsBackgroundWrites) {
  HeldOpens held(&env(), std::thread::id());
  platform::ScopedEnv scope(&held);
  TestSession session;
  session.Start(FullContext());
  for (int i = 0; i < 49; ++i) session.Log(i);  // the 50th record: a background write
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.Release();
  });
  session.ForceDisableLogging();  // no end record, no flush: only the wait
  EXPECT_TRUE(session.Stop());
  // The batch was written before Stop returned.
  EXPECT_EQ(WaitingWriteCount(), 0u);
  EXPECT_EQ(LogRecords(ReadFileBytes(StatsPath(FullContext()))).size(), 50u);
  release.join();
}

// Holds every write of a log file that a writer thread opened at a gate
// until released (at the latest after 10 s, so that a write path that waits
// for it cannot hang the test).
class GatedWrites : public platform::EnvWrapper {
 public:
  explicit GatedWrites(platform::Env* target, std::thread::id host)
      : EnvWrapper(target), m_host(host) {}
  platform::OpenResult OpenLogFile(const std::string& path,
                                   std::unique_ptr<platform::LogFile>* file) override {
    const platform::OpenResult result = EnvWrapper::OpenLogFile(path, file);
    if (*file && std::this_thread::get_id() != m_host) {
      file->reset(new GatedFile(this, std::move(*file)));
    }
    return result;
  }
  // Waits, up to 10 s, until a write reached the gate.
  bool WaitForWriter() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_nAtGate > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = true;
    m_changed.notify_all();
  }
  bool opened() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bOpen;
  }

 private:
  class GatedFile : public platform::LogFile {
   public:
    GatedFile(GatedWrites* gate, std::unique_ptr<platform::LogFile> file)
        : m_gate(gate), m_file(std::move(file)) {}
    bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override {
      return m_file->ReadAt(offset, buffer, n, got);
    }
    bool WriteAt(uint64_t offset, const void* data, size_t n) override {
      m_gate->Pass();
      return m_file->WriteAt(offset, data, n);
    }
    bool Flush() override { return m_file->Flush(); }

   private:
    GatedWrites* m_gate;
    std::unique_ptr<platform::LogFile> m_file;
  };

  void Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_nAtGate;
    m_changed.notify_all();
    if (!m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_bOpen; })) {
      m_bOpen = true;  // the watchdog opened it
    }
  }

  std::thread::id m_host;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_bOpen = false;
  uint32_t m_nAtGate = 0;
};

// A background write that does not end keeps Stop no longer than its
// deadline: Stop gives the batch being written up, counts it lost and
// reports false; the writer finishes with the batch after the slots are
// gone.
TEST_F(WritePathTest, StopGivesUpAWriteUnderWayAtItsDeadline) {
  GatedWrites gate(&env(), std::this_thread::get_id());
  platform::ScopedEnv scope(&gate);
  TestSession session;
  session.Start(FullContext());
  for (int i = 0; i < 49; ++i) session.Log(i);  // the 50th record: a background write
  ASSERT_TRUE(gate.WaitForWriter());
  for (int i = 49; i < 60; ++i) session.Log(i);
  EXPECT_FALSE(session.Stop());
  EXPECT_FALSE(gate.opened()) << "Stop waited for the write at the gate";
  gate.Release();
  EXPECT_TRUE(WaitForBackgroundWrites(10000));
  EXPECT_EQ(WaitingWriteCount(), 0u);
}

}  // namespace
}  // namespace etabul::testing
