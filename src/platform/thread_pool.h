// The pool of background threads behind Env::StartThread, the same on every
// platform.
//
// Background work runs on pooled threads of lowest priority, so that no
// thread is created on a host's thread in the steady state. Start hands the
// function to an idle pooled thread when there is one and starts a new thread
// only when none is idle: a function never waits for another one to finish,
// and several run at once. A thread that has finished takes the next function
// waiting, if any; otherwise it looks for one every 200 microseconds for a
// short while, so that work handed to it costs the caller no system call
// (waking a sleeping thread costs several microseconds, far more under
// Wine). Then it sleeps on a condition of its own until a caller signals it,
// and after a longer idle time it ends. One lock guards the waiting
// functions, the list of sleeping threads and the counts.
//
// Fork: the lock is taken before fork and released after it; in the child,
// which has none of its parent's threads, the pool is reset to empty.
// Unloading or exit ends the idle threads and waits a bounded time for the
// busy ones; no function starts afterwards. On Windows each pooled thread
// holds a reference to the DLL from its start to its end (it ends with
// FreeLibraryAndExitThread), so the DLL stays loaded while one runs; at the
// end of the process the system has already stopped them and nothing waits.
#pragma once

#include <cstdint>

#include "platform/env.h"

namespace etabul::platform {

class ThreadPool {
 public:
  // The process's pool. Never destroyed: a thread that outlives the wait at
  // exit still finds it.
  static ThreadPool& Instance();

  // Runs fn(argument) on a pooled thread. False when the pool has been shut
  // down or no thread could be started (fn then never runs).
  bool Start(ThreadFunction fn, void* argument);

  // Ends the idle threads and waits, up to timeoutMs, for the busy ones to
  // finish. Nothing starts afterwards.
  void Shutdown(uint32_t timeoutMs);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The pool's insides, in its source file.
  struct State;

 private:
  ThreadPool();
  State* m_state;
};

// Shuts the pool down when it is destroyed: a static object of the Env, made
// with it, so that it runs at unloading or exit after everything that waits
// for background work.
class ThreadPoolShutdown {
 public:
  ThreadPoolShutdown() = default;
  ~ThreadPoolShutdown();
  ThreadPoolShutdown(const ThreadPoolShutdown&) = delete;
  ThreadPoolShutdown& operator=(const ThreadPoolShutdown&) = delete;
};

// --- what each platform provides the pool (posix/, win32/)

// A plain (not re-entrant) lock, and a condition to wait on under it: the
// platform's cheapest kind. On Windows they are a slim reader/writer lock
// and a condition variable, which wait and wake without a kernel event
// (under Wine, without a round trip to its server).
class PoolLock {
 public:
  PoolLock();
  ~PoolLock();
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;
  void Lock();
  void Unlock();

 private:
  friend class PoolCondition;
  alignas(8) unsigned char m_storage[64];
};

class PoolCondition {
 public:
  PoolCondition();
  ~PoolCondition();
  PoolCondition(const PoolCondition&) = delete;
  PoolCondition& operator=(const PoolCondition&) = delete;
  // Called with the lock held, which is released while waiting: returns
  // when signalled, after about timeoutUs (on Windows at least a
  // millisecond), or spuriously.
  void Wait(PoolLock* lock, uint64_t timeoutUs);
  void Signal();
  void Broadcast();

 private:
  alignas(8) unsigned char m_storage[64];
};

// Starts main(argument) on a new detached thread that runs at the lowest
// priority. On Windows the thread holds a reference to the DLL it runs in
// until it ends. False when no thread could be started.
bool StartLowPriorityThread(ThreadFunction main, void* argument);

// True once the process is ending and the system has stopped every other
// thread (Windows, at the process's detach): nothing is left to wait for.
bool ProcessIsEnding();

}  // namespace etabul::platform
