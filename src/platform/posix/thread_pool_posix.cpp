// The pool's threads on POSIX: detached pthreads that lower their own
// priority, pthread_atfork, and a mutex and condition on the monotonic clock.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "platform/thread_pool.h"

namespace etabul::platform {

namespace {

struct RawStart {
  ThreadFunction main;
  void* argument;
};

void* RawThreadMain(void* raw) {
  const RawStart start = *static_cast<RawStart*>(raw);
  delete static_cast<RawStart*>(raw);
  // Background work yields to everything else: the highest nice value, for
  // this thread only. (Never SCHED_IDLE: such a thread can starve for good.)
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
  start.main(start.argument);
  return nullptr;
}

}  // namespace

bool StartLowPriorityThread(ThreadFunction main, void* argument) {
  RawStart* start = new (std::nothrow) RawStart{main, argument};
  if (start == nullptr) return false;
  bool started = false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    started = pthread_create(&thread, &attributes, &RawThreadMain, start) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) delete start;
  return started;
}

bool ProcessIsEnding() { return false; }

namespace {

static_assert(sizeof(pthread_mutex_t) <= 64 && alignof(pthread_mutex_t) <= 8,
              "the mutex fits the lock's storage");
static_assert(sizeof(pthread_cond_t) <= 64 && alignof(pthread_cond_t) <= 8,
              "the condition fits its storage");

pthread_mutex_t* MutexIn(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

pthread_cond_t* ConditionIn(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_cond_t*>(storage));
}

}  // namespace

PoolLock::PoolLock() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
  // Held for a few instructions at a time: spin a little before sleeping.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  pthread_mutex_init(new (m_storage) pthread_mutex_t, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

PoolLock::~PoolLock() { pthread_mutex_destroy(MutexIn(m_storage)); }

void PoolLock::Lock() { pthread_mutex_lock(MutexIn(m_storage)); }

void PoolLock::Unlock() { pthread_mutex_unlock(MutexIn(m_storage)); }

PoolCondition::PoolCondition() {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(new (m_storage) pthread_cond_t, &attributes);
  pthread_condattr_destroy(&attributes);
}

PoolCondition::~PoolCondition() { pthread_cond_destroy(ConditionIn(m_storage)); }

void PoolCondition::Wait(PoolLock* lock, uint64_t timeoutUs) {
  timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_sec += static_cast<time_t>(timeoutUs / 1000000);
  at.tv_nsec += static_cast<long>(timeoutUs % 1000000) * 1000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(ConditionIn(m_storage), MutexIn(lock->m_storage), &at);
}

void PoolCondition::Signal() { pthread_cond_signal(ConditionIn(m_storage)); }

void PoolCondition::Broadcast() { pthread_cond_broadcast(ConditionIn(m_storage)); }

}  // namespace etabul::platform
