#include "files/write_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <vector>

#include "files/log_appender.h"
#include "files/memory_bound.h"
#include "platform/env.h"
#include "platform/sync.h"

namespace etabul {

namespace {

using platform::Env;

// How long a held file is tried again after a batch for it was handed over.
constexpr uint64_t kLockWaitMs = 2000;
// Between two tries of a held file.
constexpr uint64_t kRetryMs = 10;
// How long unloading the library, or the end of the process, waits for the
// writes still to be done.
constexpr uint64_t kExitWaitMs = 2000;
// The most bytes written in one round for one file.
constexpr size_t kMaxRunBytes = 1 << 20;
// The largest concatenation buffer the leader keeps from one round to the next.
constexpr size_t kMaxKeptBuffer = 1 << 20;
constexpr uint64_t kNever = UINT64_MAX;
// Entries of files with nothing queued that are kept for their next batch.
constexpr size_t kIdleFiles = 8;

// Set on the thread that leads: a wait it starts meanwhile (from an Env hook,
// say) does not wait for itself.
thread_local bool t_bLeading = false;

// One file's batches, oldest first.
struct FileQueue {
  std::string path;
  std::deque<Batch*> batches;
  // To be tried (again) from retryAt on; a held file until tryUntil.
  bool due = false;
  uint64_t retryAt = 0;
  uint64_t tryUntil = 0;
};

enum class RunResult { kWritten, kHeld, kFailed };

class WriteQueue {
 public:
  static WriteQueue& Instance() {
    // Never destroyed: a writer may still run while the process ends.
    static WriteQueue* const queue = new WriteQueue;
    return *queue;
  }

  // True when the caller is to start a writer thread (StartWriter).
  bool Push(Batch* batch, bool startWriter) {
    bool start = false;
    const uint64_t tryUntil = SteadyMs() + kLockWaitMs;  // read before the lock
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      FileQueue* file = FileFor(batch->target->path);
      file->batches.push_back(batch);
      file->due = true;
      file->tryUntil = std::max(file->tryUntil, tryUntil);
      start = StartingWriter(startWriter);
    }
    return start;
  }

  void Retry(const BatchOwner* owner) {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      bool any = false;
      for (FileQueue& file : m_files) {
        for (const Batch* batch : file.batches) {
          if (batch->owner.get() != owner) continue;
          file.due = true;
          file.retryAt = 0;
          file.tryUntil = std::max(file.tryUntil, SteadyMs() + kLockWaitMs);
          any = true;
          break;
        }
      }
      if (any) start = StartingWriter(true);
    }
    if (start) StartWriter();
  }

  bool Wait(const OwnerMark* marks, size_t count, uint64_t deadline, AtDeadline what) {
    // Batches of these owners that the queue dropped before: any more by the
    // end, and the result is false.
    std::vector<uint64_t> lost(count);
    for (size_t i = 0; i < count; ++i) lost[i] = marks[i].owner->LostBatches();
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t startRound = m_nRound;
    // The files of these batches are tried now, and held ones until the deadline.
    bool any = false;
    for (FileQueue& file : m_files) {
      for (const Batch* batch : file.batches) {
        if (!Marked(batch, marks, count)) continue;
        file.due = true;
        file.retryAt = 0;
        file.tryUntil = std::max(file.tryUntil, deadline);
        any = true;
        break;
      }
    }
    if (any && m_nSleepers > 0) m_changed.notify_all();
    auto done = [&] { return Settled(marks, count, startRound); };
    while (any && !done() && !t_bLeading) {
      const uint64_t now = SteadyMs();
      if (now >= deadline) break;
      if (!m_bLeading) {
        // Nobody writes: this caller does, until its batches are settled.
        m_bLeading = true;
        Lead(lock, done, deadline);
        m_bLeading = false;
        HandOver(lock);
        continue;
      }
      ++m_nSleepers;
      m_changed.wait_until(lock, TimeOf(deadline));
      --m_nSleepers;
    }
    // (A caller inside a write of its own thread never drops: it would wait
    // for itself.)
    if (what == AtDeadline::kDrop && !t_bLeading) DropMarked(lock, marks, count);
    bool result = !AnyMarked(marks, count);
    lock.unlock();
    for (size_t i = 0; i < count; ++i) result = result && marks[i].owner->LostBatches() == lost[i];
    return result;
  }

