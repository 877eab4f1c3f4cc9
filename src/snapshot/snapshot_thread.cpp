// ETabulSnapshotThread: samples registered counters into one snapshot, on
// the caller's thread (SyncRun) or on a background thread of lowest
// priority (AsyncRun), and ETabul::AllocSnapshotThread.
//
// A pass publishes its completion event in m_hDone before it runs and
// signals it when it has ended; Stop and Release wait for that signal and
// close the event. The event is made, and the pass's own reference taken,
// before the pass's thread is started, so a Stop or Release right after
// AsyncRun always finds the event, and nothing ever waits for an event that
// was never made.
#include "ETabul.h"
#include "platform/env.h"
#include "platform/sync.h"

using etabul::platform::CloseEvent;
using etabul::platform::CreateAutoResetEvent;
using etabul::platform::LockGuard;
using etabul::platform::RecursiveLock;
using etabul::platform::SignalEvent;
using etabul::platform::WaitEvent;

namespace {

// AsyncRun never returns sooner: the new pass gets a head start.
const uint32_t kHandoffMs = 20;

// The members a pass works on. The thread routine of AsyncRun has no access
// of its own to them, so the member functions that start a pass hand them
// over.
struct PassParts {
  ETabulSnapshotThread* self;
  RecursiveLock& lock;
  ITabulSnapCounter** const& counters;
  const uint32_t& count;
  bool& stop;
  ETabulHandle& done;
  ETabulSnapshot* snapshot;
};

// Makes way for a new pass and publishes its event, with the stop flag
// cleared. An event still held from an earlier pass is waited for (at once
// when that pass has ended; runs of one object never overlap) and closed
// first, so it is never replaced and leaked. False when no event can be
// made: then no pass may run.
bool BeginPass(PassParts& p, ETabulHandle* event) {
  ETabulHandle mine = nullptr;
  for (;;) {
    ETabulHandle held;
    {
      LockGuard guard(p.lock);
      held = p.done;
      if (held == nullptr && mine != nullptr) {
        p.done = mine;
        p.stop = false;
        *event = mine;
        return true;
      }
    }
    if (held == nullptr) {
      mine = CreateAutoResetEvent();
      if (mine == nullptr) return false;
      continue;
    }
    WaitEvent(held);
    bool retired = false;
    {
      LockGuard guard(p.lock);
      if (p.done == held) {
        p.done = nullptr;
        retired = true;
      }
    }
    if (retired) CloseEvent(held);
  }
}

// One pass, after BeginPass and with the pass's own reference taken: each
// counter once, in order of registration, until one returns false or a stop
// is asked for; then the snapshot is flushed, whatever ended the loop.
void RunPass(PassParts& p, ETabulHandle event) {
  for (uint32_t i = 0;; ++i) {
    ITabulSnapCounter* counter = nullptr;
    {
      // Entry i is read under the lock: Add may be replacing the array. The
      // counter itself stays alive, the array holds a reference to it.
      LockGuard guard(p.lock);
      if (!p.stop && i < p.count) counter = p.counters[i];
    }
    if (counter == nullptr) break;
    if (!counter->Snap(p.snapshot)) break;
  }
  if (p.snapshot != nullptr) p.snapshot->Flush();
  {
    LockGuard guard(p.lock);
    p.stop = false;
  }
  // The pass gives back its reference before it signals its end. Whoever
  // drops the last reference meanwhile waits for that signal, so the object,
  // and with it the snapshot's background write on the session's slot, is
  // then destroyed on that caller's thread, before its Release returns: a
  // host may stop its session right after. Only the qualified Release: the
  // override would wait for this very pass.
  if (p.self->ETabulUnknown::Release() == 0) return;  // gone: nobody waits
  // From here on only the event is touched; the waiter closes it.
  SignalEvent(event);
}

}  // namespace

ETabulSnapshotThread::ETabulSnapshotThread(ETabulSnapshot* snapshot)
    : ITabulUnknown(),
      ETabulUnknown(),
      m_ppCounters(nullptr),
      m_pSnapshot(snapshot),
      m_nCounters(0),
      m_bStop(false),
      m_hDone(nullptr) {
  RecursiveLock::Construct(&m_cs);
  // A null snapshot is tolerated: passes then call the counters with null
  // and flush nothing.
  if (m_pSnapshot != nullptr) m_pSnapshot->AddRef();
}

