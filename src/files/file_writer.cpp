#include "files/file_writer.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "files/coding.h"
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
// Bounded memory under any burst: at most this many batches are handed to
// background writers and not yet written. The host thread that would hand
// over one more writes it itself instead (waiting for its turn at the file),
// so no record is dropped for want of a writer and nothing waits in memory
// beyond 16 batches of 50 log records, each held as its records or as its
// encoded bytes: at most about 0.5 MiB a batch (1 MiB while it is encoded)
// with every text at its 10,240-byte limit, some 2 to 5 KiB with short texts.
const uint32_t kMaxBackgroundWrites = 16;
// The largest buffer kept for the records of a write group.
const size_t kMaxGroupBuffer = 1 << 20;

// One encoded batch on its way to its file. Writers hand their batches to
// one writer at a time, which writes every batch waiting for the same file
// with one opening of that file (a write group): the file is opened, its
// header read and rewritten once per group instead of once per batch.
struct PendingWrite {
  std::string path;
  std::string folder;  // whose total the cap limits
  uint32_t maxLogSize = 0;
  ETabulContext context;  // for the header of a new file
  bool errors = false;
  std::vector<unsigned char> bytes;
  // Nobody waits for it: the writer of its group deletes it and ends its
  // count among the background writes.
  bool background = false;
  // For a caller that waits: signalled when the batch is written, or when
  // the caller is to write the next group itself.
  ETabulHandle signal = nullptr;
  bool finished = false;
  bool result = false;
  bool leads = false;
  PendingWrite* next = nullptr;
  PendingWrite* wakeNext = nullptr;
};

// Lives from the library's load to its unload: the global file lock, the
// batches waiting to be written and the count of background writes in
// progress. Its destructor lets running writes end before the locks go, so
// no writer ever holds a destroyed lock.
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

  // A background batch is done: written, failed or dropped.
  void BatchesDone(uint32_t count) {
    m_nBacklog.fetch_sub(count, std::memory_order_relaxed);
    m_nRunning.fetch_sub(count, std::memory_order_release);  // the last touch
  }

  etabul::platform::RecursiveLock m_lock;
  // Background batches handed over and not yet written, and threads
  // writing groups: what the end of the process waits for.
  std::atomic<uint32_t> m_nRunning{0};
  // Background batches handed over and not yet written: what the bound on
  // memory counts.
  std::atomic<uint32_t> m_nBacklog{0};

  // The batches waiting for the writer, oldest first, and whether a thread
  // is writing groups now (guarded by m_queueLock).
  etabul::platform::RecursiveLock m_queueLock;
  PendingWrite* m_pHead = nullptr;
  PendingWrite* m_pTail = nullptr;
  bool m_bWriting = false;
};

FileLockHolder& Holder() {
  static FileLockHolder holder;
  return holder;
}

// The lock is created when the library is loaded, not at its first use.
[[maybe_unused]] const bool g_bHolderMade = (Holder(), true);

// Set while this thread writes groups: a write it starts meanwhile (from an
// Env hook, say) is written at once instead of waiting for itself.
thread_local bool t_bWritingGroups = false;

bool Submit(PendingWrite* write);

// Entry of a background thread: the batch goes to the writer of groups, and
// from then on the batch carries the count the thread was started with.
void BackgroundWriteMain(void* job);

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
  uint32_t count = etabul::DecodeFixed32(header + format::kRecordCountOffset);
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

enum class GroupResult { kWritten, kFailed, kTooLarge };

// Names the file and encodes the whole batch into one buffer, before the
// batch joins the others waiting for the writer. False when the write fails
// here.
bool Prepare(CTabulFileJob* job, PendingWrite* write) {
  if (job->m_szFolder.empty()) return false;

  std::vector<char> path(kPathCapacity);
  BuildFileName(job->m_context, job->m_szFolder.c_str(), job->m_bErrors, job->m_bWeekly,
                path.data(), path.size());
  if (path[0] == '\0') return false;

  uint64_t total = 0;
  for (const CTabulNode* node = job->m_pPending; node != nullptr; node = node->m_pNext) {
    total += node->GetSize();
  }
  if (total > UINT32_MAX) return false;
  write->bytes.resize(static_cast<size_t>(total));
  size_t at = 0;
  for (const CTabulNode* node = job->m_pPending; node != nullptr; node = node->m_pNext) {
    node->Serialize(write->bytes.data() + at);
    at += node->GetSize();
  }
  write->path = path.data();
  write->folder = job->m_szFolder;
  write->maxLogSize = job->m_dwMaxLogSize;
  std::memcpy(static_cast<void*>(&write->context), &job->m_context, sizeof write->context);
  write->errors = job->m_bErrors != 0;
  return true;
}

