// Locks and events on POSIX threads.
#include <pthread.h>

#include <new>

#include "platform/sync.h"

namespace etabul::platform {

static_assert(sizeof(pthread_mutex_t) <= sizeof(ETabulCriticalSection),
              "a pthread mutex fits the lock storage of the exported classes");
static_assert(alignof(pthread_mutex_t) <= alignof(ETabulCriticalSection),
              "the lock storage is aligned for a pthread mutex");

namespace {

pthread_mutex_t* Native(ETabulCriticalSection* storage) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(storage->u.abStorage));
}

// An auto-reset event: the flag stays set until one waiter takes it.
struct Event {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  bool signalled;
};

}  // namespace

RecursiveLock::RecursiveLock() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (m_native.u.abStorage) pthread_mutex_t, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

RecursiveLock::~RecursiveLock() { pthread_mutex_destroy(Native(&m_native)); }

void RecursiveLock::Enter() { pthread_mutex_lock(Native(&m_native)); }

void RecursiveLock::Leave() { pthread_mutex_unlock(Native(&m_native)); }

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

}  // namespace etabul::platform
