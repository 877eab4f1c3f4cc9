// The slot (construction, hand-over to jobs, existence test, destruction)
// and its pending queue (enqueue, background writes, flush, context changes).
#include "files/tabul_file.h"

#include <cstring>
#include <vector>

#include "files/file_naming.h"
#include "files/log_appender.h"
#include "files/write_queue.h"
#include "platform/env.h"

namespace {

using etabul::platform::LockGuard;

const size_t kPathCapacity = 4096;

// The live slots (for fork()): a list under its own lock, which is taken
// before any slot's lock and never while one is held.
etabul::platform::RecursiveLock& RegistryLock() {
  static etabul::platform::RecursiveLock* const lock = new etabul::platform::RecursiveLock;
  return *lock;
}
CTabulFile* g_pSlots = nullptr;

// Appends bytes to a byte vector (grown, then copied).
void AppendBytes(std::vector<unsigned char>* to, const std::vector<unsigned char>& bytes) {
  if (bytes.empty()) return;
  const size_t at = to->size();
  to->resize(at + bytes.size());
  std::memcpy(to->data() + at, bytes.data(), bytes.size());
}

// The last node of a chain and the number of its nodes.
CTabulNode* LastOf(CTabulNode* head, uint32_t* count) {
  uint32_t n = 1;
  while (head->m_pNext != nullptr) {
    head = head->m_pNext;
    ++n;
  }
  *count = n;
  return head;
}

}  // namespace

CTabulFile::CTabulFile(const ETabulContext& context, int bErrors, int bWeekly, uint32_t nThreshold)
    : m_kind(etabul::SlotKindOf(bErrors, bWeekly)),
      m_nThreshold(nThreshold),
      m_dwMaxLogSize(kDefaultMaxLogSize),
      m_pPending(nullptr),
      m_pTail(nullptr),
      m_nPending(0),
      m_nContextKey(0),
      m_nRetryRecords(0),
      m_nRestored(0),
      m_nRestoredGeneration(0),
      m_nGenerations(0),
      m_nHeldBytes(0),
      m_nDropped(0),
      m_pPrevSlot(nullptr),
      m_pNextSlot(nullptr) {
  std::memcpy(static_cast<void*>(&m_context), &context, sizeof m_context);
  etabul::platform::Env* env = etabul::platform::Env::Current();
  const char separator = etabul::platform::kPathSeparator;

  // An unknown folder leaves m_szFolder empty: the slot works, its writes fail.
  std::string folder = env->LocalAppDataFolder();
  if (!folder.empty()) {
    if (folder.back() == separator) folder.pop_back();
    // Each level in turn; one that exists already is the normal case.
    env->CreateFolder(folder);
    folder += separator;
    folder += "Orlenn";
    env->CreateFolder(folder);
    folder += separator;
    folder += "Log";
    env->CreateFolder(folder);
    if (m_kind == etabul::SlotKind::kWeekly) {
      folder += separator;
      folder += "Weekly";
      env->CreateFolder(folder);
    }
    m_szFolder = folder;
  }

  uint32_t cap = 0;
  if (env->ReadMaxLogSize(&cap)) m_dwMaxLogSize = cap;
  UpdateContextKey();

  LockGuard registry(RegistryLock());
  m_pNextSlot = g_pSlots;
  if (g_pSlots != nullptr) g_pSlots->m_pPrevSlot = this;
  g_pSlots = this;
}

CTabulFile::~CTabulFile() {
  {
    LockGuard registry(RegistryLock());
    if (m_pPrevSlot != nullptr) {
      m_pPrevSlot->m_pNextSlot = m_pNextSlot;
    } else {
      g_pSlots = m_pNextSlot;
    }
    if (m_pNextSlot != nullptr) m_pNextSlot->m_pPrevSlot = m_pPrevSlot;
  }
  // Global file lock first, then the slot lock: the order every thread keeps.
  LockGuard files(etabul::GlobalFileLock());
  // Batches still queued no longer name this slot, so none comes back to it.
  etabul::ForgetSlot(this);
  CTabulNode* pending;
  uint64_t held;
  {
    LockGuard guard(m_cs);
    pending = m_pPending;
    m_pPending = nullptr;
    m_pTail = nullptr;
    m_nPending = 0;
    held = m_nHeldBytes;
    m_nHeldBytes = 0;
    m_retry.clear();
    m_nRetryRecords = 0;
    m_nRestored = 0;
  }
  etabul::ReleaseHeldBytes(held);
  CTabulNode::DeleteChain(pending);
}