// The records of a group in one buffer, kept by the writer of groups from
// one group to the next, up to 1 MiB; null for a larger group or when it
// cannot grow (the batches are then written one call each).
unsigned char* GroupBuffer(size_t size) {
  static unsigned char* buffer = nullptr;
  static size_t capacity = 0;
  if (size > kMaxGroupBuffer) return nullptr;
  if (size > capacity) {
    unsigned char* grown = new (std::nothrow) unsigned char[size];
    if (grown == nullptr) return nullptr;
    delete[] buffer;
    buffer = grown;
    capacity = size;
  }
  return buffer;
}

// Appends the batches of a group (one file, chained through next, in their
// order) with one opening of the file. Every batch counts in the header, or
// none does. kTooLarge: together they would take the record count past
// 2^32 - 1 (nothing was appended).
GroupResult WriteGroup(Env* env, PendingWrite* group) {
  namespace format = etabul::format;
  uint64_t total = 0;
  size_t batches = 0;
  for (PendingWrite* w = group; w != nullptr; w = w->next) {
    total += w->bytes.size();
    ++batches;
  }

  unsigned char header[format::kHeaderSize];
  LockGuard guard(etabul::GlobalFileLock());
  std::unique_ptr<LogFile> file;
  OpenResult opened = env->OpenLogFile(group->path, &file);
  if (opened == OpenResult::kFailed || !file) return GroupResult::kFailed;

  bool ioError = false;
  // A file this call created may already hold another process's batch: it
  // could take the file's lock between the creation and ours. So the header
  // is read whatever the open said.
  bool valid = ReadValidHeader(file.get(), header, &ioError);
  // A file that cannot be read is left alone rather than started afresh.
  if (ioError) return GroupResult::kFailed;
  if (!valid) {
    // Started afresh: a new header, records from offset 149 on.
    format::BuildHeader(group->context, group->errors, header);
    if (!file->WriteAt(0, header, format::kHeaderSize)) {
      // Whatever part arrived must not pass for a header next time.
      const unsigned char none = 0;
      file->WriteAt(0, &none, 1);
      return GroupResult::kFailed;
    }
  }

  uint32_t count = etabul::DecodeFixed32(header + format::kRecordCountOffset);
  uint32_t crc = etabul::DecodeFixed32(header + format::kCrcOffset);
  if (uint64_t{count} + total > UINT32_MAX) {
    return batches > 1 ? GroupResult::kTooLarge : GroupResult::kFailed;
  }

  // Records first: until the header is rewritten they are stray bytes that
  // the next write overwrites. One call for the whole group where possible.
  const uint64_t start = uint64_t{format::kHeaderSize} + count;
  unsigned char* joined = batches > 1 ? GroupBuffer(static_cast<size_t>(total)) : nullptr;
  bool written = true;
  if (batches == 1 || joined == nullptr) {
    uint64_t at = start;
    for (PendingWrite* w = group; w != nullptr && written; w = w->next) {
      written = file->WriteAt(at, w->bytes.data(), w->bytes.size());
      crc = etabul::Crc32Continue(crc, w->bytes.data(), w->bytes.size());
      at += w->bytes.size();
    }
  } else {
    size_t at = 0;
    for (PendingWrite* w = group; w != nullptr; w = w->next) {
      if (!w->bytes.empty()) std::memcpy(joined + at, w->bytes.data(), w->bytes.size());
      at += w->bytes.size();
    }
    written = file->WriteAt(start, joined, static_cast<size_t>(total));
    crc = etabul::Crc32Continue(crc, joined, static_cast<size_t>(total));
  }
  if (!written || !file->Flush()) return GroupResult::kFailed;

  unsigned char previous[format::kCrcStart];
  std::memcpy(previous, header, sizeof previous);
  etabul::EncodeFixed32(header + format::kRecordCountOffset, count + static_cast<uint32_t>(total));
  etabul::EncodeFixed32(header + format::kCrcOffset, crc);
  if (!file->WriteAt(0, header, format::kHeaderSize) || !file->Flush()) {
    // Put the previous count and CRC back, so the header stays true.
    file->WriteAt(0, previous, sizeof previous);
    file->Flush();
    return GroupResult::kFailed;
  }
  return GroupResult::kWritten;
}

