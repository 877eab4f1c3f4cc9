#include "files/write_queue.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "files/file_naming.h"
#include "files/log_appender.h"
#include "files/tabul_file.h"
#include "platform/env.h"
#include "platform/sync.h"

namespace {

using etabul::platform::Env;
using etabul::platform::LockGuard;

// Capacity of a path; a longer one fails the write instead of being cut.
const size_t kPathCapacity = 4096;
// How long unloading the library, or the end of the process, waits for the
// writes still under way.
const uint32_t kExitWaitMs = 2000;
const uint32_t kPollMs = 1;
// The largest encoding buffer the leader keeps from one round to the next.
const size_t kMaxKeptBuffer = 1 << 20;

// A batch in the queue.
struct Batch {
  CTabulFileJob* job = nullptr;  // owned by the queue when in the background
  bool background = false;
  // Bytes of its records counted against the memory bound.
  uint64_t heldBytes = 0;
  // Set by the leader: written, or refused because the folder is over its cap.
  bool written = false;
  bool refused = false;
  // For a caller that waits: signalled when the batch is done, or when the
  // caller is to lead the next round.
  ETabulHandle signal = nullptr;
  bool done = false;
  bool lead = false;
};

uint64_t EncodedSize(const CTabulNode* records) {
  uint64_t size = 0;
  for (const CTabulNode* node = records; node != nullptr; node = node->m_pNext) {
    size += node->GetSize();
  }
  return size;
}

uint32_t CountOf(const CTabulNode* records) { return records == nullptr ? 0 : records->Count(); }

// Jobs of written background batches, kept for the slots' next hand-overs.
// A new job each time would be allocated on the host's thread and freed on
// the writer's, with its encoding buffer and folder text: three allocations
// per batch that miss the host's cache and a buffer zeroed anew. Kept in a
// ring, oldest first, and taken oldest first, so that what a host takes was
// last touched by the writer a while ago. Its lock is taken last: nothing
// else is taken while it is held.
class SpareJobs {
 public:
  static SpareJobs& Instance() {
    // Never destroyed: a writer may still give a job back while the process ends.
    static SpareJobs* const spares = new SpareJobs;
    return *spares;
  }

  CTabulFileJob* Take() {
    CTabulFileJob* job = nullptr;
    {
      LockGuard guard(m_lock);
      if (m_nCount > 0) {
        job = m_jobs[m_nFirst];
        m_nFirst = (m_nFirst + 1) % kSpareJobs;
        --m_nCount;
      }
    }
    return job != nullptr ? job : new CTabulFileJob();
  }

  // Keeps a job that is done with, emptied (or deletes it when enough are kept).
  void Give(CTabulFileJob* job) {
    CTabulNode::DeleteChain(job->m_pPending);
    job->m_pPending = nullptr;
    if (job->m_encoded.capacity() > kMaxSpareBuffer) {
      std::vector<unsigned char>().swap(job->m_encoded);
    } else {
      job->m_encoded.clear();
    }
    job->m_nEncodedRecords = 0;
    job->m_nGeneration = 0;
    job->m_pSlot = nullptr;
    job->m_nHeldBytes = 0;
    {
      LockGuard guard(m_lock);
      if (m_nCount < kSpareJobs) {
        m_jobs[(m_nFirst + m_nCount) % kSpareJobs] = job;
        ++m_nCount;
        job = nullptr;
      }
    }
    delete job;
  }

  void LockForFork() { m_lock.Enter(); }
  void UnlockAfterFork() { m_lock.Leave(); }

 private:
  SpareJobs() = default;

