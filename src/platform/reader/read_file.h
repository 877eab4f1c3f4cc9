// What the log reader (etabul-dump) needs of the operating system: a file
// opened for reading that can take the shared side of the lock the library's
// writer holds exclusively while it appends, a terminal test and a pause.
// Part of the reader only; the library does not link it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace etabul::platform {

class ReadFile {
 public:
  // Opens path for reading only. Null, with *error set to the system's
  // reason ("Permission denied"), when it cannot be opened; a folder, pipe
  // or device is refused (a read from it could block or mean nothing).
  static std::unique_ptr<ReadFile> Open(const std::string& path, std::string* error);

  ~ReadFile();
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  // Takes the shared lock, waiting at most waitMs while a writer holds it.
  // False when the wait ran out (the file is then read without the lock).
  bool LockShared(uint32_t waitMs);
  void Unlock();

  // The file's current size; false (with *error) when it cannot be known.
  bool Size(uint64_t* size, std::string* error);
  // Reads up to n bytes at offset; *got is how many arrived (fewer only at
  // the end of the file). False, with *error, on an I/O error.
  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got, std::string* error);

 private:
  explicit ReadFile(int fd) : m_fd(fd) {}
  int m_fd;
  bool m_locked = false;
};

// Whether the standard error stream is a terminal.
bool StandardErrorIsTerminal();

void PauseMs(uint32_t milliseconds);

}  // namespace etabul::platform
