// The write path's promises under load and under files that another process
// holds: the records of one thread reach the file in the order it logged
// them, Stop and Flush say true only when every record is on disk, Stop is
// bounded, ResetContext keeps records with the identity they were logged
// under, and the memory bound holds for snapshot values too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "files/coding.h"
#include "files/file_format.h"
#include "session/session_fixture.h"
#include "support/file_hold.h"
#include "support/watchdog.h"

namespace etabul::testing {
namespace {

using Clock = std::chrono::steady_clock;

class WritePathPromisesTest : public SessionTest {
 protected:
  WritePathPromisesTest() { env().UseRealClock(); }

  // The ids of a statistics file's log records, in file order.
  std::vector<int32_t> IdsIn(const std::string& path) {
    std::vector<int32_t> ids;
    for (const expect::Bytes& r : LogRecords(ReadFileBytes(path))) {
      ids.push_back(static_cast<int32_t>(DecodeFixed32(r.data() + format::kLogIdOffset)));
    }
    return ids;
  }

  // How many records of a thread (ids thread * kStride + n) come after a
  // later one of the same thread.
  static int OutOfOrder(const std::vector<int32_t>& ids, int thread) {
    int breaks = 0;
    int32_t last = -1;
    for (int32_t id : ids) {
      if (id < thread * kStride || id >= (thread + 1) * kStride) continue;
      if (id < last) ++breaks;
      last = std::max(last, id);
    }
    return breaks;
  }

  static constexpr int32_t kStride = 1000000;
};

// Four threads log numbered events into one session: each finds its records
// in the file in the order it logged them, all of them.
TEST_F(WritePathPromisesTest, EachThreadsRecordsKeepTheirOrderAcrossBatches) {
  TestSession session;
  session.Start(FullContext());
  const int kThreads = 4;
  const int kEvents = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&session, t] {
      for (int i = 0; i < kEvents; ++i) session.Log(t * kStride + i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(session.Stop());
  const std::vector<int32_t> ids = IdsIn(StatsPath(FullContext()));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(OutOfOrder(ids, t), 0) << "thread " << t;
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(),
                            [t](int32_t id) { return id / kStride == t && id >= 0; }),
              kEvents)
        << "thread " << t;
  }
}

// A batch whose write failed because another process held the file is
// written before the batches sealed after it.
TEST_F(WritePathPromisesTest, AFailedBatchStaysAheadOfTheLaterOnes) {
  TestSession session;
  session.Start(FullContext());
  FileHold hold(StatsPath(FullContext()));
  ASSERT_TRUE(hold.held());
  std::thread release([&hold] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    hold.Release();
  });
  // Four batches of 50 (the first with the start record), 100 ms apart.
  for (int i = 0; i < 200; ++i) {
    session.Log(i);
    if (i % 50 == 48) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  release.join();
  EXPECT_TRUE(session.Stop());
  std::vector<int32_t> logged;
  for (int32_t id : IdsIn(StatsPath(FullContext()))) {
    if (id >= 0 && id < 200) logged.push_back(id);
  }
  std::vector<int32_t> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  EXPECT_EQ(logged, expected);
}

// A file held past Stop's deadline: Stop says false, and never true with
// records missing from the file.
TEST_F(WritePathPromisesTest, StopNeverReportsALossAsSuccess) {
  TestSession session;
  session.Start(FullContext());
  FileHold hold(StatsPath(FullContext()));
  ASSERT_TRUE(hold.held());
  std::thread release([&hold] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    hold.Release();
  });
  for (int i = 0; i < 200; ++i) {
    session.Log(i);
    if (i % 50 == 48) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const bool stopped = session.Stop();
  release.join();
  size_t found = 0;
  for (int32_t id : IdsIn(StatsPath(FullContext()))) found += id >= 0 && id < 200 ? 1 : 0;
  EXPECT_FALSE(stopped);
  if (stopped) {
    EXPECT_EQ(found, 200u);
  }
}

