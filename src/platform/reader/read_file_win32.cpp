// The reader's files on Windows: CreateFileW on the UTF-8 path made wide,
// the shared side of the writers' lock (platform/win32/log_file_lock.h),
// reads at an offset.
//
// The library's writer shares its files for reading and holds their lock
// exclusively while it has them open, so the reader opens a file at any
// time and takes the lock for the header and size, as on POSIX. A file that
// another program holds without sharing is waited for a bounded time.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "platform/reader/read_file.h"
#include "platform/win32/log_file_lock.h"
#include "platform/win32/wide_text.h"

namespace etabul::platform {

namespace {

constexpr uint32_t kLockRetryMs = 10;
// As long as the library's writer waits for a file another program holds.
constexpr DWORD kOpenWaitMs = 2000;

// The system's reason, in the words the POSIX reader uses where they match.
std::string Reason(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
      return "Permission denied";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "held by another process";
    default:
      return "Windows error " + std::to_string(code);
  }
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

std::unique_ptr<ReadFile> ReadFile::Open(const std::string& path, std::string* error) {
  std::wstring wide;
  if (!Utf8ToWide(path, &wide) || wide.empty()) {
    *error = "No such file or directory";
    return nullptr;
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = "Is a directory";
    return nullptr;
  }
  const DWORD start = GetTickCount();
  HANDLE file;
  for (;;) {
    file = CreateFileW(wide.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    const DWORD code = GetLastError();
    if (code != ERROR_SHARING_VIOLATION || GetTickCount() - start >= kOpenWaitMs) {
      *error = Reason(code);
      return nullptr;
    }
    Sleep(kLockRetryMs);
  }
  // A pipe, console or device could block the read or mean nothing.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    *error = "not a regular file";
    return nullptr;
  }
  // The handle as a C runtime descriptor, the form the class keeps.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    *error = "too many open files";
    return nullptr;
  }
  return std::unique_ptr<ReadFile>(new ReadFile(fd));
}

ReadFile::~ReadFile() {
  Unlock();
  _close(m_fd);  // closes the handle too
}

bool ReadFile::LockShared(uint32_t waitMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (TryLockLogFile(HandleOf(m_fd), false)) {
      m_locked = true;
      return true;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) return false;
    if (GetTickCount() - start >= waitMs) return false;
    PauseMs(kLockRetryMs);
  }
}

void ReadFile::Unlock() {
  if (m_locked) UnlockLogFile(HandleOf(m_fd));
  m_locked = false;
}

bool ReadFile::Size(uint64_t* size, std::string* error) {
  LARGE_INTEGER bytes{};
  if (!GetFileSizeEx(HandleOf(m_fd), &bytes)) {
    *error = Reason(GetLastError());
    return false;
  }
  *size = static_cast<uint64_t>(bytes.QuadPart);
  return true;
}

bool ReadFile::ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got, std::string* error) {
  size_t total = 0;
  while (total < n) {
    const uint64_t at = offset + total;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const size_t left = n - total;
    const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD read = 0;
    if (!::ReadFile(HandleOf(m_fd), static_cast<char*>(buffer) + total, want, &read, &where)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      *error = Reason(code);
      *got = total;
      return false;
    }
    if (read == 0) break;
    total += read;
  }
  *got = total;
  return true;
}

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void PauseMs(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace etabul::platform