bool CTabulFile::TakeJob(CTabulFileJob* job) {
  if (job == nullptr) return false;
  LockGuard guard(m_cs);
  std::memcpy(static_cast<void*>(&job->m_context), &m_context, sizeof m_context);
  // The whole queue moves; records a job already held stay ahead of it.
  if (job->m_pPending == nullptr) {
    job->m_pPending = m_pPending;
  } else if (m_pPending != nullptr) {
    uint32_t ignored;
    LastOf(job->m_pPending, &ignored)->m_pNext = m_pPending;
  }
  m_pPending = nullptr;
  m_pTail = nullptr;
  m_nPending = 0;
  job->m_kind = m_kind;
  job->m_dwMaxLogSize = m_dwMaxLogSize;
  job->m_szFolder = m_szFolder;
  job->m_pSlot = this;
  job->m_nHeldBytes += m_nHeldBytes;
  m_nHeldBytes = 0;
  for (const RetrySegment& segment : m_retry) {
    AppendBytes(&job->m_encoded, segment.bytes);
  }
  job->m_nEncodedRecords += m_nRetryRecords;
  m_retry.clear();
  m_nRetryRecords = 0;
  m_nRestored = 0;
  job->m_nGeneration = ++m_nGenerations;
  return job->m_pPending != nullptr || !job->m_encoded.empty();
}

std::string CTabulFile::CurrentFilePath() {
  ETabulContext context;
  {
    LockGuard guard(m_cs);
    std::memcpy(static_cast<void*>(&context), &m_context, sizeof context);
  }
  std::vector<char> path(kPathCapacity);
  etabul::BuildFileName(context, m_szFolder.c_str(), m_kind, path.data(), path.size());
  return path.data();
}

bool CTabulFile::FileExists() {
  // The name is built without the global lock, which is never taken while
  // the slot lock is held.
  std::string path = CurrentFilePath();
  if (path.empty()) return false;
  LockGuard files(etabul::GlobalFileLock());
  return etabul::platform::Env::Current()->Exists(path);
}

uint32_t CTabulFile::PendingCount() {
  LockGuard guard(m_cs);
  return m_nPending;
}

CTabulFileJob* CTabulFile::EnqueueLocked(CTabulNode* record, bool mayHandOver) {
  uint32_t added;
  CTabulNode* last = LastOf(record, &added);
  if (m_pTail == nullptr) {
    m_pPending = record;
  } else {
    m_pTail->m_pNext = record;
  }
  m_pTail = last;
  m_nPending += added;
  if (!mayHandOver || m_nPending < m_nThreshold) return nullptr;
  CTabulFileJob* job = NewBackgroundJob();
  TakeJob(job);
  return job;
}

void CTabulFile::Enqueue(CTabulNode* record) {
  if (record == nullptr) return;
  CTabulFileJob* job;
  {
    LockGuard guard(m_cs);
    job = EnqueueLocked(record);
  }
  // Started outside the slot lock: without a thread it is written here.
  StartBackgroundWrite(job);
}

void CTabulFile::WriteAsync() {
  CTabulFileJob* job = NewBackgroundJob();
  if (TakeJob(job)) {
    StartBackgroundWrite(job);
  } else {
    delete job;
  }
}

bool CTabulFile::Flush() {
  CTabulFileJob job;
  if (!TakeJob(&job)) {
    // Batches that wait for want of a writer thread are written now.
    etabul::WriteWaitingBatches();
    return true;
  }
  // The slot lock is free while the file is written: builders keep queueing.
  bool written = WriteJob(&job);
  if (written) {
    etabul::ReleaseHeldBytes(job.m_nHeldBytes);
  } else {
    CTabulFileJob* start = nullptr;
    {
      LockGuard guard(m_cs);
      // The failed batch goes back ahead of what was queued meanwhile.
      // Any records restored by an earlier failed flush are older than
      // what came back since: encoded first, so that the order holds.
      EncodeRestoredLocked();
      CTabulNode* later = m_pPending;
      m_pPending = nullptr;
      m_pTail = nullptr;
      m_nHeldBytes += job.m_nHeldBytes;
      if (!job.m_encoded.empty()) {
        InsertRetryLocked(job.m_nGeneration, &job.m_encoded, job.m_nEncodedRecords);
      }
      if (job.m_pPending != nullptr) {
        if (!m_retry.empty() && m_retry.back().generation > job.m_nGeneration) {
          // Newer batches came back encoded meanwhile: these records are
          // encoded too, to stay ahead of them.
          std::vector<unsigned char> bytes;
          uint32_t count = 0;
          for (const CTabulNode* node = job.m_pPending; node != nullptr; node = node->m_pNext) {
            const size_t at = bytes.size();
            bytes.resize(at + node->GetSize());
            node->Serialize(bytes.data() + at);
            ++count;
          }
          InsertRetryLocked(job.m_nGeneration, &bytes, count);
        } else {
          m_pPending = job.m_pPending;
          job.m_pPending = nullptr;
          m_pTail = LastOf(m_pPending, &m_nRestored);
          m_nRestoredGeneration = job.m_nGeneration;
        }
      }
      m_nPending = m_nRetryRecords + m_nRestored;
      if (later != nullptr) start = EnqueueLocked(later);
    }
    StartBackgroundWrite(start);
  }
  return written;
}