// With the three files held, Stop gives up at its one deadline (about 2 s),
// not after a wait per file.
TEST_F(WritePathPromisesTest, StopWithThreeHeldFilesEndsAtOneDeadline) {
  TestSession session;
  session.Start(FullContext());
  ETabulSnapshot* snapshot = session.AllocSnapshot(true);
  ASSERT_NE(snapshot, nullptr);
  FileHold stats(StatsPath(FullContext()));
  FileHold errors(ErrorsPath(FullContext()));
  FileHold weekly(session.Snapshot()->CurrentFilePath());
  ASSERT_TRUE(stats.held() && errors.held() && weekly.held());
  session.Log(1);
  snapshot->SetValue("value", 1);
  session.Assert(false, 2, "held");  // its own flush waits and fails
  session.Log(3);
  snapshot->SetValue("value", 2);
  session.Assert(false, 4, "held");
  snapshot->Release();
  RunWithWatchdog(std::chrono::seconds(30), "Stop", [&] {
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(session.Stop());
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(took, 3500) << "Stop took " << took << " ms";
  });
}

// ResetContext whose old file is held: the records logged before it go to
// the old file, under the old identity, and none to the new one.
TEST_F(WritePathPromisesTest, ResetContextKeepsRecordsWithTheirIdentity) {
  ETabulContext before = FullContext();
  before.nIdNumber = 4711;
  std::memset(before.szIdCode, 0, sizeof before.szIdCode);
  std::memcpy(before.szIdCode, "AAAA", 4);
  before.adwVersion[0] = 1;
  ETabulContext after = before;
  std::memcpy(after.szIdCode, "BBBB", 4);
  TestSession session;
  session.Start(before);
  {
    FileHold hold(StatsPath(before));
    ASSERT_TRUE(hold.held());
    for (int i = 1; i <= 10; ++i) session.Log(i);
    session.ResetContext(after);  // its wait for the old file fails
  }
  session.Log(100);
  EXPECT_TRUE(session.Stop());
  std::vector<int32_t> inOld;
  for (int32_t id : IdsIn(StatsPath(before))) {
    if (id >= 1 && id <= 10) inOld.push_back(id);
  }
  EXPECT_EQ(inOld, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  for (int32_t id : IdsIn(StatsPath(after))) {
    EXPECT_FALSE(id >= 1 && id <= 10) << "record " << id << " written under the new identity";
  }
}

// A million values on one snapshot would take far more than the memory
// bound: past it they are dropped, and the session's next Flush says so.
TEST_F(WritePathPromisesTest, SnapshotValuesCountAgainstTheMemoryBound) {
  TestSession session;
  session.Start(FullContext());
  ETabulSnapshot* snapshot = session.AllocSnapshot(true);
  ASSERT_NE(snapshot, nullptr);
  const std::string name(80, 'v');  // 101 bytes a record: 1,000,000 are some 100 MB
  for (int i = 0; i < 1000000; ++i) snapshot->SetValue(name.c_str(), static_cast<uint64_t>(i));
  EXPECT_LE(session.Snapshot()->PendingCount(), (8u << 20) / 101u);
  EXPECT_FALSE(session.Flush());
  snapshot->Release();
  session.Log(1);
  EXPECT_TRUE(session.Flush());
  EXPECT_TRUE(session.Stop());
}

// A weekly file left without a valid header (its header write failed) holds
// no values: this week's snapshot is still handed out.
TEST_F(WritePathPromisesTest, AWeeklyFileWithoutAHeaderDoesNotCountAsWritten) {
  TestSession session;
  session.Start(FullContext());
  const std::string weekly = session.Snapshot()->CurrentFilePath();
  WriteFileBytes(weekly, std::vector<unsigned char>());
  ETabulSnapshot* snapshot = session.AllocSnapshot(false);
  EXPECT_NE(snapshot, nullptr);
  if (snapshot != nullptr) {
    snapshot->SetValue("value", 7);
    snapshot->Release();
  }
  EXPECT_TRUE(session.Stop());
  // Written now: the week's later snapshots are refused.
  TestSession again;
  again.Start(FullContext());
  EXPECT_EQ(again.AllocSnapshot(false), nullptr);
  again.Stop();
}

}  // namespace
}  // namespace etabul::testing
