// The work of a snapshot thread object (ETabulSnapshotThread) on its own
// members: registering counters, one sampling pass, stopping a pass. It is
// kept apart from the class so that the DLL's second set of classes, laid
// out as Microsoft's compiler lays them out, runs the very same scheme on
// its own members.
//
// A pass publishes its completion event in `done` before it runs and
// signals it when it has ended (the event is marked as owed by the thread
// that runs the pass, so that in a child of fork, where that thread is
// gone, it counts as signalled and Stop does not wait for ever); Stop and Release wait for that
// signal and close the event. The event is made, and the pass's own reference taken, before the
// pass's thread is started, so a Stop or Release right after AsyncRun always finds the event, and
// nothing ever waits for an event that was never made.
#pragma once

#include <cstdint>
#include <memory>

#include "ETabul.h"
#include "platform/env.h"
#include "platform/sync.h"

namespace etabul {

// The object's members, by reference. Ops says how to reach the object
// itself, its counters and its snapshot:
//   using Self, Counter, Snapshot;
//   static void AddRefSelf(Self*);          the object's AddRef
//   static uint32_t ReleaseSelfBase(Self*); ETabulUnknown::Release, never
//                                           the override (it would wait
//                                           for the pass that calls it)
//   static void AddRefCounter(Counter*);
//   static bool Snap(Counter*, Snapshot*);
//   static void Flush(Snapshot*);
template <class Ops>
struct SnapshotThreadParts {
  typename Ops::Self* self;
  platform::RecursiveLock& lock;
  typename Ops::Counter**& counters;
  uint32_t& count;
  bool& stop;
  ETabulHandle& done;
  typename Ops::Snapshot* snapshot;
};

// AsyncRun never returns sooner: the new pass gets a head start.
const uint32_t kSnapshotHandoffMs = 20;

// Registers a counter and takes a reference to it, under the lock.
template <class Ops>
void AddSnapshotCounter(SnapshotThreadParts<Ops>& p, typename Ops::Counter* counter) {
  if (counter == nullptr) return;
  platform::LockGuard guard(p.lock);
  if (p.count == UINT32_MAX) return;
  // Allocated first: if that fails, list and counter are untouched.
  typename Ops::Counter** grown = new typename Ops::Counter*[p.count + 1];
  for (uint32_t i = 0; i < p.count; ++i) grown[i] = p.counters[i];
  delete[] p.counters;
  Ops::AddRefCounter(counter);
  grown[p.count] = counter;
  p.counters = grown;
  ++p.count;
}

// Waits, without the lock, for the end of the pass whose event is held,
// then closes that event unless another caller retired it first.
template <class Ops>
void WaitAndRetirePass(SnapshotThreadParts<Ops>& p, ETabulHandle held) {
  platform::WaitEvent(held);
  bool retired = false;
  {
    platform::LockGuard guard(p.lock);
    if (p.done == held) {
      p.done = nullptr;
      retired = true;
    }
  }
  if (retired) platform::CloseEvent(held);
}

// Makes way for a new pass and publishes its event, with the stop flag
// cleared. An event still held from an earlier pass is waited for (at once
// when that pass has ended; runs of one object never overlap) and closed
// first, so it is never replaced and leaked. False when no event can be
// made: then no pass may run. The event is owed by this thread, or by one
// still to be started.
template <class Ops>
bool BeginSnapshotPass(SnapshotThreadParts<Ops>& p, ETabulHandle* event, bool byThisThread) {
  ETabulHandle mine = nullptr;
  for (;;) {
    ETabulHandle held;
    {
      platform::LockGuard guard(p.lock);
      held = p.done;
      if (held == nullptr && mine != nullptr) {
        platform::OweSignal(mine, byThisThread);
        p.done = mine;
        p.stop = false;
        *event = mine;
        return true;
      }
    }
    if (held == nullptr) {
      mine = platform::CreateAutoResetEvent();
      if (mine == nullptr) return false;
      continue;
    }
    WaitAndRetirePass(p, held);
  }
}

// One pass, after BeginSnapshotPass and with the pass's own reference
// taken: each counter once, in order of registration, until one returns
// false or a stop is asked for; then the snapshot is flushed, whatever ended
// the loop.
template <class Ops>
void RunSnapshotPass(SnapshotThreadParts<Ops>& p, ETabulHandle event) {
  for (uint32_t i = 0;; ++i) {
    typename Ops::Counter* counter = nullptr;
    {
      // Entry i is read under the lock: Add may be replacing the array. The
      // counter itself stays alive, the array holds a reference to it.
      platform::LockGuard guard(p.lock);
      if (!p.stop && i < p.count) counter = p.counters[i];
    }
    if (counter == nullptr) break;
    // A counter that throws ends the pass like one that returns false: the
    // pass still flushes and signals its end, so later passes and Stop work.
    bool more = false;
    try {
      more = Ops::Snap(counter, p.snapshot);
    } catch (...) {
      more = false;
    }
    if (!more) break;
  }
  if (p.snapshot != nullptr) Ops::Flush(p.snapshot);
  {
    platform::LockGuard guard(p.lock);
    p.stop = false;
  }
  // The pass gives back its reference before it signals its end. Whoever
  // drops the last reference meanwhile waits for that signal, so the object,
  // and with it the snapshot's background write on the session's slot, is
  // then destroyed on that caller's thread, before its Release returns: a
  // host may stop its session right after.
  if (Ops::ReleaseSelfBase(p.self) == 0) return;  // gone: nobody waits
  // From here on only the event is touched; the waiter closes it.
  platform::SignalEvent(event);
}

// One pass on the calling thread.
template <class Ops>
void SyncSnapshotPass(SnapshotThreadParts<Ops>& p) {
  ETabulHandle event = nullptr;
  if (!BeginSnapshotPass(p, &event, true)) return;
  Ops::AddRefSelf(p.self);
  RunSnapshotPass(p, event);
}

// One pass on a new thread of lowest priority.
template <class Ops>
void AsyncSnapshotPass(SnapshotThreadParts<Ops>& p) {
  // What the new thread is handed, and deletes: the members by reference
  // (the object outlives the pass). Allocated before anything changes, so
  // that a failed allocation leaves the object as it was.
  std::unique_ptr<SnapshotThreadParts<Ops>> owned(new SnapshotThreadParts<Ops>(p));
  ETabulHandle event = nullptr;
  if (!BeginSnapshotPass(p, &event, false)) return;
  // The pass's reference, taken here so that the object outlives the pass
  // whatever the host does once AsyncRun has returned.
  Ops::AddRefSelf(p.self);

  SnapshotThreadParts<Ops>* start = owned.release();
  platform::ThreadFunction routine = [](void* argument) {
    std::unique_ptr<SnapshotThreadParts<Ops>> pass(
        static_cast<SnapshotThreadParts<Ops>*>(argument));
    // Still this pass's event: it is closed only after its signal.
    ETabulHandle published;
    {
      platform::LockGuard guard(pass->lock);
      published = pass->done;
    }
    platform::OweSignal(published, true);
    RunSnapshotPass(*pass, published);
  };

  platform::Env* env = platform::Env::Current();
  if (!env->StartThread(routine, start)) {
    delete start;
    // No thread, no pass: the published event is signalled as by a pass
    // that ran nothing, so a following Stop returns at once and closes it.
    platform::SignalEvent(event);
    Ops::ReleaseSelfBase(p.self);
    return;
  }
  env->SleepMs(kSnapshotHandoffMs);
}

// Asks a held pass to stop, waits for its end and closes its event.
template <class Ops>
void StopSnapshotPass(SnapshotThreadParts<Ops>& p) {
  ETabulHandle held;
  {
    platform::LockGuard guard(p.lock);
    held = p.done;
    if (held == nullptr) return;
    p.stop = true;
  }
  // No lock while waiting: the pass takes it before every counter.
  WaitAndRetirePass(p, held);
}

template <class Ops>
bool SnapshotPassMustStop(SnapshotThreadParts<Ops>& p) {
  platform::LockGuard guard(p.lock);
  return p.stop;
}

}  // namespace etabul
