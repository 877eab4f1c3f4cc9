// ITabulUnknown and ETabulUnknown: the reference count shared by every
// object of the snapshot subsystem. The count has a lock of its own, held
// only while the count is read and updated, and in the list of count locks
// that fork() takes (platform/sync.h).
#include "ETabul.h"
#include "platform/sync.h"

using etabul::platform::ForkRank;
using etabul::platform::LockGuard;
using etabul::platform::RecursiveLock;

// Pure, but every derived destructor ends here, so it needs a body.
ITabulUnknown::~ITabulUnknown() {}

ETabulUnknown::ETabulUnknown() : ITabulUnknown(), m_nRefCount(1) {
  RecursiveLock::Construct(&m_cs, ForkRank::kCount);
}

// Neither the count nor the lock comes over from the other object.
ETabulUnknown::ETabulUnknown(const ETabulUnknown& other) : ITabulUnknown(other), m_nRefCount(1) {
  RecursiveLock::Construct(&m_cs, ForkRank::kCount);
}

ETabulUnknown& ETabulUnknown::operator=(const ETabulUnknown&) { return *this; }

ETabulUnknown::~ETabulUnknown() { RecursiveLock::Destroy(&m_cs); }

uint32_t ETabulUnknown::AddRef() {
  LockGuard guard(*RecursiveLock::From(&m_cs));
  return ++m_nRefCount;
}

uint32_t ETabulUnknown::Release() {
  {
    LockGuard guard(*RecursiveLock::From(&m_cs));
    if (m_nRefCount != 1) return --m_nRefCount;
  }
  // The last reference: the count stays at 1 and the most-derived
  // destructor runs, after the lock has been left (it destroys the lock).
  delete this;
  return 0;
}
