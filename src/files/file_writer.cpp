#include "files/file_writer.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "files/crc32.h"
#include "files/file_format.h"
#include "files/file_naming.h"
#include "platform/env.h"

namespace {

using etabul::platform::Env;
using etabul::platform::LockGuard;
using etabul::platform::LogFile;
using etabul::platform::OpenResult;

// Capacity of a path; a longer one fails the write instead of being cut.
const size_t kPathCapacity = 4096;
// How long the end of the process waits for running background writes.
const uint32_t kExitWaitMs = 5000;
const uint32_t kPollMs = 1;

// Lives from the library's load to its unload: the global file lock and the
// count of background writes in progress. Its destructor lets running
// writes end before the lock goes, so no writer ever holds a destroyed lock.
class FileLockHolder {
 public:
  FileLockHolder() {
    // Made before this holder, so that it is destroyed after it: the wait
    // below and the writers it waits for still have their Env.
    Env::Default();
  }
  ~FileLockHolder() { Wait(Env::Default(), kExitWaitMs); }

  bool Wait(Env* env, uint32_t timeoutMs) {
    for (uint32_t waited = 0; m_nRunning.load(std::memory_order_acquire) != 0; waited += kPollMs) {
      if (waited >= timeoutMs) return false;
      env->SleepMs(kPollMs);
    }
    return true;
  }

  etabul::platform::RecursiveLock m_lock;
  std::atomic<uint32_t> m_nRunning{0};
};

FileLockHolder& Holder() {
  static FileLockHolder holder;
  return holder;
}

// The lock is created when the library is loaded, not at its first use.
[[maybe_unused]] const bool g_bHolderMade = (Holder(), true);

// Entry of a background thread: the write, then the end of its count, the
// last thing the thread touches.
void BackgroundWriteMain(void* job) {
  WriteJobThread(job);
  Holder().m_nRunning.fetch_sub(1, std::memory_order_release);
}

// True when the file holds a valid header (read into header) whose record
// bytes are all in the file. Sets *ioError when a read failed.
bool ReadValidHeader(LogFile* file, unsigned char* header, bool* ioError) {
  namespace format = etabul::format;
  size_t got = 0;
  if (!file->ReadAt(0, header, format::kHeaderSize, &got)) {
    *ioError = true;
    return false;
  }
  if (got != format::kHeaderSize || header[0] != format::kVersion) return false;
  uint32_t count = format::ReadU32(header + format::kRecordCountOffset);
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

CTabulFileJob::CTabulFileJob()
    : m_pPending(nullptr), m_bErrors(0), m_bWeekly(0), m_dwMaxLogSize(104857600u) {
  std::memset(static_cast<void*>(&m_context), 0, sizeof m_context);
}

CTabulFileJob::~CTabulFileJob() { delete m_pPending; }

bool WriteJob(CTabulFileJob* job) {
  namespace format = etabul::format;
  if (job == nullptr || job->m_pPending == nullptr) return true;
  Env* env = Env::Current();

  // The cap counts what the folder holds before this batch.
  if (job->m_szFolder.empty()) return false;
  if (env->FolderSize(job->m_szFolder) > job->m_dwMaxLogSize) return false;

  std::vector<char> path(kPathCapacity);
  BuildFileName(job->m_context, job->m_szFolder.c_str(), job->m_bErrors, job->m_bWeekly,
                path.data(), path.size());
  if (path[0] == '\0') return false;

  // The whole batch in one buffer, encoded before the lock is taken.
  uint64_t total = 0;
  for (const CTabulNode* node = job->m_pPending; node != nullptr; node = node->m_pNext) {
    total += node->GetSize();
  }
  if (total > UINT32_MAX) return false;
  std::vector<unsigned char> batch(static_cast<size_t>(total));
  size_t at = 0;
  for (const CTabulNode* node = job->m_pPending; node != nullptr; node = node->m_pNext) {
    node->Serialize(batch.data() + at);
    at += node->GetSize();
  }

  unsigned char header[format::kHeaderSize];
  LockGuard guard(etabul::GlobalFileLock());
  std::unique_ptr<LogFile> file;
  OpenResult opened = env->OpenLogFile(path.data(), &file);
  if (opened == OpenResult::kFailed || !file) return false;

  bool ioError = false;
  // A file this call created may already hold another process's batch: it
  // could take the file's lock between the creation and ours. So the header
  // is read whatever the open said.
  bool valid = ReadValidHeader(file.get(), header, &ioError);
  // A file that cannot be read is left alone rather than started afresh.
  if (ioError) return false;
  if (!valid) {
    // Started afresh: a new header, records from offset 149 on.
    format::BuildHeader(job->m_context, job->m_bErrors != 0, header);
    if (!file->WriteAt(0, header, format::kHeaderSize)) {
      // Whatever part arrived must not pass for a header next time.
      const unsigned char none = 0;
      file->WriteAt(0, &none, 1);
      return false;
    }
  }

  uint32_t count = format::ReadU32(header + format::kRecordCountOffset);
  uint32_t crc = format::ReadU32(header + format::kCrcOffset);
  if (uint64_t{count} + total > UINT32_MAX) return false;

  // Records first: until the header is rewritten they are stray bytes that
  // the next write overwrites.
  if (!file->WriteAt(uint64_t{format::kHeaderSize} + count, batch.data(), batch.size()) ||
      !file->Flush()) {
    return false;
  }

  unsigned char previous[format::kCrcStart];
  std::memcpy(previous, header, sizeof previous);
  format::WriteU32(header + format::kRecordCountOffset, count + static_cast<uint32_t>(total));
  format::WriteU32(header + format::kCrcOffset,
                   etabul::Crc32Continue(crc, batch.data(), batch.size()));
  if (!file->WriteAt(0, header, format::kHeaderSize) || !file->Flush()) {
    // Put the previous count and CRC back, so the header stays true.
    file->WriteAt(0, previous, sizeof previous);
    file->Flush();
    return false;
  }
  return true;
}

void WriteJobThread(void* job) {
  CTabulFileJob* owned = static_cast<CTabulFileJob*>(job);
  WriteJob(owned);
  delete owned;
}

void StartBackgroundWrite(CTabulFileJob* job) {
  if (job == nullptr) return;
  FileLockHolder& holder = Holder();
  // Counted before the thread exists, so that a wait never misses it.
  holder.m_nRunning.fetch_add(1, std::memory_order_relaxed);
  if (Env::Current()->StartThread(BackgroundWriteMain, job)) return;
  holder.m_nRunning.fetch_sub(1, std::memory_order_release);
  // No thread: write here instead, and drop the records if that fails too.
  WriteJobThread(job);
}

namespace etabul {

platform::RecursiveLock& GlobalFileLock() { return Holder().m_lock; }

bool WaitForBackgroundWrites(uint32_t timeoutMs) {
  return Holder().Wait(platform::Env::Current(), timeoutMs);
}

}  // namespace etabul
