// Locks and events on Win32: the lock is a critical section (the storage of
// the exported classes is one), events are kernel auto-reset events.
#include <windows.h>

#include <new>

#include "platform/sync.h"

namespace etabul::platform {

// No fork on Windows: the rank is not needed.
RecursiveLock::RecursiveLock(ForkRank) { InitializeCriticalSection(&m_native); }

RecursiveLock::~RecursiveLock() { DeleteCriticalSection(&m_native); }

void RecursiveLock::Enter() { EnterCriticalSection(&m_native); }

void RecursiveLock::Leave() { LeaveCriticalSection(&m_native); }

RecursiveLock* RecursiveLock::Construct(ETabulCriticalSection* storage, ForkRank rank) {
  return new (storage) RecursiveLock(rank);
}

RecursiveLock* RecursiveLock::From(ETabulCriticalSection* storage) {
  return std::launder(reinterpret_cast<RecursiveLock*>(storage));
}

void RecursiveLock::Destroy(ETabulCriticalSection* storage) { From(storage)->~RecursiveLock(); }

// Default security, auto-reset, not signalled, no name.
ETabulHandle CreateAutoResetEvent() { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }

void SignalEvent(ETabulHandle event) {
  if (event != nullptr) SetEvent(event);
}

// A null handle returns at once: nothing may wait for an event never made.
void WaitEvent(ETabulHandle event) {
  if (event != nullptr) WaitForSingleObject(event, INFINITE);
}

void CloseEvent(ETabulHandle event) {
  if (event != nullptr) CloseHandle(event);
}

// Nothing is owed across a fork where there is none.
void OweSignal(ETabulHandle, bool) {}

void AtFork(ForkRank, void (*)(), void (*)(), void (*)()) {}

}  // namespace etabul::platform