  static constexpr uint32_t kSpareJobs = 8;
  // A larger encoding buffer is not kept.
  static constexpr size_t kMaxSpareBuffer = 64 << 10;
  etabul::platform::RecursiveLock m_lock;
  CTabulFileJob* m_jobs[kSpareJobs] = {};
  uint32_t m_nFirst = 0;
  uint32_t m_nCount = 0;
};

// Set on the thread that leads: a write it starts meanwhile (from an Env
// hook, say) is written at once instead of waiting for itself.
thread_local bool t_bLeading = false;

class WriteQueue {
 public:
  static WriteQueue& Instance() {
    // Never destroyed: a writer may still run while the process ends.
    static WriteQueue* const queue = new WriteQueue;
    return *queue;
  }

  void Background(CTabulFileJob* job) {
    const uint64_t size = job->m_encoded.size();
    bool startThread = false;
    {
      LockGuard guard(m_lock);
      const uint64_t others = m_nHeldBytes - job->m_nHeldBytes;
      if (others > 0 && others + size > etabul::kMaxHeldBytes) {
        // Past the bound: dropped and counted (the slot is alive: this is
        // its own call).
        m_nHeldBytes = others;
        if (job->m_pSlot != nullptr) job->m_pSlot->CountDropped(job->m_nEncodedRecords);
      } else {
        Batch* batch = new Batch;
        batch->job = job;
        batch->background = true;
        batch->heldBytes = size;
        m_nHeldBytes = others + size;
        m_queue.push_back(batch);
        job = nullptr;
        startThread = !m_bLeading;
        if (startThread) {
          m_bLeading = true;
          m_nThreads.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
    if (job != nullptr) SpareJobs::Instance().Give(job);  // a dropped batch's records
    if (startThread && !Env::Current()->StartThread(&WriteQueue::WriterMain, this)) {
      // No thread now: the batch waits for the next writer, a flush or a
      // later hand-over. A caller that queued meanwhile, seeing a leader,
      // leads instead.
      m_nThreads.fetch_sub(1, std::memory_order_release);
      ETabulHandle wake = nullptr;
      {
        LockGuard guard(m_lock);
        Batch* next = nullptr;
        for (Batch* batch : m_queue) {
          if (!batch->background) {
            next = batch;
            break;
          }
        }
        if (next != nullptr) {
          next->lead = true;
          wake = next->signal;
        } else {
          m_bLeading = false;
        }
      }
      if (wake != nullptr) etabul::platform::SignalEvent(wake);
    }
  }

  bool Write(CTabulFileJob* job) {
    Batch batch;
    batch.job = job;
    if (t_bLeading) {
      // Started while this thread leads: written here and now.
      std::vector<Batch*> round{&batch};
      WriteRound(round);
      return batch.written;
    }
    batch.signal = etabul::platform::CreateAutoResetEvent();
    bool lead;
    {
      LockGuard guard(m_lock);
      m_queue.push_back(&batch);
      lead = !m_bLeading;
      if (lead) m_bLeading = true;
    }
    while (!lead) {
      if (batch.signal != nullptr) {
        etabul::platform::WaitEvent(batch.signal);
      } else {
        Env::Current()->SleepMs(kPollMs);
      }
      LockGuard guard(m_lock);
      if (batch.done) break;
      lead = batch.lead;
    }
    if (lead) Lead(false);  // its first round holds this batch
    etabul::platform::CloseEvent(batch.signal);
    return batch.written;
  }

  // Writes the batches that wait for want of a writer thread, on the
  // calling thread; nothing when a leader is at work or nothing waits.
  void WriteWaiting() {
    if (t_bLeading) return;
    {
      LockGuard guard(m_lock);
      if (m_queue.empty() || m_bLeading) return;
      m_bLeading = true;
    }
    Lead(false);
  }

  void Forget(CTabulFile* slot) {
    LockGuard guard(m_lock);
    for (Batch* batch : m_queue) {
      if (batch->job->m_pSlot == slot) batch->job->m_pSlot = nullptr;
    }
  }

  void Release(uint64_t bytes) {
    if (bytes == 0) return;
    LockGuard guard(m_lock);
    m_nHeldBytes -= bytes < m_nHeldBytes ? bytes : m_nHeldBytes;
  }

  bool WaitForAll(Env* env, uint32_t timeoutMs) {
    for (uint32_t waited = 0;; waited += kPollMs) {
      {
        LockGuard guard(m_lock);
        if (m_queue.empty() && !m_bLeading && m_nThreads.load(std::memory_order_acquire) == 0) {
          return true;
        }
      }
      if (waited >= timeoutMs) return false;
      env->SleepMs(kPollMs);
    }
  }

  bool WaitForSlots(CTabulFile* const* slots, size_t count, uint32_t timeoutMs) {
    Env* env = Env::Current();
    for (uint32_t waited = 0;; waited += kPollMs) {
      bool pending = false;
      {
        LockGuard guard(m_lock);
        for (const Batch* batch : m_queue) {
          for (size_t i = 0; i < count && !pending; ++i) {
            pending = slots[i] != nullptr && batch->job->m_pSlot == slots[i];
          }
          if (pending) break;
        }
      }
      if (!pending) return true;
      if (waited >= timeoutMs) return false;
      env->SleepMs(kPollMs);
    }
  }

  // Around fork(): the lock is held across it; in the child, where no writer
  // thread and no waiting caller exists, the batches (the parent's, which
  // it writes) are dropped and the queue starts again empty.
  void LockForFork() { m_lock.Enter(); }
  void UnlockAfterFork(bool child) {
    if (child) {
      for (Batch* batch : m_queue) {
        if (batch->background) {
          delete batch->job;
          delete batch;
        }
      }
      m_queue.clear();
      m_nInRound = 0;
      m_bLeading = false;
      m_nHeldBytes = 0;
      m_nThreads.store(0, std::memory_order_relaxed);
      m_bBufferInUse = false;
      t_bLeading = false;
    }
    m_lock.Leave();
  }

  // The process ends: writers stop after the file they are at, and stop
  // waiting for a file that another process holds.
  void End() {
    m_bEnding.store(true, std::memory_order_relaxed);
    etabul::platform::EndFileLockWaits();
  }

  uint32_t Waiting() {
    LockGuard guard(m_lock);
    return static_cast<uint32_t>(m_queue.size() - m_nInRound);
  }

  uint64_t Held() {
    LockGuard guard(m_lock);
    return m_nHeldBytes;
  }

 private:
  static void WriterMain(void* self) {
    WriteQueue* queue = static_cast<WriteQueue*>(self);
    queue->Lead(true);
    queue->m_nThreads.fetch_sub(1, std::memory_order_release);  // the last touch
  }

  // Writes rounds. A writer thread goes on until the queue is empty; a
  // caller that waits for its own batch writes one round (its batch among
  // them), then hands the queue on.
  void Lead(bool writerThread) {
    t_bLeading = true;
    for (;;) {
      std::vector<Batch*> round;
      {
        LockGuard guard(m_lock);
        round.assign(m_queue.begin(), m_queue.end());
        m_nInRound = round.size();
      }
      WriteRound(round);

      std::vector<ETabulHandle> wake;
      std::vector<CTabulFileJob*> finished;
      Batch* next = nullptr;
      bool more;
      {
        LockGuard guard(m_lock);
        for (size_t i = 0; i < round.size(); ++i) m_queue.pop_front();
        m_nInRound = 0;
        for (Batch* batch : round) {
          if (batch->background) {
            finished.push_back(Settle(batch));
            delete batch;
          } else {
            batch->done = true;
            if (batch->signal != nullptr) wake.push_back(batch->signal);
          }
        }
        more = !m_queue.empty() && !m_bEnding.load(std::memory_order_relaxed);
        if (!more) {
          m_bLeading = false;
        } else if (!writerThread) {
          for (Batch* batch : m_queue) {
            if (!batch->background) {
              next = batch;
              next->lead = true;
              if (next->signal != nullptr) wake.push_back(next->signal);
              break;
            }
          }
        }
      }
      // A waiting caller may leave once its event is signalled; nothing
      // of its batch is touched after that.
      for (ETabulHandle signal : wake) etabul::platform::SignalEvent(signal);
      for (CTabulFileJob* job : finished) SpareJobs::Instance().Give(job);
      if (!more || (!writerThread && next != nullptr)) break;
      if (!writerThread) {
        // Only background batches are left: a writer thread takes them, or
        // this caller writes them when none can be started.
        m_nThreads.fetch_add(1, std::memory_order_relaxed);
        if (Env::Current()->StartThread(&WriteQueue::WriterMain, this)) break;
        m_nThreads.fetch_sub(1, std::memory_order_release);
      }
    }
    t_bLeading = false;
  }

  // A background batch is done (under m_lock): a failed one goes back to its
  // slot when it may, or is dropped and counted. Returns the job to delete.
  CTabulFileJob* Settle(Batch* batch) {
    CTabulFileJob* job = batch->job;
    m_nHeldBytes -= batch->heldBytes < m_nHeldBytes ? batch->heldBytes : m_nHeldBytes;
    if (batch->written) return job;
    CTabulFile* slot = job->m_pSlot;
    if (slot == nullptr) return job;
    if (!batch->refused && m_nHeldBytes + batch->heldBytes <= etabul::kMaxHeldBytes) {
      m_nHeldBytes += batch->heldBytes;
      slot->TakeBack(&job->m_encoded, job->m_nEncodedRecords, job->m_nGeneration, batch->heldBytes);
    } else {
      slot->CountDropped(job->m_nEncodedRecords + CountOf(job->m_pPending));
    }
    return job;
  }

  // Writes the batches of a round, grouped by file with their order kept,
  // and sets their results. Runs without m_lock.
  void WriteRound(const std::vector<Batch*>& round) {
    Env* env = Env::Current();
    std::vector<std::string> paths(round.size());
    std::vector<bool> taken(round.size(), false);
    for (size_t i = 0; i < round.size(); ++i) {
      const CTabulFileJob* job = round[i]->job;
      round[i]->written = false;
      round[i]->refused = false;
      if (job->m_szFolder.empty()) {
        taken[i] = true;  // fails: no folder
        continue;
      }
      paths[i] = PathOf(*job);
      if (paths[i].empty()) taken[i] = true;  // fails: the path does not fit
    }

    std::vector<Batch*> group;
    for (size_t first = 0; first < round.size(); ++first) {
      if (taken[first]) continue;
      if (m_bEnding.load(std::memory_order_relaxed)) break;  // the rest fails
      // The oldest batch left and every later one for the same file.
      group.clear();
      for (size_t i = first; i < round.size(); ++i) {
        if (!taken[i] && paths[i] == paths[first]) {
          taken[i] = true;
          group.push_back(round[i]);
        }
      }
      WriteGroup(env, paths[first], group);
    }
  }

  // The file a job goes to. Building a name takes a digest and formatting:
  // the last few names are kept with what they were built from (the whole
  // context, the folder and the kind), except for the weekly slot, whose
  // name follows the calendar. Only the leader's thread comes here.
  std::string PathOf(const CTabulFileJob& job) {
    const bool cacheable = job.m_kind != etabul::SlotKind::kWeekly;
    if (cacheable) {
      for (const NameCacheEntry& entry : m_names) {
        if (entry.kind == job.m_kind && entry.folder == job.m_szFolder &&
            std::memcmp(&entry.context, &job.m_context, sizeof entry.context) == 0) {
          return entry.path;
        }
      }
    }
    std::vector<char> path(kPathCapacity);
    path[0] = '\0';
    etabul::BuildFileName(job.m_context, job.m_szFolder.c_str(), job.m_kind, path.data(),
                          path.size());
    if (cacheable && path[0] != '\0') {
      NameCacheEntry& entry = m_names[m_nNextName];
      m_nNextName = (m_nNextName + 1) % kNameCacheSize;
      std::memcpy(static_cast<void*>(&entry.context), &job.m_context, sizeof entry.context);
      entry.folder = job.m_szFolder;
      entry.kind = job.m_kind;
      entry.path = path.data();
    }
    return path.data();
  }

  // One file's batches: the folder cap once for the group (what the folder
  // holds before these batches; a batch whose cap that passes is refused
  // alone), then one append of the others.
  void WriteGroup(Env* env, const std::string& path, const std::vector<Batch*>& group) {
    const CTabulFileJob* first = group.front()->job;
    const uint64_t folderSize = env->FolderSize(first->m_szFolder);
    std::vector<Batch*> allowed;
    std::vector<size_t> sizes(group.size());
    size_t total = 0;
    for (Batch* batch : group) {
      if (folderSize > batch->job->m_dwMaxLogSize) {
        batch->refused = true;
        continue;
      }
      const uint64_t size = batch->job->m_encoded.size() + EncodedSize(batch->job->m_pPending);
      if (size > UINT32_MAX) continue;  // fails: no file can count it
      sizes[allowed.size()] = static_cast<size_t>(size);
      allowed.push_back(batch);
      total += static_cast<size_t>(size);
    }
    if (allowed.empty()) return;

    // Encoded back to back into one buffer, the leader's own (a nested write
    // uses one of its own).
    std::vector<unsigned char> nested;
    std::vector<unsigned char>& buffer = m_bBufferInUse ? nested : m_buffer;
    const bool own = &buffer == &m_buffer;
    if (own) m_bBufferInUse = true;
    buffer.resize(total);
    size_t at = 0;
    for (Batch* batch : allowed) {
      const std::vector<unsigned char>& encoded = batch->job->m_encoded;
      if (!encoded.empty()) std::memcpy(buffer.data() + at, encoded.data(), encoded.size());
      at += encoded.size();
      for (const CTabulNode* node = batch->job->m_pPending; node != nullptr; node = node->m_pNext) {
        node->Serialize(buffer.data() + at);
        at += node->GetSize();
      }
    }
    etabul::LogAppender appender(env, path, first->m_context,
                                 first->m_kind == etabul::SlotKind::kErrors);
    const size_t written = appender.Append(buffer.data(), sizes.data(), allowed.size());
    for (size_t i = 0; i < written; ++i) allowed[i]->written = true;
    if (own) {
      if (buffer.capacity() > kMaxKeptBuffer) std::vector<unsigned char>().swap(buffer);
      m_bBufferInUse = false;
    }
  }

  etabul::platform::RecursiveLock m_lock;
  // Guarded by m_lock: the batches, oldest first (those of the round being
  // written at the front), how many of them form that round, whether a
  // leader is at work, and the bytes held against the bound.
  std::deque<Batch*> m_queue;
  size_t m_nInRound = 0;
  bool m_bLeading = false;
  uint64_t m_nHeldBytes = 0;
  // Set when the process ends, after the exit wait.
  std::atomic<bool> m_bEnding{false};
  // Writer threads started and not yet ended: what unloading waits for.
  std::atomic<uint32_t> m_nThreads{0};
  // The leader's encoding buffer.
  std::vector<unsigned char> m_buffer;
  bool m_bBufferInUse = false;
  // The leader's last file names.
  struct NameCacheEntry {
    ETabulContext context{};
    std::string folder;
    etabul::SlotKind kind = etabul::SlotKind::kStatistics;
    std::string path;
  };
  static constexpr size_t kNameCacheSize = 4;
  NameCacheEntry m_names[kNameCacheSize];
  size_t m_nNextName = 0;
};

// Made when the library is loaded, after the queue and the Env: when the
// library is unloaded or the process ends, the writes still under way get
// about two seconds in all to end.
// fork() in a host with writer threads: every lock of the write path is
// taken in the lock order before it (the global file lock, the queue's, the
// slots', the record blocks'), and given back after it in each process; the
// child also forgets what belonged to the parent's threads.
void ForkPrepare() {
  etabul::GlobalFileLock().Enter();
  WriteQueue::Instance().LockForFork();
  etabul::LockSlotsForFork();
  etabul::LockRecordBlocksForFork();
  SpareJobs::Instance().LockForFork();
}

void ForkParent() {
  SpareJobs::Instance().UnlockAfterFork();
  etabul::UnlockRecordBlocksAfterFork();
  etabul::UnlockSlotsAfterFork(false);
  WriteQueue::Instance().UnlockAfterFork(false);
  etabul::GlobalFileLock().Leave();
}

void ForkChild() {
  SpareJobs::Instance().UnlockAfterFork();
  etabul::UnlockRecordBlocksAfterFork();
  etabul::UnlockSlotsAfterFork(true);
  WriteQueue::Instance().UnlockAfterFork(true);
  etabul::GlobalFileLock().Leave();
}

struct ExitWait {
  ExitWait() {
    Env::Default();
    WriteQueue::Instance();
    SpareJobs::Instance();
    etabul::platform::AtFork(etabul::platform::ForkRank::kWritePath, &ForkPrepare, &ForkParent,
                             &ForkChild);
  }
  ~ExitWait() {
    WriteQueue& queue = WriteQueue::Instance();
    queue.WaitForAll(Env::Default(), kExitWaitMs);
    // What is left is abandoned: no new file is opened from here on.
    queue.End();
  }
};
ExitWait g_exitWait;

}  // namespace

CTabulFileJob::CTabulFileJob()
    : m_nEncodedRecords(0),
      m_nGeneration(0),
      m_pPending(nullptr),
      m_kind(etabul::SlotKind::kStatistics),
      m_dwMaxLogSize(104857600u),
      m_pSlot(nullptr),
      m_nHeldBytes(0) {
  std::memset(static_cast<void*>(&m_context), 0, sizeof m_context);
}

CTabulFileJob::~CTabulFileJob() { CTabulNode::DeleteChain(m_pPending); }

bool WriteJob(CTabulFileJob* job) {
  if (job == nullptr || (job->m_pPending == nullptr && job->m_encoded.empty())) return true;
  return WriteQueue::Instance().Write(job);
}

CTabulFileJob* NewBackgroundJob() { return SpareJobs::Instance().Take(); }

void StartBackgroundWrite(CTabulFileJob* job) {
  if (job == nullptr) return;
  if (job->m_pPending == nullptr && job->m_encoded.empty()) {
    delete job;
    return;
  }
  // Encoded and freed here, where the records were made and are still in
  // the cache: the writer only copies bytes.
  size_t at = job->m_encoded.size();
  job->m_encoded.resize(at + static_cast<size_t>(EncodedSize(job->m_pPending)));
  for (const CTabulNode* node = job->m_pPending; node != nullptr; node = node->m_pNext) {
    node->Serialize(job->m_encoded.data() + at);
    at += node->GetSize();
    ++job->m_nEncodedRecords;
  }
  CTabulNode::DeleteChain(job->m_pPending);
  job->m_pPending = nullptr;
  WriteQueue::Instance().Background(job);
}

namespace etabul {

bool WaitForBackgroundWrites(uint32_t timeoutMs) {
  return WriteQueue::Instance().WaitForAll(platform::Env::Current(), timeoutMs);
}

bool WaitForSlotWrites(CTabulFile* const* slots, size_t count, uint32_t timeoutMs) {
  return WriteQueue::Instance().WaitForSlots(slots, count, timeoutMs);
}

void ForgetSlot(CTabulFile* slot) { WriteQueue::Instance().Forget(slot); }

void WriteWaitingBatches() { WriteQueue::Instance().WriteWaiting(); }

void ReleaseHeldBytes(uint64_t bytes) { WriteQueue::Instance().Release(bytes); }

uint32_t WaitingWriteCount() { return WriteQueue::Instance().Waiting(); }

uint64_t HeldBytes() { return WriteQueue::Instance().Held(); }

}  // namespace etabul
