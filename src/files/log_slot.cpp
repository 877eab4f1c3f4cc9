// The slot: construction, its file target, sealing, flushes, context
// changes, the existence test, and fork().
#include "files/log_slot.h"

#include <cstring>
#include <vector>

#include "files/file_naming.h"
#include "files/log_appender.h"
#include "files/memory_bound.h"
#include "platform/env.h"

namespace {

using etabul::platform::LockGuard;

const size_t kPathCapacity = 4096;

std::string PathFor(const ETabulContext& context, const std::string& folder,
                    etabul::SlotKind kind) {
  if (folder.empty()) return std::string();
  std::vector<char> path(kPathCapacity);
  path[0] = '\0';
  etabul::BuildFileName(context, folder.c_str(), kind, path.data(), path.size());
  return path.data();
}

}  // namespace

// The live slots (for fork()): a list under its own lock, which is taken
// before any slot's lock and never while one is held. Around fork() every
// slot's lock is held; in the child the slots' pending records, which the
// parent writes, are dropped.
struct SlotRegistry {
  static etabul::platform::RecursiveLock& Lock() {
    static etabul::platform::RecursiveLock* const lock = new etabul::platform::RecursiveLock;
    return *lock;
  }
  static CTabulFile*& Head() {
    static CTabulFile* head = nullptr;
    return head;
  }
  static void Add(CTabulFile* slot) {
    LockGuard guard(Lock());
    slot->m_pNextSlot = Head();
    if (Head() != nullptr) Head()->m_pPrevSlot = slot;
    Head() = slot;
  }
  static void Remove(CTabulFile* slot) {
    LockGuard guard(Lock());
    if (slot->m_pPrevSlot != nullptr) {
      slot->m_pPrevSlot->m_pNextSlot = slot->m_pNextSlot;
    } else {
      Head() = slot->m_pNextSlot;
    }
    if (slot->m_pNextSlot != nullptr) slot->m_pNextSlot->m_pPrevSlot = slot->m_pPrevSlot;
  }
  static void Prepare() {
    Lock().Enter();
    for (CTabulFile* slot = Head(); slot != nullptr; slot = slot->m_pNextSlot) slot->m_cs.Enter();
  }
  static void After(bool child) {
    for (CTabulFile* slot = Head(); slot != nullptr; slot = slot->m_pNextSlot) {
      if (child) {
        etabul::ReleaseHeldBytes(slot->m_buffer.size());
        slot->m_buffer.clear();
        slot->m_nPending = 0;
        slot->m_ids.clear();
        slot->m_owner->TakeDropped();
      }
      slot->m_cs.Leave();
    }
    Lock().Leave();
  }
};

namespace {
// Made when the library is loaded, before a host thread can fork.
[[maybe_unused]] const bool g_bSlotForkHook =
    (SlotRegistry::Lock(), SlotRegistry::Head(),
     etabul::platform::AtFork(
         etabul::platform::ForkRank::kLogSlots, &SlotRegistry::Prepare,
         [] { SlotRegistry::After(false); }, [] { SlotRegistry::After(true); }),
     true);
}  // namespace

CTabulFile::CTabulFile(const ETabulContext& context, int bErrors, int bWeekly, uint32_t nThreshold)
    : m_kind(etabul::SlotKindOf(bErrors, bWeekly)),
      m_nThreshold(nThreshold),
      m_dwMaxLogSize(kDefaultMaxLogSize),
      m_nPending(0),
      m_nContextKey(0),
      m_nSequence(0),
      m_owner(std::make_shared<etabul::BatchOwner>()),
      m_bWriterOwed(false),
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
  {
    Guard guard(*this);
    ContextChangedLocked();
  }
  SlotRegistry::Add(this);
}

CTabulFile::~CTabulFile() {
  SlotRegistry::Remove(this);
  Guard guard(*this);
  etabul::ReleaseHeldBytes(m_buffer.size());
}

void CTabulFile::ContextChangedLocked() {
  m_nContextKey = etabul::ContextKey(m_context);
  auto target = std::make_shared<etabul::FileTarget>();
  target->path = PathFor(m_context, m_szFolder, m_kind);
  target->folder = m_szFolder;
  std::memcpy(static_cast<void*>(&target->context), &m_context, sizeof m_context);
  target->kind = m_kind;
  target->maxLogSize = m_dwMaxLogSize;
  m_target = std::move(target);
}