void CTabulFile::TakeBack(std::vector<unsigned char>* encoded, uint32_t records,
                          uint64_t generation, uint64_t heldBytes) {
  LockGuard guard(m_cs);
  // Records a failed flush restored before this batch left are older.
  if (m_nRestored > 0 && m_nRestoredGeneration < generation) EncodeRestoredLocked();
  InsertRetryLocked(generation, encoded, records);
  m_nPending += records;
  m_nHeldBytes += heldBytes;
}

void CTabulFile::InsertRetryLocked(uint64_t generation, std::vector<unsigned char>* bytes,
                                   uint32_t records) {
  // Behind every segment of an older or the same generation.
  m_retry.emplace_back();
  size_t at = m_retry.size() - 1;
  for (; at > 0 && m_retry[at - 1].generation > generation; --at) {
    m_retry[at].generation = m_retry[at - 1].generation;
    m_retry[at].records = m_retry[at - 1].records;
    m_retry[at].bytes.swap(m_retry[at - 1].bytes);
  }
  m_retry[at].generation = generation;
  m_retry[at].records = records;
  m_retry[at].bytes.clear();
  m_retry[at].bytes.swap(*bytes);
  m_nRetryRecords += records;
}

void CTabulFile::EncodeRestoredLocked() {
  if (m_nRestored == 0) return;
  std::vector<unsigned char> bytes;
  CTabulNode* node = m_pPending;
  CTabulNode* last = nullptr;
  for (uint32_t i = 0; i < m_nRestored; ++i) {
    const size_t at = bytes.size();
    bytes.resize(at + node->GetSize());
    node->Serialize(bytes.data() + at);
    last = node;
    node = node->m_pNext;
  }
  // The restored records leave the chain; what was queued after them stays.
  CTabulNode* restored = m_pPending;
  last->m_pNext = nullptr;
  m_pPending = node;
  if (node == nullptr) m_pTail = nullptr;
  const uint32_t count = m_nRestored;
  m_nRestored = 0;
  // Counted in m_nPending already; the segment adds them to the retries.
  InsertRetryLocked(m_nRestoredGeneration, &bytes, count);
  CTabulNode::DeleteChain(restored);
}

void CTabulFile::CountDropped(uint32_t count) {
  m_nDropped.fetch_add(count, std::memory_order_relaxed);
}

uint32_t CTabulFile::TakeDroppedCount() {
  return m_nDropped.exchange(0, std::memory_order_relaxed);
}

void CTabulFile::ResetContext(const ETabulContext& context) {
  Flush();
  LockGuard guard(m_cs);
  std::memcpy(static_cast<void*>(&m_context), &context, sizeof m_context);
  UpdateContextKey();
}

void CTabulFile::ResetDB(const char* name, const unsigned char* id) {
  Flush();
  LockGuard guard(m_cs);
  unsigned char* raw = reinterpret_cast<unsigned char*>(&m_context);
  unsigned char* field = raw + offsetof(ETabulContext, szDatabaseName);
  const size_t fieldSize = sizeof m_context.szDatabaseName;
  std::memset(field, 0, fieldSize);
  if (name != nullptr) {
    size_t length = 0;
    while (length < fieldSize - 1 && name[length] != '\0') ++length;
    std::memcpy(field, name, length);
  }
  unsigned char* databaseId = raw + offsetof(ETabulContext, abDatabaseId);
  if (id != nullptr) {
    std::memcpy(databaseId, id, 16);
  } else {
    std::memset(databaseId, 0, 16);
  }
}

namespace etabul {

void LockSlotsForFork() {
  RegistryLock().Enter();
  for (CTabulFile* slot = g_pSlots; slot != nullptr; slot = slot->m_pNextSlot) slot->m_cs.Enter();
}

void UnlockSlotsAfterFork(bool child) {
  for (CTabulFile* slot = g_pSlots; slot != nullptr; slot = slot->m_pNextSlot) {
    if (child) {
      // The parent writes these; written here too they would be there twice.
      CTabulNode::DeleteChain(slot->m_pPending);
      slot->m_pPending = nullptr;
      slot->m_pTail = nullptr;
      slot->m_nPending = 0;
      slot->m_retry.clear();
      slot->m_nRetryRecords = 0;
      slot->m_nRestored = 0;
      slot->m_nHeldBytes = 0;
      slot->m_nDropped.store(0, std::memory_order_relaxed);
    }
    slot->m_cs.Leave();
  }
  RegistryLock().Leave();
}

}  // namespace etabul
