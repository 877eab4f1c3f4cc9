// Locks and events: the synchronisation primitives the library's classes
// hold. One implementation per platform (posix/, win32/); no virtual calls.
#pragma once

#include <cstdint>

#include "ETabul.h"

namespace etabul::platform {

// fork() in a host with threads: the child inherits every lock as it was,
// held perhaps by a thread that does not exist there. So one handler, run
// around every fork(), takes all of the library's locks in the parent
// before it, in the order the library takes them (the ranks below, lowest
// first), and gives them back after it in each process. A rank is either
// a component's hook (the log slots and the write queue, which have state to
// reset in the child; the thread pool) or a kind of lock: each lock made
// with such a kind is in its kind's list from its construction to its
// destruction, and the handler takes every lock of the list.
//
// Order, as the library takes its locks: the write path's (the log slots,
// the write queue, the global file lock, the spare batch buffers, the
// record blocks), then a snapshot thread's lock, then a
// reference count's lock (which a snapshot thread's Add takes under its
// own), then the text-conversion lock, then the thread pool's, and last
// the events' own locks (every event is listed too). None of them
// is held across a counter's Snap or a snapshot's Flush, so prepare never
// waits on host code there. The one host call made under a listed lock is
// a counter's AddRef inside a snapshot thread's Add: a host whose own
// AddRef waits for a thread that then forks would deadlock in prepare, as
// with any lock a fork handler takes.
//
// An event that a thread of the parent was to signal would never be
// signalled in the child: such an event is marked as owed (OweSignal) until
// its signal, and in the child every event owed by a thread other than the
// forking one counts as signalled.
//
// A function's static that is being made is a lock too (its guard): a
// child forked meanwhile would wait for it for ever. So every such object
// that holds a lock (these lists, the thread pool, the text converter, the
// write queue and the Env) is made when the library is loaded, before a
// host thread can fork.
enum class ForkRank : uint8_t {
  kLogSlots,
  kWriteQueue,
  kLogFiles,
  kBatchBuffers,
  kRecordBlocks,
  kSnapshotThread,
  kCount,
  kTextConversion,
  kThreadPool,
  kUnlisted,  // a lock that a component's hook takes itself, or none does
};

// A recursive lock (a critical section). The same thread may enter it again.
class RecursiveLock {
 public:
  explicit RecursiveLock(ForkRank rank = ForkRank::kUnlisted);
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void Enter();
  void Leave();

  // The lock that lives in the storage block of an exported class
  // (ETabulCriticalSection): Construct builds it there, From reaches it,
  // Destroy ends it.
  static RecursiveLock* Construct(ETabulCriticalSection* storage,
                                  ForkRank rank = ForkRank::kUnlisted);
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
// Marks an event as owed a signal until its next SignalEvent: by the calling
// thread, or (byThisThread false) by a thread still to be started.
void OweSignal(ETabulHandle event, bool byThisThread);

// Registers a component's hook at its rank (one per rank): prepare runs in
// the parent before fork(), parent and child in each process after it, in
// the reverse order of the ranks (POSIX; nothing on Windows, which has no
// fork).
void AtFork(ForkRank rank, void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace etabul::platform
