// The pool's threads on Win32: CreateThread, lowered to the lowest priority
// at once, each holding a reference to our DLL for its whole life; a slim
// reader/writer lock and a condition variable. There is no fork.
#include <windows.h>

#include <new>

#include "platform/thread_pool.h"

namespace etabul::platform {

namespace {

struct RawStart {
  ThreadFunction main;
  void* argument;
  HMODULE pinned;  // our DLL, held for the thread's life; null in an executable
};

DWORD WINAPI RawThreadMain(LPVOID raw) {
  const RawStart start = *static_cast<RawStart*>(raw);
  delete static_cast<RawStart*>(raw);
  start.main(start.argument);
  // Drop the reference and end in one call that does not return here, so
  // the DLL may be unloaded the moment this thread lets go of it.
  if (start.pinned != nullptr) FreeLibraryAndExitThread(start.pinned, 0);
  return 0;
}

// Takes a reference to the DLL this code lives in, so that a host's
// FreeLibrary cannot unload it under a running thread. Null when the code is
// linked into the executable itself, which is never unloaded.
HMODULE PinOwnModule() {
  const DWORD lookup =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  const LPCWSTR address = reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&RawThreadMain));
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(lookup, address, &module) || module == GetModuleHandleW(nullptr)) {
    return nullptr;
  }
  HMODULE pinned = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &pinned)) {
    return nullptr;
  }
  return pinned;
}

}  // namespace

// Default security and stack, started at once, then lowered to the lowest
// priority; the handle is closed at once as nobody waits for the thread.
bool StartLowPriorityThread(ThreadFunction main, void* argument) {
  RawStart* start = new (std::nothrow) RawStart{main, argument, nullptr};
  if (start == nullptr) return false;
  const HMODULE pinned = PinOwnModule();
  start->pinned = pinned;
  HANDLE thread = CreateThread(nullptr, 0, RawThreadMain, start, 0, nullptr);
  if (thread == nullptr) {
    delete start;
    if (pinned != nullptr) FreeLibrary(pinned);
    return false;
  }
  SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
  CloseHandle(thread);
  return true;
}

namespace {

static_assert(sizeof(SRWLOCK) <= 64 && sizeof(CONDITION_VARIABLE) <= 64,
              "the lock and the condition fit their storage");

SRWLOCK* LockIn(unsigned char* storage) {
  return std::launder(reinterpret_cast<SRWLOCK*>(storage));
}

CONDITION_VARIABLE* ConditionIn(unsigned char* storage) {
  return std::launder(reinterpret_cast<CONDITION_VARIABLE*>(storage));
}

}  // namespace

PoolLock::PoolLock() { InitializeSRWLock(new (m_storage) SRWLOCK); }

PoolLock::~PoolLock() {}

void PoolLock::Lock() { AcquireSRWLockExclusive(LockIn(m_storage)); }

void PoolLock::Unlock() { ReleaseSRWLockExclusive(LockIn(m_storage)); }

PoolCondition::PoolCondition() { InitializeConditionVariable(new (m_storage) CONDITION_VARIABLE); }

PoolCondition::~PoolCondition() {}

// Milliseconds are the finest wait: a shorter one becomes one.
void PoolCondition::Wait(PoolLock* lock, uint64_t timeoutUs) {
  uint64_t milliseconds = (timeoutUs + 999) / 1000;
  if (milliseconds == 0) milliseconds = 1;
  if (milliseconds >= INFINITE) milliseconds = INFINITE - 1;
  SleepConditionVariableSRW(ConditionIn(m_storage), LockIn(lock->m_storage),
                            static_cast<DWORD>(milliseconds), 0);
}

void PoolCondition::Signal() { WakeConditionVariable(ConditionIn(m_storage)); }

void PoolCondition::Broadcast() { WakeAllConditionVariable(ConditionIn(m_storage)); }

}  // namespace etabul::platform
