#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace etabul::platform {
namespace {

TEST(RecursiveLockTest, SameThreadEntersAgain) {
  RecursiveLock lock;
  LockGuard outer(lock);
  LockGuard inner(lock);
  lock.Enter();
  lock.Leave();
}

// Increments that are not atomic stay exact only if the lock excludes.
TEST(RecursiveLockTest, ExcludesOtherThreads) {
  RecursiveLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        LockGuard outer(lock);
        LockGuard inner(lock);
        const long seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
}

TEST(RecursiveLockTest, HeldLockKeepsOthersOut) {
  ETabulCriticalSection storage;
  RecursiveLock* lock = RecursiveLock::Construct(&storage);
  ASSERT_EQ(lock, RecursiveLock::From(&storage));
  std::atomic<bool> entered{false};
  ETabulHandle started = CreateAutoResetEvent();
  ASSERT_NE(started, nullptr);
  lock->Enter();
  lock->Enter();
  std::thread other([&] {
    SignalEvent(started);
    LockGuard guard(*RecursiveLock::From(&storage));
    entered = true;
  });
  WaitEvent(started);
  lock->Leave();  // still held once: the other thread stays out
  EXPECT_FALSE(entered.load());
  lock->Leave();
  other.join();
  EXPECT_TRUE(entered.load());
  CloseEvent(started);
  RecursiveLock::Destroy(&storage);
}

TEST(EventTest, SignalBeforeWaitIsKept) {
  ETabulHandle event = CreateAutoResetEvent();
  ASSERT_NE(event, nullptr);
  SignalEvent(event);
  WaitEvent(event);  // returns at once
  CloseEvent(event);
}

// Each signal lets exactly one waiter through, and signals do not add up
// while nobody waits: the event resets itself.
TEST(EventTest, OneWaiterReleasedPerSignal) {
  ETabulHandle event = CreateAutoResetEvent();
  ETabulHandle passed = CreateAutoResetEvent();
  ASSERT_NE(event, nullptr);
  ASSERT_NE(passed, nullptr);
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      WaitEvent(event);
      ++through;
      SignalEvent(passed);
    });
  }
  for (int expected = 1; expected <= 3; ++expected) {
    SignalEvent(event);
    WaitEvent(passed);
    EXPECT_EQ(through.load(), expected);
  }
  for (std::thread& waiter : waiters) waiter.join();

  SignalEvent(event);
  SignalEvent(event);  // still a single signal
  WaitEvent(event);
  std::atomic<bool> released{false};
  std::thread late([&] {
    WaitEvent(event);
    released = true;
  });
  // No signal is left over, so the late waiter must still be waiting. (A
  // short pause gives a wrong, counting event the chance to show.)
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(released.load());
  SignalEvent(event);
  late.join();
  EXPECT_TRUE(released.load());
  CloseEvent(passed);
  CloseEvent(event);
}

TEST(EventTest, NullHandleIsHarmless) {
  SignalEvent(nullptr);
  WaitEvent(nullptr);
  CloseEvent(nullptr);
}

}  // namespace
}  // namespace etabul::platform
