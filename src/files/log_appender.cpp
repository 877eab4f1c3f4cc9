#include "files/log_appender.h"

#include <cstring>
#include <memory>

#include "files/coding.h"
#include "files/crc32.h"
#include "files/file_format.h"

namespace etabul {

namespace {

using platform::LockGuard;
using platform::LogFile;
using platform::OpenResult;

// True when the file holds a valid header (read into header) whose record
// bytes are all in the file. Sets *ioError when a read failed.
bool ReadValidHeader(LogFile* file, unsigned char* header, bool* ioError) {
  size_t got = 0;
  if (!file->ReadAt(0, header, format::kHeaderSize, &got)) {
    *ioError = true;
    return false;
  }
  if (got != format::kHeaderSize || header[format::kVersionOffset] != format::kVersion) {
    return false;
  }
  const uint32_t count = DecodeFixed32(header + format::kRecordCountOffset);
  if (count == 0) return true;
  // The last record byte the header claims must be there.
  unsigned char last;
  got = 0;
  if (!file->ReadAt(uint64_t{format::kHeaderSize} + count - 1, &last, 1, &got)) {
    *ioError = true;
    return false;
  }
  return got == 1;
}

}  // namespace

platform::RecursiveLock& GlobalFileLock() {
  // Never destroyed: a write may still end while the process exits.
  static platform::RecursiveLock* const lock =
      new platform::RecursiveLock(platform::ForkRank::kLogFiles);
  return *lock;
}

// Made when the library is loaded, not at its first use.
[[maybe_unused]] const bool g_bGlobalFileLockMade = (GlobalFileLock(), true);

LogAppender::LogAppender(platform::Env* env, const std::string& path, const ETabulContext& context,
                         bool errors)
    : m_env(env), m_path(path), m_context(context), m_errors(errors) {}

bool HasValidHeader(platform::Env* env, const std::string& path) {
  std::string content;
  if (!env->ReadWholeFile(path, format::kHeaderSize, &content)) return false;
  return content.size() == format::kHeaderSize &&
         static_cast<unsigned char>(content[format::kVersionOffset]) == format::kVersion;
}

bool LogAppender::Open(std::unique_ptr<LogFile>* file, bool* held) {
  const OpenResult opened = m_env->OpenLogFile(m_path, file);
  if (opened == OpenResult::kHeld) *held = true;
  if (opened == OpenResult::kFailed || opened == OpenResult::kHeld || !*file) return false;
  bool ioError = false;
  // A file this call created may already hold another process's batch: it
  // could take the file's lock between the creation and ours. So the header
  // is read whatever the open said.
  const bool valid = ReadValidHeader(file->get(), m_header, &ioError);
  // A file that cannot be read is left alone rather than started afresh.
  if (ioError) return false;
  if (valid) return true;
  // Started afresh: a new header, records from offset 149 on.
  format::BuildHeader(m_context, m_errors, m_header);
  if (!(*file)->WriteAt(0, m_header, format::kHeaderSize)) {
    // Whatever part arrived must not pass for a header next time.
    const unsigned char none = 0;
    (*file)->WriteAt(0, &none, 1);
    return false;
  }
  return true;
}

size_t LogAppender::Append(const unsigned char* data, const size_t* sizes, size_t count,
                           bool* held) {
  bool heldHere = false;
  if (held == nullptr) held = &heldHere;
  *held = false;
  if (count == 0) return 0;
  LockGuard guard(GlobalFileLock());
  std::unique_ptr<LogFile> file;
  if (!Open(&file, held)) return 0;

  const uint32_t before = DecodeFixed32(m_header + format::kRecordCountOffset);
  const uint32_t crcBefore = DecodeFixed32(m_header + format::kCrcOffset);
  const uint64_t start = uint64_t{format::kHeaderSize} + before;

  // The batches the record count can take.
  size_t fitting = 0;
  uint64_t total = 0;
  while (fitting < count && before + total + sizes[fitting] <= UINT32_MAX) {
    total += sizes[fitting];
    ++fitting;
  }
  if (fitting == 0) return 0;

  // Records first: until the header is rewritten they are stray bytes that
  // the next write overwrites. All of them in one call; when that fails,
  // batch by batch again from the start, so that every batch that fits is
  // kept.
  size_t written = fitting;
  uint64_t bytes = total;
  if (!file->WriteAt(start, data, static_cast<size_t>(total)) || !file->Flush()) {
    written = 0;
    bytes = 0;
    if (fitting > 1) {
      while (written < fitting && file->WriteAt(start + bytes, data + bytes, sizes[written]) &&
             file->Flush()) {
        bytes += sizes[written];
        ++written;
      }
    }
    if (written == 0) return 0;
  }

  unsigned char previous[format::kCrcStart];
  std::memcpy(previous, m_header, sizeof previous);
  const uint32_t crc = Crc32Continue(crcBefore, data, static_cast<size_t>(bytes));
  EncodeFixed32(m_header + format::kRecordCountOffset, before + static_cast<uint32_t>(bytes));
  EncodeFixed32(m_header + format::kCrcOffset, crc);
  if (!file->WriteAt(0, m_header, format::kHeaderSize) || !file->Flush()) {
    // Put the previous count and CRC back, so the header stays true.
    file->WriteAt(0, previous, sizeof previous);
    file->Flush();
    return 0;
  }
  return written;
}

}  // namespace etabul
