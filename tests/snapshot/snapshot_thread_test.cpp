// The snapshot thread: passes on the caller's thread and in the background,
// stopping, the handoff of AsyncRun, destruction order, and stress runs for
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "ETabul.h"
#include "snapshot/snapshot_fixture.h"
#include "support/watchdog.h"

namespace etabul::testing {
namespace {

using Names = std::vector<std::string>;
using SnapshotThreadTest = SnapshotTest;

// A counter routine that writes one value and goes on.
TestCounter::SnapFn Writes(const char* name, uint32_t value, bool goOn = true) {
  return [name, value, goOn](TestCounter&, ETabulSnapshot* snapshot) {
    snapshot->SetValue(name, value);
    return goOn;
  };
}

TEST_F(SnapshotThreadTest, HostSamplesTwoCountersOnABackgroundPass) {
  ETabulSnapshotThread* thread = m_session.AllocSnapshotThread(false);
  ASSERT_NE(thread, nullptr);
  Journal& journal = m_journal;
  AddCounter(thread, &journal, "cpu", Writes("cpu", 12));
  AddCounter(thread, &journal, "memory", Writes("memory", 3400));
  thread->AsyncRun();
  EXPECT_EQ(thread->Release(), 0u);
  // The pass flushed before Release returned, and the thread object is gone.
  EXPECT_EQ(journal.calls(), (Names{"cpu", "memory"}));
  EXPECT_EQ(journal.destroyed(), (Names{"cpu", "memory"}));
  EXPECT_EQ(WeeklyValues(), (Values{{"cpu", 12}, {"memory", 3400}}));
  m_watch.WaitIdle();
  EXPECT_EQ(m_watch.started(), 1u);  // the pass; nothing was left to write
}

TEST_F(SnapshotThreadTest, PassesWithoutCountersFlushAndStopFollowsTheEventStates) {
  ETabulSnapshot* snapshot = m_session.AllocSnapshot(false);
  ASSERT_NE(snapshot, nullptr);
  ETabulSnapshotThread* thread = new ETabulSnapshotThread(snapshot);
  // Idle: Stop does nothing.
  thread->Stop();
  EXPECT_FALSE(thread->MustStop());

  snapshot->SetValue("direct", 9);
  thread->SyncRun();
  EXPECT_EQ(WeeklyValues(), (Values{{"direct", 9}}));
  // Ended: the first Stop closes the event at once, the flag stays up until
  // the next pass; a second Stop finds nothing.
  EXPECT_FALSE(thread->MustStop());
  thread->Stop();
  EXPECT_TRUE(thread->MustStop());
  thread->Stop();
  EXPECT_TRUE(thread->MustStop());

  // The next pass starts with the flag down.
  Journal& journal = m_journal;
  bool sawStop = true;
  AddCounter(thread, &journal, "probe", [&](TestCounter& self, ETabulSnapshot*) {
    sawStop = self.Stopping();
    return true;
  });
  snapshot->SetValue("async", 10);
  thread->AsyncRun();
  thread->Stop();
  EXPECT_FALSE(sawStop);
  EXPECT_EQ(WeeklyValues(), (Values{{"direct", 9}, {"async", 10}}));

  EXPECT_EQ(snapshot->Release(), 1u);
  EXPECT_EQ(thread->Release(), 0u);
  EXPECT_EQ(journal.destroyed(), Names{"probe"});
}

TEST_F(SnapshotThreadTest, ACounterReturningFalseEndsThePassButTheSnapshotIsFlushed) {
  ETabulSnapshotThread* thread = m_session.AllocSnapshotThread(false);
  ASSERT_NE(thread, nullptr);
  Journal& journal = m_journal;
  AddCounter(thread, &journal, "first", Writes("first", 1));
  AddCounter(thread, &journal, "last", Writes("last", 2, false));
  AddCounter(thread, &journal, "never", Writes("never", 3));
  thread->SyncRun();
  EXPECT_EQ(journal.calls(), (Names{"first", "last"}));
  EXPECT_EQ(WeeklyValues(), (Values{{"first", 1}, {"last", 2}}));

  // Ended, not stuck: Stop returns, and a new pass starts from the first.
  thread->Stop();
  journal.ClearCalls();
  thread->SyncRun();
  EXPECT_EQ(journal.calls(), (Names{"first", "last"}));
  EXPECT_EQ(thread->Release(), 0u);
  EXPECT_EQ(journal.destroyed(), (Names{"first", "last", "never"}));
}

// A counter whose Snap throws (which the header forbids) ends its pass: the
// pass still ends, and the next pass and Stop work.
TEST_F(SnapshotThreadTest, ACounterThatThrowsEndsThePassAndTheNextOneRuns) {
  ETabulSnapshotThread* thread = m_session.AllocSnapshotThread(false);
  ASSERT_NE(thread, nullptr);
  Journal& journal = m_journal;
  AddCounter(thread, &journal, "first", Writes("first", 1));
  bool thrown = false;
  AddCounter(thread, &journal, "thrower", [&thrown](TestCounter&, ETabulSnapshot*) -> bool {
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("a host counter that throws");
    }
    return true;
  });
  RunWithWatchdog(std::chrono::seconds(20), "the passes after a throwing counter", [&] {
    try {
      thread->SyncRun();
    } catch (...) {
    }
    journal.ClearCalls();
    thread->SyncRun();
    thread->Stop();
  });
  EXPECT_EQ(journal.calls(), (Names{"first", "thrower"}));
  EXPECT_EQ(thread->Release(), 0u);
}

TEST_F(SnapshotThreadTest, ReleaseDuringSnapStopsThePassAndReturnsAfterItsFlush) {
  ETabulSnapshotThread* thread = m_session.AllocSnapshotThread(false);
  ASSERT_NE(thread, nullptr);
  Journal& journal = m_journal;
  Gate inside;
  bool sawStop = false;
  AddCounter(thread, &journal, "slow", [&](TestCounter& self, ETabulSnapshot* snapshot) {
    snapshot->SetValue("slow", 7);
    EXPECT_FALSE(self.Stopping());
    inside.Open();
    sawStop = self.WaitForStop();
    return true;
  });
  AddCounter(thread, &journal, "after", Writes("after", 8));
  thread->AsyncRun();
  inside.Wait();
  // The host's last reference goes while the counter is inside Snap.
  EXPECT_EQ(thread->Release(), 0u);
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(journal.calls(), Names{"slow"});
  EXPECT_EQ(WeeklyValues(), (Values{{"slow", 7}}));
  // Destroyed by that Release, once: counters released in registration order.
  EXPECT_EQ(journal.destroyed(), (Names{"slow", "after"}));
}

// A counter that notes, when destroyed, how many threads (background
// writes) had been started by then.
std::vector<uint32_t> g_writesBefore;
struct Witness : TestCounter {
  Witness(const ETabulSnapshotThread* t, Journal* j, const char* n, ThreadWatchEnv* w)
      : TestCounter(t, j, n), watch(w) {}
  ~Witness() override { g_writesBefore.push_back(watch->started()); }
  ThreadWatchEnv* watch;
};

TEST_F(SnapshotThreadTest, DestructionReleasesCountersInOrderThenTheSnapshot) {
  ETabulSnapshot* snapshot = m_session.AllocSnapshot(false);
  ASSERT_NE(snapshot, nullptr);
  ETabulSnapshotThread* thread = new ETabulSnapshotThread(snapshot);
  snapshot->SetValue("pending", 5);
  EXPECT_EQ(snapshot->Release(), 1u);  // the thread holds the only reference

  Journal& journal = m_journal;
  g_writesBefore.clear();
  for (const char* name : {"a", "b", "c"}) {
    Witness* counter = new Witness(thread, &journal, name, &m_watch);
    thread->Add(counter);
    counter->Release();
  }
  // A counter added twice is held twice.
  TestCounter* twice = new TestCounter(thread, &journal, "twice");
  thread->Add(twice);
  thread->Add(twice);
  EXPECT_EQ(twice->Release(), 2u);

  EXPECT_EQ(thread->Release(), 0u);
  EXPECT_EQ(journal.destroyed(), (Names{"a", "b", "c", "twice"}));
  EXPECT_EQ(g_writesBefore, (std::vector<uint32_t>{0, 0, 0}));
  m_watch.WaitIdle();
  EXPECT_EQ(m_watch.started(), 1u);
  EXPECT_EQ(WeeklyValues(), (Values{{"pending", 5}}));
}

TEST_F(SnapshotThreadTest, ACounterAddedDuringAPassIsCalledInThatPass) {
  ETabulSnapshotThread* thread = m_session.AllocSnapshotThread(false);
  ASSERT_NE(thread, nullptr);
  Journal& journal = m_journal;
  AddCounter(thread, &journal, "adder", [&](TestCounter&, ETabulSnapshot*) {
    AddCounter(thread, &journal, "added", Writes("added", 4));
    return true;
  });
  thread->SyncRun();
  EXPECT_EQ(journal.calls(), (Names{"adder", "added"}));
  EXPECT_EQ(WeeklyValues(), (Values{{"added", 4}}));
  EXPECT_EQ(thread->Release(), 0u);
  EXPECT_EQ(journal.destroyed(), (Names{"adder", "added"}));
}

TEST_F(SnapshotThreadTest, AsyncRunHandsOffAfterAtLeast20MsAndStopWaitsForThePass) {
  ETabulSnapshotThread* thread = m_session.AllocSnapshotThread(false);
  ASSERT_NE(thread, nullptr);
  Journal& journal = m_journal;
  std::atomic<int> stopsSeen{0};
  std::atomic<bool> waitForStop{false};
  AddCounter(thread, &journal, "waits", [&](TestCounter& self, ETabulSnapshot* snapshot) {
    if (waitForStop && self.WaitForStop()) ++stopsSeen;
    snapshot->SetValue("waited", 1);
    return true;
  });
  // First after an ended pass whose event is still held, then from idle:
  // either way a Stop right after AsyncRun finds the new pass and waits.
  thread->SyncRun();
  waitForStop = true;
  m_watch.ClearSleeps();
  for (int round = 1; round <= 2; ++round) {
    thread->AsyncRun();
    std::vector<uint32_t> sleeps = m_watch.sleeps();
    uint32_t slept = 0;
    for (uint32_t ms : sleeps) slept += ms;
    EXPECT_GE(slept, 20u);
    thread->Stop();
    EXPECT_EQ(stopsSeen, round);
    m_watch.ClearSleeps();
  }
  EXPECT_EQ(thread->Release(), 0u);
}

TEST_F(SnapshotThreadTest, NoThreadMeansNoPassAndAStopThatReturnsAtOnce) {
  ETabulSnapshotThread* thread = m_session.AllocSnapshotThread(false);
  ASSERT_NE(thread, nullptr);
  Journal& journal = m_journal;
  AddCounter(thread, &journal, "unused", Writes("unused", 1));
  env().FailThreads(true);
  thread->AsyncRun();
  EXPECT_TRUE(m_watch.sleeps().empty());
  thread->Stop();
  EXPECT_TRUE(journal.calls().empty());
  EXPECT_TRUE(WeeklyFiles().empty());

  // The object is still whole: a pass on the caller's thread runs.
  thread->SyncRun();
  EXPECT_EQ(journal.calls(), Names{"unused"});
  EXPECT_EQ(thread->Release(), 0u);
  EXPECT_EQ(journal.destroyed(), Names{"unused"});
}

TEST_F(SnapshotThreadTest, PassesStartedOverAHeldEventReplaceItCleanly) {
  // Ended passes never stopped: each new pass closes the event it finds
  // (a leak checker sees any that stays open).
  ETabulSnapshotThread* thread = m_session.AllocSnapshotThread(false);
  ASSERT_NE(thread, nullptr);
  Journal& journal = m_journal;
  AddCounter(thread, &journal, "n");
  thread->SyncRun();
  thread->SyncRun();
  thread->AsyncRun();
  thread->AsyncRun();
  thread->SyncRun();
  EXPECT_EQ(journal.calls().size(), 5u);
  EXPECT_EQ(thread->Release(), 0u);
}

// --- stress: many passes, for ThreadSanitizer

class SnapshotThreadStress : public SnapshotTest {
 protected:
  SnapshotThreadStress() { m_watch.SetFastSleeps(true); }
  static constexpr int kRounds = 500;
};

// A counter that polls MustStop a little while, as a long sampler would.
TestCounter::SnapFn PollsBriefly() {
  return [](TestCounter& self, ETabulSnapshot*) {
    for (int i = 0; i < 50 && !self.Stopping(); ++i) std::this_thread::yield();
    return true;
  };
}

TEST_F(SnapshotThreadStress, OneObjectManyPassesStoppedOrReleasedAtOnce) {
  ETabulSnapshotThread* thread = m_session.AllocSnapshotThread(false);
  ASSERT_NE(thread, nullptr);
  Journal& journal = m_journal;
  AddCounter(thread, &journal, "a", PollsBriefly());
  AddCounter(thread, &journal, "b", PollsBriefly());
  for (int round = 0; round < kRounds; ++round) {
    thread->AsyncRun();
    switch (round % 3) {
      case 0:
        thread->Stop();
        break;
      case 1:
        thread->AddRef();
        ASSERT_EQ(thread->Release(), 1u);
        break;
      default:
        (void)thread->MustStop();  // the next AsyncRun meets this pass's event
        break;
    }
  }
  EXPECT_EQ(thread->Release(), 0u);
  EXPECT_EQ(journal.destroyed(), (Names{"a", "b"}));
}

TEST_F(SnapshotThreadStress, HostDropsItsLastReferenceDuringAPass) {
  Journal& journal = m_journal;
  for (int round = 0; round < kRounds; ++round) {
    ETabulSnapshotThread* thread = m_session.AllocSnapshotThread(true);
    ASSERT_NE(thread, nullptr);
    AddCounter(thread, &journal, "a", PollsBriefly());
    AddCounter(thread, &journal, "b", PollsBriefly());
    thread->AsyncRun();
    ASSERT_EQ(thread->Release(), 0u);
    // Destroyed by that Release, exactly once.
    ASSERT_EQ(journal.destroyed().size(), 2u * (round + 1)) << "round " << round;
  }
  m_watch.WaitIdle();
  EXPECT_EQ(journal.destroyed().size(), 2u * kRounds);
}

TEST_F(SnapshotThreadStress, TwoThreadsReleaseTheLastTwoReferences) {
  Journal& journal = m_journal;
  for (int round = 0; round < kRounds; ++round) {
    ETabulSnapshotThread* thread = m_session.AllocSnapshotThread(true);
    ASSERT_NE(thread, nullptr);
    TestCounter* counter = new TestCounter(thread, &journal, "c");
    thread->Add(counter);
    thread->SyncRun();
    thread->Stop();
    // No pass is held: the object loses its last two references on two
    // threads at once, and so does its counter.
    thread->AddRef();
    std::atomic<bool> go{false};
    uint32_t results[2] = {9, 9};
    auto release = [&](int i) {
      while (!go.load()) std::this_thread::yield();
      results[i] = thread->Release();
      // The host's counter reference goes while the thread object's
      // destructor, on either thread, gives back its own.
      if (i == 0) counter->Release();
    };
    std::thread a(release, 0);
    std::thread b(release, 1);
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(results[0] + results[1], 1u) << "round " << round;
    ASSERT_EQ(journal.destroyed().size(), static_cast<size_t>(round + 1));
  }
}

}  // namespace
}  // namespace etabul::testing
