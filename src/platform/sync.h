// Locks and events: the synchronisation primitives the library's classes
// hold. One implementation per platform (posix/, win32/); no virtual calls.
#pragma once

#include <cstdint>

#include "ETabul.h"

namespace etabul::platform {

// A recursive lock (a critical section). The same thread may enter it again.
class RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void Enter();
  void Leave();

  // The lock that lives in the storage block of an exported class
  // (ETabulCriticalSection): Construct builds it there, From reaches it,
  // Destroy ends it.
  static RecursiveLock* Construct(ETabulCriticalSection* storage);
  static RecursiveLock* From(ETabulCriticalSection* storage);
  static void Destroy(ETabulCriticalSection* storage);

 private:
  ETabulCriticalSection m_native;  // the platform's lock lives in here
};

static_assert(sizeof(RecursiveLock) == sizeof(ETabulCriticalSection),
              "a RecursiveLock fills exactly the storage of an exported class");

// Holds a lock for the lifetime of the guard.
class LockGuard {
 public:
  explicit LockGuard(RecursiveLock& lock) : m_lock(lock) { m_lock.Enter(); }
  ~LockGuard() { m_lock.Leave(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  RecursiveLock& m_lock;
};

// An auto-reset event behind an opaque handle, as CreateEventA gives one:
// null when it could not be made. Signal releases one waiter (or the next
// one to wait) and resets itself.
ETabulHandle CreateAutoResetEvent();
void SignalEvent(ETabulHandle event);
void WaitEvent(ETabulHandle event);
void CloseEvent(ETabulHandle event);

// Registers handlers that run around fork(): prepare in the parent before
// it, parent and child in each process after it (POSIX; nothing on Windows,
// which has no fork).
void AtFork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace etabul::platform