const std::shared_ptr<const etabul::FileTarget>& CTabulFile::TargetLocked() {
  // The weekly file's name changes with the week.
  if (m_kind == etabul::SlotKind::kWeekly &&
      PathFor(m_context, m_szFolder, m_kind) != m_target->path) {
    ContextChangedLocked();
  }
  return m_target;
}

void CTabulFile::SealLocked(bool background) {
  if (m_nPending == 0) return;
  // The slot's next records go into the spare's buffer.
  etabul::Batch* batch = etabul::TakeBatch();
  batch->bytes.swap(m_buffer);
  batch->records = m_nPending;
  batch->target = TargetLocked();
  batch->owner = m_owner;
  batch->sequence = ++m_nSequence;
  m_nPending = 0;
  m_ids.clear();
  // Queued under the slot lock: the slot's batches enter the queue in order.
  if (etabul::HandOverBatch(batch, background)) m_bWriterOwed = true;
}

etabul::OwnerMark CTabulFile::Seal(bool background) {
  Guard guard(*this);
  SealLocked(background);
  return etabul::OwnerMark{m_owner.get(), m_nSequence};
}

etabul::OwnerMark CTabulFile::Mark() {
  Guard guard(*this);
  return etabul::OwnerMark{m_owner.get(), m_nSequence};
}

void CTabulFile::WriteAsync() {
  {
    Guard guard(*this);
    if (m_nPending > 0) {
      SealLocked(true);
      return;
    }
  }
  // Nothing new: batches that failed before get another try.
  etabul::RetryBatches(m_owner.get());
}

bool CTabulFile::Flush() {
  CTabulFile* self = this;
  return etabul::WriteSlots(&self, 1, etabul::SteadyMs() + etabul::kFlushWaitMs,
                            etabul::AtDeadline::kKeep);
}

uint32_t CTabulFile::TakeDroppedCount() { return m_owner->TakeDropped(); }

uint32_t CTabulFile::PendingCount() {
  Guard guard(*this);
  return m_nPending;
}

uint32_t CTabulFile::UnwrittenCount() {
  Guard guard(*this);
  return m_nPending + etabul::QueuedRecords(m_owner.get());
}

std::vector<unsigned char> CTabulFile::PendingBytes() {
  Guard guard(*this);
  return m_buffer;
}

std::shared_ptr<const etabul::FileTarget> CTabulFile::Target() {
  Guard guard(*this);
  return TargetLocked();
}

std::string CTabulFile::CurrentFilePath() {
  Guard guard(*this);
  return TargetLocked()->path;
}

bool CTabulFile::FileExists() {
  std::string path = CurrentFilePath();
  if (path.empty()) return false;
  etabul::platform::Env* env = etabul::platform::Env::Current();
  LockGuard files(etabul::GlobalFileLock());
  if (!env->Exists(path)) return false;
  // A file that cannot be read now (another process holds it) is taken to
  // hold values; one that can counts only with a valid header.
  std::string probe;
  if (!env->ReadWholeFile(path, 1, &probe)) return true;
  return etabul::HasValidHeader(env, path);
}

void CTabulFile::ResetContext(const ETabulContext& context) {
  etabul::OwnerMark mark;
  {
    Guard guard(*this);
    SealLocked(false);
    mark = etabul::OwnerMark{m_owner.get(), m_nSequence};
    std::memcpy(static_cast<void*>(&m_context), &context, sizeof m_context);
    ContextChangedLocked();
  }
  etabul::WaitForBatches(&mark, 1, etabul::SteadyMs() + etabul::kFlushWaitMs,
                         etabul::AtDeadline::kKeep);
}

void CTabulFile::ResetDB(const char* name, const unsigned char* id) {
  etabul::OwnerMark mark;
  {
    Guard guard(*this);
    SealLocked(false);
    mark = etabul::OwnerMark{m_owner.get(), m_nSequence};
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
    ContextChangedLocked();
  }
  etabul::WaitForBatches(&mark, 1, etabul::SteadyMs() + etabul::kFlushWaitMs,
                         etabul::AtDeadline::kKeep);
}

namespace etabul {

bool WriteSlots(CTabulFile* const* slots, size_t count, uint64_t deadline, AtDeadline what,
                bool seal) {
  std::vector<OwnerMark> marks;
  for (size_t i = 0; i < count; ++i) {
    if (slots[i] != nullptr) marks.push_back(seal ? slots[i]->Seal(false) : slots[i]->Mark());
  }
  return WaitForBatches(marks.data(), marks.size(), deadline, what);
}

}  // namespace etabul
