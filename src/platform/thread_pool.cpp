#include "platform/thread_pool.h"

#include <chrono>
#include <cstddef>
#include <new>

#include "platform/sync.h"

namespace etabul::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::microseconds kPollPeriod{200};
constexpr std::chrono::milliseconds kPollWindow{20};
constexpr std::chrono::milliseconds kIdleExit{2000};
constexpr uint32_t kShutdownWaitMs = 5000;

struct PooledJob {
  ThreadFunction fn;
  void* argument;
};

// An idle thread asleep until it is signalled; on that thread's stack.
struct Sleeper {
  PoolCondition wake;
  Sleeper* next = nullptr;
  bool listed = false;  // in the sleepers' list, not yet signalled
};

}  // namespace

struct ThreadPool::State {
  PoolLock lock;
  PoolCondition ended;
  PooledJob* jobs = nullptr;  // the waiting functions: a ring that grows when full
  size_t capacity = 0;
  size_t head = 0;
  size_t queued = 0;
  Sleeper* sleepers = nullptr;  // idle and asleep, the most recent first
  size_t live = 0;              // threads of the pool
  size_t idle = 0;              // threads waiting for a function
  size_t awake = 0;             // idle threads that look at the queue without a signal
  bool shutdown = false;

  // False when the ring cannot grow.
  bool Push(const PooledJob& job) {
    if (queued == capacity) {
      const size_t grown = capacity == 0 ? 64 : 2 * capacity;
      PooledJob* ring = new (std::nothrow) PooledJob[grown];
      if (ring == nullptr) return false;
      for (size_t i = 0; i < queued; ++i) ring[i] = jobs[(head + i) % capacity];
      delete[] jobs;
      jobs = ring;
      capacity = grown;
      head = 0;
    }
    jobs[(head + queued) % capacity] = job;
    ++queued;
    return true;
  }

  PooledJob Pop() {
    const PooledJob job = jobs[head];
    head = (head + 1) % capacity;
    --queued;
    return job;
  }

  void Unlist(Sleeper* sleeper) {
    for (Sleeper** link = &sleepers; *link != nullptr; link = &(*link)->next) {
      if (*link == sleeper) {
        *link = sleeper->next;
        break;
      }
    }
    sleeper->listed = false;
  }

  // Waits, under the lock, for the next function; false when the thread is
  // to end instead.
  bool Idle(Sleeper* self, PooledJob* job) {
    ++idle;
    ++awake;
    bool asleep = false;
    const Clock::time_point idleSince = Clock::now();
    for (;;) {
      // A caller that signalled this thread took it off the list and counts
      // it awake.
      if (asleep && !self->listed) asleep = false;
      const Clock::duration idleFor = Clock::now() - idleSince;
      const bool take = queued > 0;
      if (take || shutdown || idleFor >= kIdleExit) {
        --idle;
        if (asleep) {
          Unlist(self);
        } else {
          --awake;
        }
        if (!take) return false;
        *job = Pop();
        return true;
      }
      if (!asleep && idleFor >= kPollWindow) {
        asleep = true;
        --awake;
        self->next = sleepers;
        self->listed = true;
        sleepers = self;
      }
      const Clock::duration wait = asleep ? kIdleExit - idleFor : kPollPeriod;
      self->wake.Wait(&lock,
                      static_cast<uint64_t>(
                          std::chrono::duration_cast<std::chrono::microseconds>(wait).count()));
    }
  }

  // Runs functions until the thread has been idle for too long or the pool
  // ends.
  void Serve(PooledJob job) {
    Sleeper self;
    for (;;) {
      job.fn(job.argument);
      lock.Lock();
      if (queued > 0) {
        job = Pop();
        lock.Unlock();
        continue;
      }
      if (!Idle(&self, &job)) {
        // Still under the lock, and on no list: nobody can reach this
        // thread any more.
        --live;
        ended.Broadcast();
        lock.Unlock();
        return;
      }
      lock.Unlock();
    }
  }
};

namespace {

struct Launch {
  ThreadPool::State* state;
  PooledJob first;
};

void PooledThreadMain(void* raw) {
  const Launch launch = *static_cast<Launch*>(raw);
  delete static_cast<Launch*>(raw);
  launch.state->Serve(launch.first);
}

}  // namespace

ThreadPool& ThreadPool::Instance() {
  static ThreadPool* const pool = new ThreadPool;
  return *pool;
}

namespace {
// Made at load: a fork must never find it half made (sync.h).
[[maybe_unused]] const bool g_bPoolMade = (ThreadPool::Instance(), true);
}  // namespace

ThreadPool::ThreadPool() : m_state(new State) {
  // A child of fork has none of its parent's threads.
  AtFork(
      ForkRank::kThreadPool, [] { Instance().m_state->lock.Lock(); },
      [] { Instance().m_state->lock.Unlock(); },
      [] {
        State* state = Instance().m_state;
        state->sleepers = nullptr;
        state->live = state->idle = state->awake = 0;
        state->head = state->queued = 0;
        state->lock.Unlock();
      });
}

bool ThreadPool::Start(ThreadFunction fn, void* argument) {
  if (fn == nullptr) return false;
  State* state = m_state;
  state->lock.Lock();
  if (state->shutdown) {
    state->lock.Unlock();
    return false;
  }
  // Every waiting function has an idle thread of its own.
  if (state->idle > state->queued && state->Push(PooledJob{fn, argument})) {
    if (state->queued > state->awake && state->sleepers != nullptr) {
      Sleeper* sleeper = state->sleepers;
      state->sleepers = sleeper->next;
      sleeper->listed = false;
      ++state->awake;
      sleeper->wake.Signal();
    }
    state->lock.Unlock();
    return true;
  }
  ++state->live;
  state->lock.Unlock();

  Launch* launch = new (std::nothrow) Launch{state, PooledJob{fn, argument}};
  if (launch != nullptr && StartLowPriorityThread(&PooledThreadMain, launch)) return true;
  delete launch;
  state->lock.Lock();
  --state->live;
  state->ended.Broadcast();
  state->lock.Unlock();
  return false;
}

void ThreadPool::Shutdown(uint32_t timeoutMs) {
  // The system has stopped every other thread, perhaps one that held the
  // lock: touch nothing, there is nothing left to end or wait for.
  if (ProcessIsEnding()) return;
  State* state = m_state;
  state->lock.Lock();
  state->shutdown = true;
  for (Sleeper* sleeper = state->sleepers; sleeper != nullptr; sleeper = sleeper->next) {
    sleeper->wake.Signal();
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (state->live > 0) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    state->ended.Wait(&state->lock, static_cast<uint64_t>(left.count()) + 1);
  }
  state->lock.Unlock();
}

ThreadPoolShutdown::~ThreadPoolShutdown() { ThreadPool::Instance().Shutdown(kShutdownWaitMs); }

}  // namespace etabul::platform
