// The reader's files on POSIX: open(2) read-only, flock(2) shared, pread(2).
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "platform/reader/read_file.h"

namespace etabul::platform {

namespace {

constexpr uint32_t kLockRetryMs = 10;

// Monotonic, so setting the system clock cannot stretch or cut short a wait; 3 s and 250,000,000
// ns give 3250.
uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace

std::unique_ptr<ReadFile> ReadFile::Open(const std::string& path, std::string* error) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  // Checks the opened descriptor, not the path, so the file tested is the one later read even if
  // the path is replaced meanwhile.
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = S_ISDIR(info.st_mode) ? "Is a directory" : "not a regular file";
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<ReadFile>(new ReadFile(fd));
}

ReadFile::~ReadFile() { close(m_fd); }

// Tries before looking at the time, so a waitMs of 0 still makes one attempt. With 25, attempts
// come at about 0, 10, 20 and 30 ms, then it gives up. An error other than a held lock returns
// false at once.
bool ReadFile::LockShared(uint32_t waitMs) {
  const uint64_t start = NowMs();
  for (;;) {
    if (flock(m_fd, LOCK_SH | LOCK_NB) == 0) {
      m_locked = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (NowMs() - start >= waitMs) return false;
    PauseMs(kLockRetryMs);
  }
}

void ReadFile::Unlock() {
  // Without a lock held this does nothing, so it may be called after a failed LockShared.
  if (m_locked) flock(m_fd, LOCK_UN);
  m_locked = false;
}

bool ReadFile::Size(uint64_t* size, std::string* error) {
  struct stat info {};
  if (fstat(m_fd, &info) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  *size = static_cast<uint64_t>(info.st_size);
  return true;
}

bool ReadFile::ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got, std::string* error) {
  size_t total = 0;
  // One pread may deliver less than asked: if 60 of 100 bytes arrive, the next call asks for 40 at
  // offset + 60.
  while (total < n) {
    const uint64_t at = offset + total;
    // An offset that off_t cannot hold counts as the end of the file: the call succeeds with what
    // has arrived so far.
    if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) break;
    const ssize_t r =
        pread(m_fd, static_cast<char*>(buffer) + total, n - total, static_cast<off_t>(at));
    if (r < 0) {
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      *got = total;
      return false;
    }
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  *got = total;
  return true;
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void PauseMs(uint32_t milliseconds) {
  timespec pause{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted sleep leaves the remaining time in pause, so the next call sleeps only for the
  // rest.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace etabul::platform
