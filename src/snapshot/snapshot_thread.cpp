// ETabulSnapshotThread: samples registered counters into one snapshot, on
// the caller's thread (SyncRun) or on a background thread of lowest
// priority (AsyncRun), and ETabul::AllocSnapshotThread. The passes, their
// hand-off and their stop are in snapshot_pass.h.
#include "ETabul.h"
#include "platform/env.h"
#include "platform/sync.h"
#include "snapshot/snapshot_pass.h"

using etabul::platform::CloseEvent;
using etabul::platform::RecursiveLock;

namespace {

// How a pass reaches the objects of this side of the DLL.
struct ThreadOps {
  using Self = ETabulSnapshotThread;
  using Counter = ITabulSnapCounter;
  using Snapshot = ETabulSnapshot;
  static void AddRefSelf(Self* self) { self->AddRef(); }
  static uint32_t ReleaseSelfBase(Self* self) { return self->ETabulUnknown::Release(); }
  static void AddRefCounter(Counter* counter) { counter->AddRef(); }
  static bool Snap(Counter* counter, Snapshot* snapshot) { return counter->Snap(snapshot); }
  static void Flush(Snapshot* snapshot) { snapshot->Flush(); }
};

using Parts = etabul::SnapshotThreadParts<ThreadOps>;

}  // namespace

ETabulSnapshotThread::ETabulSnapshotThread(ETabulSnapshot* snapshot)
    : ITabulUnknown(),
      ETabulUnknown(),
      m_ppCounters(nullptr),
      m_pSnapshot(snapshot),
      m_nCounters(0),
      m_bStop(false),
      m_hDone(nullptr) {
  RecursiveLock::Construct(&m_cs, etabul::platform::ForkRank::kSnapshotThread);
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

// The members a pass works on.
#define ETABUL_THREAD_PARTS(object)                                                        \
  Parts {                                                                                  \
    (object), *RecursiveLock::From(&(object)->m_cs), (object)->m_ppCounters,               \
        (object)->m_nCounters, (object)->m_bStop, (object)->m_hDone, (object)->m_pSnapshot \
  }

void ETabulSnapshotThread::Add(ITabulSnapCounter* counter) {
  Parts parts = ETABUL_THREAD_PARTS(this);
  etabul::AddSnapshotCounter(parts, counter);
}

void ETabulSnapshotThread::SyncRun() {
  Parts parts = ETABUL_THREAD_PARTS(this);
  etabul::SyncSnapshotPass(parts);
}

void ETabulSnapshotThread::AsyncRun() {
  Parts parts = ETABUL_THREAD_PARTS(this);
  etabul::AsyncSnapshotPass(parts);
}

void ETabulSnapshotThread::Stop() {
  Parts parts = ETABUL_THREAD_PARTS(this);
  etabul::StopSnapshotPass(parts);
}

uint32_t ETabulSnapshotThread::Release() {
  // Every Release, not only the last, first ends a pass whose event is held.
  Stop();
  return ETabulUnknown::Release();
}

bool ETabulSnapshotThread::MustStop() const {
  ETabulSnapshotThread* self = const_cast<ETabulSnapshotThread*>(this);
  Parts parts = ETABUL_THREAD_PARTS(self);
  return etabul::SnapshotPassMustStop(parts);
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
