// Locks and events on POSIX threads.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/sync.h"

namespace etabul::platform {

namespace {

// The recursive lock: a mutex that spins a little before it sleeps (the
// library holds its locks for a few instructions, and a thread put to sleep
// and woken again costs microseconds), with the owning thread and its depth
// beside it for re-entry.
struct Native {
  pthread_mutex_t mutex;
  // Set only by the owner while it holds the mutex; another thread never
  // reads its own mark there.
  std::atomic<const void*> owner;
  uint32_t depth;
};

static_assert(sizeof(Native) <= sizeof(ETabulCriticalSection),
              "the lock fits the lock storage of the exported classes");
static_assert(alignof(Native) <= alignof(ETabulCriticalSection),
              "the lock storage is aligned for the lock");

Native* NativeOf(ETabulCriticalSection* storage) {
  return std::launder(reinterpret_cast<Native*>(storage->u.abStorage));
}

// A mark of the calling thread: the address of a variable of its own.
const void* ThisThread() {
  static thread_local char mark;
  return &mark;
}

// An auto-reset event: the flag stays set until one waiter takes it.
struct Event {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  bool signalled;
};

}  // namespace

RecursiveLock::RecursiveLock() {
  Native* native = new (m_native.u.abStorage) Native;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  pthread_mutex_init(&native->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  native->owner.store(nullptr, std::memory_order_relaxed);
  native->depth = 0;
}

RecursiveLock::~RecursiveLock() {
  Native* native = NativeOf(&m_native);
  pthread_mutex_destroy(&native->mutex);
  native->~Native();
}

void RecursiveLock::Enter() {
  Native* native = NativeOf(&m_native);
  const void* self = ThisThread();
  if (native->owner.load(std::memory_order_relaxed) == self) {
    ++native->depth;
    return;
  }
  pthread_mutex_lock(&native->mutex);
  native->owner.store(self, std::memory_order_relaxed);
  native->depth = 1;
}

void RecursiveLock::Leave() {
  Native* native = NativeOf(&m_native);
  if (--native->depth > 0) return;
  native->owner.store(nullptr, std::memory_order_relaxed);
  pthread_mutex_unlock(&native->mutex);
}

RecursiveLock* RecursiveLock::Construct(ETabulCriticalSection* storage) {
  return new (storage) RecursiveLock;
}

RecursiveLock* RecursiveLock::From(ETabulCriticalSection* storage) {
  return std::launder(reinterpret_cast<RecursiveLock*>(storage));
}

void RecursiveLock::Destroy(ETabulCriticalSection* storage) { From(storage)->~RecursiveLock(); }

ETabulHandle CreateAutoResetEvent() {
  Event* event = new (std::nothrow) Event;
  if (event == nullptr) return nullptr;
  if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
    delete event;
    return nullptr;
  }
  if (pthread_cond_init(&event->condition, nullptr) != 0) {
    pthread_mutex_destroy(&event->mutex);
    delete event;
    return nullptr;
  }
  event->signalled = false;
  return event;
}

void SignalEvent(ETabulHandle handle) {
  if (handle == nullptr) return;
  Event* event = static_cast<Event*>(handle);
  pthread_mutex_lock(&event->mutex);
  event->signalled = true;
  pthread_cond_signal(&event->condition);
  pthread_mutex_unlock(&event->mutex);
}

// A null handle returns at once: nothing may wait for an event never made.
void WaitEvent(ETabulHandle handle) {
  if (handle == nullptr) return;
  Event* event = static_cast<Event*>(handle);
  pthread_mutex_lock(&event->mutex);
  while (!event->signalled) pthread_cond_wait(&event->condition, &event->mutex);
  event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
}

void CloseEvent(ETabulHandle handle) {
  if (handle == nullptr) return;
  Event* event = static_cast<Event*>(handle);
  pthread_cond_destroy(&event->condition);
  pthread_mutex_destroy(&event->mutex);
  delete event;
}

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  pthread_atfork(prepare, parent, child);
}

}  // namespace etabul::platform
