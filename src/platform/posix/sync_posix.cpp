// Locks and events on POSIX threads.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <unordered_set>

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
  ForkRank rank;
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
// Owed: a thread is to signal it (owner, or null for a thread still to be
// started).
struct Event {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  bool signalled;
  bool owed;
  const void* owner;
};

// The fork handler's lists (see sync.h): a hook and a list of locks per
// rank, the lists under a mutex of their own. That mutex is taken only to
// add or remove a lock, never while anything else is waited for, so
// prepare can take it after the write path's locks and before the listed
// ones, and no lock is made or destroyed while fork() runs.
const size_t kRanks = static_cast<size_t>(ForkRank::kUnlisted);

struct ForkHook {
  void (*prepare)() = nullptr;
  void (*parent)() = nullptr;
  void (*child)() = nullptr;
};

struct ForkLists {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  ForkHook hooks[kRanks];
  std::unordered_set<Native*> locks[kRanks];
  std::unordered_set<Event*> events;  // after every rank
};

void EnterNative(Native* native);
void LeaveNative(Native* native);

void ForkPrepare();
void ForkAfter(bool child);

ForkLists& Lists() {
  // Never destroyed: locks may be destroyed while the process ends. The
  // handler is installed with the lists, once.
  static ForkLists* const lists = [] {
    ForkLists* made = new ForkLists;
    pthread_atfork(
        &ForkPrepare, [] { ForkAfter(false); }, [] { ForkAfter(true); });
    return made;
  }();
  return *lists;
}
[[maybe_unused]] const bool g_bListsMade = (Lists(), true);

void ForkPrepare() {
  ForkLists& lists = Lists();
  for (size_t rank = 0; rank < kRanks; ++rank) {
    if (lists.hooks[rank].prepare != nullptr) lists.hooks[rank].prepare();
    if (rank == 0) pthread_mutex_lock(&lists.mutex);
    for (Native* native : lists.locks[rank]) EnterNative(native);
  }
  for (Event* event : lists.events) pthread_mutex_lock(&event->mutex);
}

// In the child only the forking thread exists, and it holds every lock: it
// gives them back as it would in the parent.
void ForkAfter(bool child) {
  ForkLists& lists = Lists();
  const void* self = ThisThread();
  for (Event* event : lists.events) {
    if (child) {
      // Nobody waits in the child yet: a fresh condition, and a signal that
      // a vanished thread owed counts as given.
      pthread_cond_init(&event->condition, nullptr);
      if (event->owed && event->owner != self) {
        event->signalled = true;
        event->owed = false;
      }
    }
    pthread_mutex_unlock(&event->mutex);
  }
  for (size_t rank = kRanks; rank-- > 0;) {
    for (Native* native : lists.locks[rank]) LeaveNative(native);
    if (rank == 0) pthread_mutex_unlock(&lists.mutex);
    const ForkHook& hook = lists.hooks[rank];
    void (*after)() = child ? hook.child : hook.parent;
    if (after != nullptr) after();
  }
}

void EnterNative(Native* native) {
  const void* self = ThisThread();
  if (native->owner.load(std::memory_order_relaxed) == self) {
    ++native->depth;
    return;
  }
  pthread_mutex_lock(&native->mutex);
  native->owner.store(self, std::memory_order_relaxed);
  native->depth = 1;
}

void LeaveNative(Native* native) {
  if (--native->depth > 0) return;
  native->owner.store(nullptr, std::memory_order_relaxed);
  pthread_mutex_unlock(&native->mutex);
}

}  // namespace

RecursiveLock::RecursiveLock(ForkRank rank) {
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
  native->rank = rank;
  if (rank < ForkRank::kUnlisted) {
    ForkLists& lists = Lists();
    pthread_mutex_lock(&lists.mutex);
    lists.locks[static_cast<size_t>(rank)].insert(native);
    pthread_mutex_unlock(&lists.mutex);
  }
}

RecursiveLock::~RecursiveLock() {
  Native* native = NativeOf(&m_native);
  if (native->rank < ForkRank::kUnlisted) {
    ForkLists& lists = Lists();
    pthread_mutex_lock(&lists.mutex);
    lists.locks[static_cast<size_t>(native->rank)].erase(native);
    pthread_mutex_unlock(&lists.mutex);
  }
  pthread_mutex_destroy(&native->mutex);
  native->~Native();
}

void RecursiveLock::Enter() { EnterNative(NativeOf(&m_native)); }

void RecursiveLock::Leave() { LeaveNative(NativeOf(&m_native)); }

RecursiveLock* RecursiveLock::Construct(ETabulCriticalSection* storage, ForkRank rank) {
  return new (storage) RecursiveLock(rank);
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
  event->owed = false;
  event->owner = nullptr;
  ForkLists& lists = Lists();
  pthread_mutex_lock(&lists.mutex);
  bool listed = false;
  try {
    lists.events.insert(event);
    listed = true;
  } catch (...) {
  }
  pthread_mutex_unlock(&lists.mutex);
  if (!listed) {
    pthread_cond_destroy(&event->condition);
    pthread_mutex_destroy(&event->mutex);
    delete event;
    return nullptr;
  }
  return event;
}

void SignalEvent(ETabulHandle handle) {
  if (handle == nullptr) return;
  Event* event = static_cast<Event*>(handle);
  pthread_mutex_lock(&event->mutex);
  event->signalled = true;
  event->owed = false;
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
  ForkLists& lists = Lists();
  pthread_mutex_lock(&lists.mutex);
  lists.events.erase(event);
  pthread_mutex_unlock(&lists.mutex);
  pthread_cond_destroy(&event->condition);
  pthread_mutex_destroy(&event->mutex);
  delete event;
}

void OweSignal(ETabulHandle handle, bool byThisThread) {
  if (handle == nullptr) return;
  Event* event = static_cast<Event*>(handle);
  pthread_mutex_lock(&event->mutex);
  event->owed = true;
  event->owner = byThisThread ? ThisThread() : nullptr;
  pthread_mutex_unlock(&event->mutex);
}

void AtFork(ForkRank rank, void (*prepare)(), void (*parent)(), void (*child)()) {
  if (rank >= ForkRank::kUnlisted) return;
  ForkLists& lists = Lists();
  pthread_mutex_lock(&lists.mutex);
  lists.hooks[static_cast<size_t>(rank)] = ForkHook{prepare, parent, child};
  pthread_mutex_unlock(&lists.mutex);
}

}  // namespace etabul::platform