  bool WaitIdle(uint32_t timeoutMs) {
    const uint64_t deadline = SteadyMs() + timeoutMs;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      if (!m_bLeading && m_nThreads == 0 && !AnyDue()) return true;
      if (SteadyMs() >= deadline) return false;
      ++m_nSleepers;
      m_changed.wait_until(lock, TimeOf(deadline));
      --m_nSleepers;
    }
  }

  uint32_t Waiting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t count = 0;
    for (const FileQueue& file : m_files) {
      for (const Batch* batch : file.batches) count += batch->writing ? 0 : 1;
    }
    return count;
  }

  uint32_t Records(const BatchOwner* owner) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t count = 0;
    for (const FileQueue& file : m_files) {
      for (const Batch* batch : file.batches) {
        if (batch->owner.get() == owner && !batch->abandoned) count += batch->records;
      }
    }
    return count;
  }

  // The process ends: writers stop after the file they are at.
  void End() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bEnding = true;
    m_changed.notify_all();
  }

  // Around fork(): the lock is held across it. In the child, where no
  // writer and no waiting caller exists, the batches (the parent's, which
  // the parent writes) are dropped and the queue starts again empty.
  static void ForkPrepare() { Instance().m_mutex.lock(); }
  static void ForkParent() { Instance().m_mutex.unlock(); }
  static void ForkChild() {
    WriteQueue& queue = Instance();
    for (FileQueue& file : queue.m_files) {
      for (Batch* batch : file.batches) {
        ReleaseHeldBytes(batch->bytes.size());
        delete batch;
      }
    }
    queue.m_files.clear();
    queue.m_bLeading = false;
    queue.m_nThreads = 0;
    queue.m_nSleepers = 0;
    t_bLeading = false;
    // Waiters of the parent do not exist here: a fresh condition.
    new (&queue.m_changed) std::condition_variable();
    queue.m_mutex.unlock();
  }

  // Starts the writer thread that a hand-over asked for (Push true).
  void StartWriter() {
    if (Env::Current()->StartThread(&WriteQueue::WriterMain, this)) return;
    // No thread now: the batches wait for the next hand-over or a caller
    // that waits for them.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bLeading = false;
    --m_nThreads;
    m_changed.notify_all();
  }

 private:
  WriteQueue() = default;

  static std::chrono::steady_clock::time_point TimeOf(uint64_t ms) {
    if (ms == kNever) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
  }

  // Something became due (under m_mutex): true when the caller is to start a
  // writer thread; else a sleeping leader is woken.
  bool StartingWriter(bool wanted) {
    if (wanted && !m_bLeading && !m_bEnding) {
      m_bLeading = true;
      ++m_nThreads;
      return true;
    }
    if (m_nSleepers > 0) m_changed.notify_all();
    return false;
  }

  // A file whose batches are all written keeps its entry (path and list
  // storage) for its next batch, so that a hand-over allocates nothing; past
  // kIdleFiles such entries, those made first go (under m_mutex).
  void ForgetIdleFiles() {
    size_t idle = 0;
    for (const FileQueue& file : m_files) idle += file.batches.empty() ? 1 : 0;
    for (auto file = m_files.begin(); idle > kIdleFiles && file != m_files.end();) {
      if (file->batches.empty()) {
        file = m_files.erase(file);
        --idle;
      } else {
        ++file;
      }
    }
  }

  // An entry with nothing queued: not due, its times as a new one's.
  static void MarkEmptied(FileQueue* file) {
    file->due = false;
    file->retryAt = 0;
    file->tryUntil = 0;
  }

  FileQueue* FileFor(const std::string& path) {
    for (FileQueue& file : m_files) {
      if (file.path == path) return &file;
    }
    m_files.emplace_back();
    m_files.back().path = path;
    return &m_files.back();
  }

  static bool Marked(const Batch* batch, const OwnerMark* marks, size_t count) {
    if (marks == nullptr) return true;  // every batch
    for (size_t i = 0; i < count; ++i) {
      if (batch->owner.get() == marks[i].owner && batch->sequence <= marks[i].sequence) return true;
    }
    return false;
  }

  bool AnyMarked(const OwnerMark* marks, size_t count) const {
    for (const FileQueue& file : m_files) {
      for (const Batch* batch : file.batches) {
        if (Marked(batch, marks, count)) return true;
      }
    }
    return false;
  }

  // Every marked batch is written, or failed since startRound and its file is
  // no longer being tried.
  bool Settled(const OwnerMark* marks, size_t count, uint64_t startRound) const {
    for (const FileQueue& file : m_files) {
      for (const Batch* batch : file.batches) {
        if (!Marked(batch, marks, count)) continue;
        if (file.due || batch->writing || batch->failedRound <= startRound) return false;
      }
    }
    return true;
  }

  bool AnyDue() const {
    for (const FileQueue& file : m_files) {
      if (file.due) return true;
    }
    return false;
  }

  // Takes the marked batches out and counts them as dropped. Those being
  // written stay with the leader, which lets them go when its write ends:
  // they are counted now and marked given up, so nothing waits for them.
  void DropMarked(std::unique_lock<std::mutex>& lock, const OwnerMark* marks, size_t count) {
    std::vector<Batch*> dropped;
    std::vector<Batch*> abandoned;
    for (auto file = m_files.begin(); file != m_files.end();) {
      auto& batches = file->batches;
      for (auto it = batches.begin(); it != batches.end();) {
        Batch* batch = *it;
        if (!Marked(batch, marks, count) || batch->abandoned) {
          ++it;
        } else if (batch->writing) {
          batch->abandoned = true;
          abandoned.push_back(batch);
          ++it;
        } else {
          dropped.push_back(batch);
          it = batches.erase(it);
        }
      }
      if (batches.empty()) MarkEmptied(&*file);
      ++file;
    }
    ForgetIdleFiles();
    // The owners are shared with the batches: counting never reaches a slot.
    for (Batch* batch : abandoned) batch->owner->Lost(batch->records);
    lock.unlock();
    for (Batch* batch : dropped) Discard(batch);
    lock.lock();
  }

  // A batch that will never be written: counted on its owner, its memory given back.
  static void Discard(Batch* batch) {
    batch->owner->Lost(batch->records);
    Finish(batch);
  }

  static void Finish(Batch* batch) {
    ReleaseHeldBytes(batch->bytes.size());
    GiveBatch(batch);
  }

  static void WriterMain(void* self) {
    WriteQueue* queue = static_cast<WriteQueue*>(self);
    std::unique_lock<std::mutex> lock(queue->m_mutex);
    queue->Lead(
        lock, [] { return false; }, kNever);
    queue->m_bLeading = false;
    --queue->m_nThreads;
    queue->m_changed.notify_all();
  }

  // A caller that led is done: when files are still due, a writer thread
  // takes them over.
  void HandOver(std::unique_lock<std::mutex>& lock) {
    if (AnyDue() && !m_bEnding) {
      m_bLeading = true;
      ++m_nThreads;
      lock.unlock();
      StartWriter();
      lock.lock();
    }
    m_changed.notify_all();
  }

  // Writes what is due, file by file, until done() or until nothing is due
  // (a held file's next try is slept for), or until, at the latest. Called
  // and returns with the lock held; writes without it.
  template <class Done>
  void Lead(std::unique_lock<std::mutex>& lock, Done done, uint64_t until) {
    t_bLeading = true;
    while (!done() && !m_bEnding) {
      const uint64_t now = SteadyMs();
      if (now >= until) break;
      FileQueue* file = nullptr;
      uint64_t wake = kNever;
      for (FileQueue& candidate : m_files) {
        if (!candidate.due) continue;
        if (candidate.retryAt <= now) {
          file = &candidate;
          break;
        }
        wake = std::min(wake, candidate.retryAt);
      }
      if (file == nullptr) {
        if (wake == kNever) break;
        ++m_nSleepers;
        m_changed.wait_until(lock, TimeOf(std::min(wake, until)));
        --m_nSleepers;
        continue;
      }
      WriteFile(lock, file);
      m_changed.notify_all();
    }
    t_bLeading = false;
  }

  // One round for one file: its first batches, up to kMaxRunBytes.
  void WriteFile(std::unique_lock<std::mutex>& lock, FileQueue* file) {
    std::vector<Batch*> run;
    size_t total = 0;
    for (Batch* batch : file->batches) {
      if (!run.empty() && total + batch->bytes.size() > kMaxRunBytes) break;
      batch->writing = true;
      run.push_back(batch);
      total += batch->bytes.size();
    }
    file->due = false;
    const uint64_t round = ++m_nRound;
    lock.unlock();

    std::vector<bool> written(run.size(), false);
    std::vector<bool> refused(run.size(), false);
    const RunResult result = WriteRun(run, &written, &refused);

    std::vector<Batch*> finished;
    std::vector<Batch*> discarded;
    lock.lock();
    // The run is at the head of the file's list: only the leader takes
    // batches from there, and a drop leaves batches being written alone.
    size_t kept = 0;
    for (size_t i = 0; i < run.size(); ++i) {
      Batch* batch = file->batches[kept];
      batch->writing = false;
      if (written[i] || batch->abandoned) {
        // (Given up meanwhile: counted as lost already, whatever became of it.)
        finished.push_back(batch);
      } else if (refused[i]) {
        discarded.push_back(batch);
      } else {
        ++kept;  // stays at the head, in order, ahead of what came meanwhile
        continue;
      }
      file->batches.erase(file->batches.begin() + static_cast<long>(kept));
    }
    const uint64_t now = SteadyMs();
    if (result == RunResult::kHeld && now < file->tryUntil) {
      file->due = true;
      file->retryAt = now + kRetryMs;
    } else if (kept > 0) {
      // Given up for now: the batches wait for the next hand-over or caller.
      for (Batch* batch : file->batches) batch->failedRound = round;
    } else if (!file->batches.empty()) {
      file->due = true;  // more behind the run
      file->retryAt = 0;
    }
    if (file->batches.empty()) {
      MarkEmptied(&*file);
      ForgetIdleFiles();  // may erase file
    }
    lock.unlock();
    for (Batch* batch : finished) Finish(batch);
    for (Batch* batch : discarded) Discard(batch);
    lock.lock();
  }

  // Writes a run of one file's batches without the queue's lock: what the
  // folder cap refuses is marked refused, what reached the file written.
  RunResult WriteRun(const std::vector<Batch*>& run, std::vector<bool>* written,
                     std::vector<bool>* refused) {
    const FileTarget& target = *run.front()->target;
    if (target.path.empty() || target.folder.empty()) {
      // No file can ever be named: nothing to keep them for.
      refused->assign(run.size(), true);
      return RunResult::kFailed;
    }
    Env* env = Env::Current();
    const uint64_t folderSize = env->FolderSize(target.folder);
    std::vector<size_t> sizes;
    std::vector<size_t> indexes;
    size_t total = 0;
    for (size_t i = 0; i < run.size(); ++i) {
      if (folderSize > run[i]->target->maxLogSize) {
        (*refused)[i] = true;  // an intended refusal: the folder is full
        continue;
      }
      sizes.push_back(run[i]->bytes.size());
      indexes.push_back(i);
      total += run[i]->bytes.size();
    }
    if (indexes.empty()) return RunResult::kWritten;

    const unsigned char* data = run[indexes.front()]->bytes.data();
    if (indexes.size() > 1) {
      // Back to back in the leader's buffer: one write for the run.
      m_buffer.resize(total);
      size_t at = 0;
      for (size_t i : indexes) {
        std::memcpy(m_buffer.data() + at, run[i]->bytes.data(), run[i]->bytes.size());
        at += run[i]->bytes.size();
      }
      data = m_buffer.data();
    }
    LogAppender appender(env, target.path, target.context, target.kind == SlotKind::kErrors);
    bool held = false;
    const size_t count = appender.Append(data, sizes.data(), sizes.size(), &held);
    for (size_t i = 0; i < count; ++i) (*written)[indexes[i]] = true;
    if (m_buffer.capacity() > kMaxKeptBuffer) std::vector<unsigned char>().swap(m_buffer);
    if (count == sizes.size()) return RunResult::kWritten;
    return held ? RunResult::kHeld : RunResult::kFailed;
  }

  std::mutex m_mutex;
  // Signalled whenever a batch is settled, a leader ends, or a sleeper is
  // to look again.
  std::condition_variable m_changed;
  // Guarded by m_mutex.
  std::list<FileQueue> m_files;
  bool m_bLeading = false;
  bool m_bEnding = false;
  uint32_t m_nThreads = 0;
  uint32_t m_nSleepers = 0;
  uint64_t m_nRound = 0;
  // The leader's own: runs of several batches are put together here.
  std::vector<unsigned char> m_buffer;
};

