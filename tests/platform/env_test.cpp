/*
 * Tests what the default Env gives on any platform: GUID text, local time, tick count and started
 * threads, and how ScopedEnv swaps the current Env. The thread tests pass a struct on the test's
 * stack through the void* argument and wait on an event before they read the results or leave the
 * scope. The calendar functions serve as the check on the local time.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/calendar.h"
#include "platform/sync.h"

namespace etabul::platform {
namespace {

// The first three fields are printed as numbers, the last eight bytes in memory order with a dash
// after the second; digits are upper case and padded with zeros.
TEST(EnvTest, GuidTextIsRegistryForm) {
  const GUID guid = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
  EXPECT_EQ(Env::Default()->GuidText(guid), "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  const GUID zero = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(Env::Default()->GuidText(zero), "{00000000-0000-0000-0000-000000000000}");
  const GUID all = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {255, 255, 255, 255, 255, 255, 255, 255}};
  EXPECT_EQ(Env::Default()->GuidText(all), "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}");
}

TEST(EnvTest, LocalTimeIsAValidDateWithItsDayOfWeek) {
  SYSTEMTIME now;
  Env::Default()->LocalTime(&now);
  uint64_t seconds = 0;
  ASSERT_TRUE(CivilSecondsSince1601(now, &seconds));
  // 1970-01-01 was a Thursday (4).
  const int64_t days = DaysFromCivil(now.wYear, now.wMonth, now.wDay);
  // Example: 2016-03-14 is day 16874, 16874 % 7 is 4, and (4 + 7 + 4) % 7 is 1, a Monday. The
  // added 7 keeps the sum from going negative for days before 1970.
  EXPECT_EQ(now.wDayOfWeek, static_cast<uint16_t>(((days % 7) + 7 + 4) % 7));
  EXPECT_GE(now.wYear, 2020);
}

TEST(EnvTest, TickCountAdvancesAtLeastTheSleep) {
  Env* env = Env::Default();
  const uint32_t before = env->TickCount();
  // The unsigned 32-bit difference stays right when the counter wraps: from 0xFFFFFFFA to 14 it is
  // 20. Of the 20 ms slept, one step of 16 may go unseen, which leaves 4.
  env->SleepMs(20);
  // Windows' tick count moves in steps of up to about 16 ms.
  EXPECT_GE(static_cast<uint32_t>(env->TickCount() - before), 4u);
}

struct ThreadProbe {
  ETabulHandle done;
  int argumentSeen = 0;
};

TEST(EnvTest, StartThreadRunsTheFunction) {
  ThreadProbe probe;
  probe.done = CreateAutoResetEvent();
  ASSERT_NE(probe.done, nullptr);
  // The lambda captures nothing, so that it converts to a plain function pointer; its state
  // travels in the argument.
  ASSERT_TRUE(Env::Default()->StartThread(
      [](void* argument) {
        ThreadProbe* p = static_cast<ThreadProbe*>(argument);
        p->argumentSeen = 42;
        SignalEvent(p->done);
      },
      &probe));
  // Must come before the read of argumentSeen and before probe goes out of scope, since the thread
  // writes to it until it signals.
  WaitEvent(probe.done);
  EXPECT_EQ(probe.argumentSeen, 42);
  CloseEvent(probe.done);
}

// A started function never waits for another one to end: the second runs
// while the first is still blocked (a pool that queued it behind the first
// would hang here).
TEST(EnvTest, StartedFunctionsRunAtOnceWhileOthersRun) {
  struct Pair {
    ETabulHandle release;
    ETabulHandle secondRan;
    ETabulHandle firstEnded;
  } pair{CreateAutoResetEvent(), CreateAutoResetEvent(), CreateAutoResetEvent()};
  ASSERT_NE(pair.release, nullptr);
  ASSERT_NE(pair.secondRan, nullptr);
  ASSERT_NE(pair.firstEnded, nullptr);
  Env* env = Env::Default();
  ASSERT_TRUE(env->StartThread(
      [](void* argument) {
        Pair* p = static_cast<Pair*>(argument);
        WaitEvent(p->release);
        SignalEvent(p->firstEnded);
      },
      &pair));
  ASSERT_TRUE(env->StartThread(
      [](void* argument) { SignalEvent(static_cast<Pair*>(argument)->secondRan); }, &pair));
  // The first function can't have ended here, as release is signalled only afterwards.
  WaitEvent(pair.secondRan);
  SignalEvent(pair.release);
  // Both functions use pair, which lives on this stack, so the first must be done with it before
  // the events are closed.
  WaitEvent(pair.firstEnded);
  CloseEvent(pair.release);
  CloseEvent(pair.secondRan);
  CloseEvent(pair.firstEnded);
}

// Functions started from several threads at once, and from started
// functions, each run exactly once.
TEST(EnvTest, ManyStartedFunctionsEachRunOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  // Each of the 4 * 100 jobs started here starts one more, 800 in all. First jobs take the indexes
  // 0 to 399 (t * 100 + i), and their followers the same index plus 400.
  constexpr int kTotal = kThreads * kEach * 2;
  struct Runs {
    std::atomic<int> count[kTotal];
    std::atomic<int> total{0};
    ETabulHandle done;
  } runs;
  // Before C++20 a default-constructed atomic holds no defined value, so each count is set by
  // hand.
  for (auto& c : runs.count) c = 0;
  runs.done = CreateAutoResetEvent();
  ASSERT_NE(runs.done, nullptr);
  struct Job {
    Runs* runs;
    int index;
    bool startsAnother;
  };
  // Static, so that the lambda can name itself without a capture and remain a plain function
  // pointer.
  static void (*const run)(void*) = [](void* argument) {
    Job* job = static_cast<Job*>(argument);
    Runs* r = job->runs;
    ++r->count[job->index];
    if (job->startsAnother) {
      Job* next = new Job{r, job->index + kThreads * kEach, false};
      // The started function owns its job and deletes it; only when the start fails does the job
      // still belong to the caller.
      if (!Env::Default()->StartThread(run, next)) delete next;
    }
    delete job;
    // Each increment returns a different number, so exactly one function sees 800 and signals. The
    // run was counted above first, so all counts are final once the wait ends.
    if (++r->total == kTotal) SignalEvent(r->done);
  };
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&runs, t] {
      for (int i = 0; i < kEach; ++i) {
        Job* job = new Job{&runs, t * kEach + i, true};
        EXPECT_TRUE(Env::Default()->StartThread(run, job));
      }
    });
  }
  for (auto& starter : starters) starter.join();
  WaitEvent(runs.done);
  for (int i = 0; i < kTotal; ++i) EXPECT_EQ(runs.count[i].load(), 1) << i;
  CloseEvent(runs.done);
}

TEST(EnvTest, ScopedEnvNestsAndRestores) {
  Env* platform = Env::Default();
  EXPECT_EQ(Env::Current(), platform);
  EnvWrapper outer(platform);
  EnvWrapper inner(&outer);
  {
    ScopedEnv first(&outer);
    EXPECT_EQ(Env::Current(), &outer);
    {
      ScopedEnv second(&inner);
      EXPECT_EQ(Env::Current(), &inner);
    }
    // Ending a scope brings back the Env that was current before it, here outer, and not simply
    // the default one.
    EXPECT_EQ(Env::Current(), &outer);
  }
  EXPECT_EQ(Env::Current(), platform);
}

}  // namespace
}  // namespace etabul::platform