ETabulSnapshotThread::~ETabulSnapshotThread() {
  for (uint32_t i = 0; i < m_nCounters; ++i) m_ppCounters[i]->Release();
  delete[] m_ppCounters;
  m_ppCounters = nullptr;
  m_nCounters = 0;
  // The snapshot's last reference starts the write of what is pending.
  if (m_pSnapshot != nullptr) m_pSnapshot->Release();
  m_pSnapshot = nullptr;
  // Every way to the last reference closes the event; this only guards
  // against a reference given back past the override.
  if (m_hDone != nullptr) CloseEvent(m_hDone);
  m_hDone = nullptr;
  RecursiveLock::Destroy(&m_cs);
}

void ETabulSnapshotThread::Add(ITabulSnapCounter* counter) {
  if (counter == nullptr) return;
  LockGuard guard(*RecursiveLock::From(&m_cs));
  if (m_nCounters == UINT32_MAX) return;
  // Allocated first: if that fails, list and counter are untouched.
  ITabulSnapCounter** grown = new ITabulSnapCounter*[m_nCounters + 1];
  for (uint32_t i = 0; i < m_nCounters; ++i) grown[i] = m_ppCounters[i];
  delete[] m_ppCounters;
  counter->AddRef();
  grown[m_nCounters] = counter;
  m_ppCounters = grown;
  ++m_nCounters;
}

void ETabulSnapshotThread::SyncRun() {
  PassParts parts{
      this, *RecursiveLock::From(&m_cs), m_ppCounters, m_nCounters, m_bStop, m_hDone, m_pSnapshot};
  ETabulHandle event = nullptr;
  if (!BeginPass(parts, &event)) return;
  AddRef();
  RunPass(parts, event);
}

void ETabulSnapshotThread::AsyncRun() {
  PassParts parts{
      this, *RecursiveLock::From(&m_cs), m_ppCounters, m_nCounters, m_bStop, m_hDone, m_pSnapshot};
  ETabulHandle event = nullptr;
  if (!BeginPass(parts, &event)) return;
  // The pass's reference, taken here so that the object outlives the pass
  // whatever the host does once AsyncRun has returned.
  AddRef();

  // Declared in a member function, the routine may reach the members.
  etabul::platform::ThreadFunction routine = [](void* argument) {
    ETabulSnapshotThread* self = static_cast<ETabulSnapshotThread*>(argument);
    PassParts pass{self,
                   *RecursiveLock::From(&self->m_cs),
                   self->m_ppCounters,
                   self->m_nCounters,
                   self->m_bStop,
                   self->m_hDone,
                   self->m_pSnapshot};
    // Still this pass's event: it is closed only after its signal.
    ETabulHandle published;
    {
      LockGuard guard(pass.lock);
      published = pass.done;
    }
    RunPass(pass, published);
  };

  etabul::platform::Env* env = etabul::platform::Env::Current();
  if (!env->StartThread(routine, this)) {
    // No thread, no pass: the published event is signalled as by a pass
    // that ran nothing, so a following Stop returns at once and closes it.
    SignalEvent(event);
    ETabulUnknown::Release();
    return;
  }
  env->SleepMs(kHandoffMs);
}

void ETabulSnapshotThread::Stop() {
  ETabulHandle held;
  {
    LockGuard guard(*RecursiveLock::From(&m_cs));
    held = m_hDone;
    if (held == nullptr) return;
    m_bStop = true;
  }
  // No lock while waiting: the pass takes it before every counter.
  WaitEvent(held);
  bool retired = false;
  {
    LockGuard guard(*RecursiveLock::From(&m_cs));
    if (m_hDone == held) {
      m_hDone = nullptr;
      retired = true;
    }
  }
  if (retired) CloseEvent(held);
}

uint32_t ETabulSnapshotThread::Release() {
  // Every Release, not only the last, first ends a pass whose event is held.
  Stop();
  return ETabulUnknown::Release();
}

bool ETabulSnapshotThread::MustStop() const {
  LockGuard guard(*RecursiveLock::From(&m_cs));
  return m_bStop;
}

ETabulSnapshotThread* ETabul::AllocSnapshotThread(bool force) {
  ETabulSnapshot* snapshot = AllocSnapshot(force);
  if (snapshot == nullptr) return nullptr;
  // Gives back AllocSnapshot's reference on every way out: the thread object
  // takes its own, and becomes the snapshot's only holder.
  struct Handover {
    ETabulSnapshot* snapshot;
    ~Handover() { snapshot->Release(); }
  } handover{snapshot};
  return new ETabulSnapshotThread(snapshot);
}