// Made when the library is loaded, after the Env: when the library is
// unloaded or the process ends, the writes still to be done get about two
// seconds in all.
struct ExitWait {
  ExitWait() {
    Env::Default();
    WriteQueue::Instance();
    platform::AtFork(platform::ForkRank::kWriteQueue, &WriteQueue::ForkPrepare,
                     &WriteQueue::ForkParent, &WriteQueue::ForkChild);
  }
  ~ExitWait() {
    WriteQueue& queue = WriteQueue::Instance();
    queue.Wait(nullptr, 0, SteadyMs() + kExitWaitMs, AtDeadline::kKeep);
    // What is left is abandoned: no new file is opened from here on.
    queue.End();
  }
};
ExitWait g_exitWait;

}  // namespace

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void QueueBatch(Batch* batch, bool startWriter) {
  if (batch == nullptr) return;
  if (WriteQueue::Instance().Push(batch, startWriter)) WriteQueue::Instance().StartWriter();
}

bool HandOverBatch(Batch* batch, bool startWriter) {
  if (batch == nullptr) return false;
  return WriteQueue::Instance().Push(batch, startWriter);
}

void StartOwedWriter() { WriteQueue::Instance().StartWriter(); }

void RetryBatches(const BatchOwner* owner) { WriteQueue::Instance().Retry(owner); }

bool WaitForBatches(const OwnerMark* marks, size_t count, uint64_t deadline, AtDeadline what) {
  if (count == 0) return true;
  return WriteQueue::Instance().Wait(marks, count, deadline, what);
}

bool WaitForBackgroundWrites(uint32_t timeoutMs) {
  return WriteQueue::Instance().WaitIdle(timeoutMs);
}

uint32_t WaitingWriteCount() { return WriteQueue::Instance().Waiting(); }

uint32_t QueuedRecords(const BatchOwner* owner) { return WriteQueue::Instance().Records(owner); }

}  // namespace etabul