// Writes a group of batches that passed the cap, and sets their results.
void WriteAllowed(Env* env, PendingWrite* group) {
  if (group == nullptr) return;
  GroupResult result = WriteGroup(env, group);
  if (result == GroupResult::kTooLarge) {
    // Batch by batch: only a batch that does not fit fails.
    for (PendingWrite* w = group; w != nullptr;) {
      PendingWrite* after = w->next;
      w->next = nullptr;
      w->result = WriteGroup(env, w) == GroupResult::kWritten;
      w->next = after;
      w = after;
    }
  } else {
    for (PendingWrite* w = group; w != nullptr; w = w->next) {
      w->result = result == GroupResult::kWritten;
    }
  }
}

// Writes the batches of a round (chained through next, oldest first),
// grouped by file with their order kept, and sets their results. Returns
// the batches chained again, in no particular order.
PendingWrite* WriteRound(Env* env, PendingWrite* round) {
  PendingWrite* done = nullptr;
  PendingWrite* rest = round;
  while (rest != nullptr) {
    // The oldest batch left and every later one for the same file.
    PendingWrite* group = rest;
    PendingWrite** groupTail = &group->next;
    PendingWrite* others = nullptr;
    PendingWrite** othersTail = &others;
    for (PendingWrite* w = rest->next; w != nullptr;) {
      PendingWrite* after = w->next;
      PendingWrite**& tail = w->path == group->path ? groupTail : othersTail;
      *tail = w;
      tail = &w->next;
      w = after;
    }
    *groupTail = nullptr;
    *othersTail = nullptr;
    rest = others;

    // The folder cap, once for the group: what the folder holds before these
    // batches, as when their writers scan it at the same time. A batch that
    // this takes past its cap fails alone; the others are written.
    const uint64_t folderSize = env->FolderSize(group->folder);
    PendingWrite* allowed = nullptr;
    PendingWrite** allowedTail = &allowed;
    for (PendingWrite* w = group; w != nullptr;) {
      PendingWrite* after = w->next;
      if (folderSize > w->maxLogSize) {
        w->result = false;
        w->next = done;
        done = w;
      } else {
        *allowedTail = w;
        allowedTail = &w->next;
      }
      w = after;
    }
    *allowedTail = nullptr;
    WriteAllowed(env, allowed);
    for (PendingWrite* w = allowed; w != nullptr;) {
      PendingWrite* after = w->next;
      w->next = done;
      done = w;
      w = after;
    }
  }
  return done;
}

void DrainMain(void*);

// Writes rounds of waiting batches. A background thread goes on until none
// is left; a caller that waits for its own batch writes one round (its batch
// among them), then hands the rest to the oldest caller that waits, or to a
// background thread.
void Lead(PendingWrite* self) {
  FileLockHolder& holder = Holder();
  holder.m_nRunning.fetch_add(1, std::memory_order_relaxed);
  Env* env = Env::Current();
  const bool background = self == nullptr || self->background;
  const bool wasWriting = t_bWritingGroups;
  t_bWritingGroups = true;
  for (;;) {
    PendingWrite* round;
    {
      LockGuard guard(holder.m_queueLock);
      round = holder.m_pHead;
      holder.m_pHead = holder.m_pTail = nullptr;
    }
    round = WriteRound(env, round);

    uint32_t written = 0;
    ETabulHandle handOver = nullptr;
    bool handedOver = false;
    bool more;
    // Callers that wait in their event stay until it is signalled, so the
    // list of them can be walked after the lock; a caller without an event
    // polls finished and may be gone as soon as the lock is released.
    PendingWrite* wake = nullptr;
    {
      LockGuard guard(holder.m_queueLock);
      for (PendingWrite* w = round; w != nullptr;) {
        PendingWrite* after = w->next;
        if (w->background) {
          delete w;
          ++written;
        } else {
          w->finished = true;
          if (w != self && w->signal != nullptr) {
            w->wakeNext = wake;
            wake = w;
          }
        }
        w = after;
      }
      more = holder.m_pHead != nullptr;
      if (!more) {
        holder.m_bWriting = false;
      } else if (!background) {
        for (PendingWrite* w = holder.m_pHead; w != nullptr; w = w->next) {
          if (!w->background) {
            w->leads = true;
            handOver = w->signal;
            handedOver = true;
            break;
          }
        }
      }
    }
    while (wake != nullptr) {
      PendingWrite* after = wake->wakeNext;
      etabul::platform::SignalEvent(wake->signal);  // its owner may go now
      wake = after;
    }
    if (written > 0) holder.BatchesDone(written);
    if (!more) break;
    if (background) continue;
    if (handedOver) {
      if (handOver != nullptr) etabul::platform::SignalEvent(handOver);
      break;
    }
    // Only background batches are left: a background thread writes them.
    holder.m_nRunning.fetch_add(1, std::memory_order_relaxed);
    if (env->StartThread(DrainMain, nullptr)) break;
    holder.m_nRunning.fetch_sub(1, std::memory_order_release);
  }
  t_bWritingGroups = wasWriting;
  holder.m_nRunning.fetch_sub(1, std::memory_order_release);
}

