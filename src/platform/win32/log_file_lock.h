// The lock of a log file on Windows, shared by the library's writer and the
// reader (etabul-dump): one byte far beyond any file's end, locked
// exclusively by a writer for as long as it has the file open and shared by
// a reader while it takes the file's header and size. Windows byte-range
// locks are mandatory, so the byte lies outside the data: reads and writes
// of the records never meet the lock, as with flock on POSIX. Writers also
// exclude each other by the file's share mode (they share it for reading
// only).
#pragma once

#include <windows.h>

namespace etabul::platform {

// LOCKFILE_FAIL_IMMEDIATELY: true when taken, false (GetLastError()
// ERROR_LOCK_VIOLATION) while another handle holds it the other way.
inline bool TryLockLogFile(HANDLE file, bool exclusive) {
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFFu;
  at.OffsetHigh = 0x7FFFFFFFu;
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return LockFileEx(file, flags, 0, 1, 0, &at) != 0;
}

inline void UnlockLogFile(HANDLE file) {
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFFu;
  at.OffsetHigh = 0x7FFFFFFFu;
  UnlockFileEx(file, 0, 1, 0, &at);
}

}  // namespace etabul::platform