void DrainMain(void*) {
  Lead(nullptr);
  Holder().m_nRunning.fetch_sub(1, std::memory_order_release);
}

// A caller that needs its result waits until its batch is written, or until
// it is its turn to write the next round.
bool WaitForWriter(PendingWrite* write) {
  FileLockHolder& holder = Holder();
  for (;;) {
    if (write->signal != nullptr) {
      etabul::platform::WaitEvent(write->signal);
    } else {
      Env::Current()->SleepMs(kPollMs);
    }
    bool finished;
    bool leads;
    {
      LockGuard guard(holder.m_queueLock);
      finished = write->finished;
      leads = write->leads;
      write->leads = false;
    }
    if (finished) break;
    if (leads) {
      Lead(write);  // its round holds this batch
      break;
    }
  }
  etabul::platform::CloseEvent(write->signal);
  write->signal = nullptr;
  return write->result;
}

// Hands a prepared batch to the writer of groups, or becomes that writer
// when there is none. A background batch belongs to the queue from here on.
// True when the batch was written (always true for a background batch).
bool Submit(PendingWrite* write) {
  FileLockHolder& holder = Holder();
  if (t_bWritingGroups) {
    // Started while this thread writes groups: written here and now.
    const bool background = write->background;
    write->next = nullptr;
    WriteRound(Env::Current(), write);
    const bool written = write->result;
    if (background) {
      delete write;
      holder.BatchesDone(1);
    }
    return written;
  }
  // A background batch may be gone as soon as it is in the queue.
  const bool background = write->background;
  ETabulHandle signal = background ? nullptr : etabul::platform::CreateAutoResetEvent();
  bool lead;
  {
    LockGuard guard(holder.m_queueLock);
    write->next = nullptr;
    if (holder.m_pTail == nullptr) {
      holder.m_pHead = write;
    } else {
      holder.m_pTail->next = write;
    }
    holder.m_pTail = write;
    lead = !holder.m_bWriting;
    if (lead) {
      holder.m_bWriting = true;
    } else {
      write->signal = signal;
    }
  }
  if (lead) {
    etabul::platform::CloseEvent(signal);
    Lead(write);
    return background || write->result;
  }
  if (background) return true;
  return WaitForWriter(write);
}

void BackgroundWriteMain(void* job) {
  CTabulFileJob* owned = static_cast<CTabulFileJob*>(job);
  PendingWrite* write = nullptr;
  if (owned->m_pPending != nullptr) {
    write = new PendingWrite();
    write->background = true;
    if (!Prepare(owned, write)) {
      delete write;
      write = nullptr;
    }
  }
  // Once encoded the records are done with: a failed write drops them.
  delete owned;
  if (write == nullptr) {
    Holder().BatchesDone(1);
    return;
  }
  Submit(write);
}

}  // namespace

CTabulFileJob::CTabulFileJob()
    : m_pPending(nullptr), m_bErrors(0), m_bWeekly(0), m_dwMaxLogSize(104857600u) {
  std::memset(static_cast<void*>(&m_context), 0, sizeof m_context);
}

CTabulFileJob::~CTabulFileJob() { delete m_pPending; }

bool WriteJob(CTabulFileJob* job) {
  if (job == nullptr || job->m_pPending == nullptr) return true;
  PendingWrite write;
  if (!Prepare(job, &write)) return false;
  return Submit(&write);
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
  const uint32_t waiting = holder.m_nBacklog.fetch_add(1, std::memory_order_relaxed);
  holder.m_nRunning.fetch_add(1, std::memory_order_relaxed);
  if (waiting < kMaxBackgroundWrites && Env::Current()->StartThread(BackgroundWriteMain, job)) {
    return;
  }
  holder.BatchesDone(1);
  // Too many batches waiting, or no thread: write here instead, and drop the
  // records if that fails too, as a background write would.
  WriteJobThread(job);
}

namespace etabul {

platform::RecursiveLock& GlobalFileLock() { return Holder().m_lock; }

bool WaitForBackgroundWrites(uint32_t timeoutMs) {
  return Holder().Wait(platform::Env::Current(), timeoutMs);
}

uint32_t WaitingWriteCount() {
  FileLockHolder& holder = Holder();
  LockGuard guard(holder.m_queueLock);
  uint32_t count = 0;
  for (PendingWrite* w = holder.m_pHead; w != nullptr; w = w->next) ++count;
  return count;
}

}  // namespace etabul
