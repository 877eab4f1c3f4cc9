// The pending records and their file encodings (laid out in
// files/file_format.h): little-endian numbers, texts behind a LEB128 length,
// no padding.
#include "files/records.h"

#include <atomic>
#include <cstring>
#include <new>
#include <typeinfo>
#include <utility>

#include "files/coding.h"
#include "files/file_format.h"
#include "platform/sync.h"

namespace {

using etabul::EncodeFixed16;
using etabul::EncodeFixed32;
using etabul::format::kErrorFixedSize;
using etabul::format::kLogFixedSize;

// --- the blocks of log records
//
// Log records are made on the host's threads and freed on the writers'.
// Through the general heap that costs the host more than anything else on
// its path: every allocation misses the thread's own cache, since the frees
// happened elsewhere, and takes the heap's lock against the writers' frees.
// So the records of short texts use blocks of one size that threads pass on
// to each other in magazines (arrays of 64 blocks), handed over whole, one
// exchange per 64 records. Each thread works on a shard of its own (two
// magazines under a lock nobody else takes while it runs); threads share
// shards only when there are more than 32 of them. Nothing belongs to a
// thread, so nothing is lost when one ends. What is kept is bounded: two
// magazines per shard and 64 full ones in the exchange (some 2 MiB at most).
// A record of a longer text takes a block of its own size from the heap.
//
// Each block starts with a header that says which kind it is, so that
// delete gives it back the right way.

constexpr size_t kHeaderSize = 16;  // keeps the record aligned as new would
constexpr size_t kBlockSize = 192;  // header, record and a text of 90-odd bytes
constexpr uint32_t kMagazineSize = 64;
constexpr uint32_t kMaxSpareMagazines = 64;
constexpr uint32_t kShards = 32;

enum BlockKind : unsigned char { kOwnSize = 0, kPoolSize = 1 };

struct Magazine {
  Magazine* next;
  uint32_t count;
  void* blocks[kMagazineSize];
};

Magazine* NewMagazine() {
  Magazine* magazine = new (std::nothrow) Magazine;
  if (magazine != nullptr) {
    magazine->next = nullptr;
    magazine->count = 0;
  }
  return magazine;
}

void FreeBlocks(Magazine* magazine) {
  for (uint32_t i = 0; i < magazine->count; ++i) ::operator delete(magazine->blocks[i]);
  magazine->count = 0;
}

// A thread's magazines: blocks to hand out, and blocks given back. Padded
// so that two shards never share a cache line.
struct alignas(64) Shard {
  etabul::platform::RecursiveLock lock;
  Magazine* take = nullptr;
  Magazine* give = nullptr;
};

// The full magazines between shards, and empty ones to swap for them, and
// the shards. Never destroyed: threads may give blocks back during the exit.
class BlockExchange {
 public:
  static BlockExchange& Instance() {
    static BlockExchange* const exchange = new BlockExchange;
    return *exchange;
  }

  // The calling thread's shard, chosen at its first record.
  Shard& ShardOfThisThread() {
    static thread_local uint32_t shard = kShards;
    if (shard == kShards) shard = m_nNextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return m_shards[shard];
  }

  // Around fork(): the shards' locks in their order, then the exchange's
  // (the order in which a thread takes them).
  void LockAll() {
    for (Shard& shard : m_shards) shard.lock.Enter();
    m_lock.Enter();
  }
  void UnlockAll() {
    m_lock.Leave();
    for (Shard& shard : m_shards) shard.lock.Leave();
  }

  // A full magazine for an empty (or null) one; the empty one back when
  // there is none.
  Magazine* TakeFull(Magazine* empty) {
    etabul::platform::LockGuard guard(m_lock);
    if (m_pFull == nullptr) return empty;
    Magazine* full = m_pFull;
    m_pFull = full->next;
    --m_nFull;
    if (empty != nullptr) {
      empty->next = m_pEmpty;
      m_pEmpty = empty;
    }
    return full;
  }

  // Keeps a full magazine and gives an empty one for it (null when none
  // can be made); with enough spares kept, frees its blocks instead and
  // gives it back empty.
  Magazine* GiveFull(Magazine* full) {
    {
      etabul::platform::LockGuard guard(m_lock);
      if (m_nFull < kMaxSpareMagazines) {
        full->next = m_pFull;
        m_pFull = full;
        ++m_nFull;
        Magazine* empty = m_pEmpty;
        if (empty == nullptr) return NewMagazine();
        m_pEmpty = empty->next;
        return empty;
      }
    }
    FreeBlocks(full);
    return full;
  }

 private:
  BlockExchange() = default;

  etabul::platform::RecursiveLock m_lock;
  Magazine* m_pFull = nullptr;
  uint32_t m_nFull = 0;
  Magazine* m_pEmpty = nullptr;
  std::atomic<uint32_t> m_nNextShard{0};
  Shard m_shards[kShards];
};

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every block is the heap's, so that a record used
// after its deletion is still caught.
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

void* TakeBlock() {
  if (kPooled) {
    BlockExchange& exchange = BlockExchange::Instance();
    Shard& shard = exchange.ShardOfThisThread();
    etabul::platform::LockGuard guard(shard.lock);
    if (shard.take == nullptr || shard.take->count == 0) {
      // The shard's own returns first, then another shard's.
      if (shard.give != nullptr && shard.give->count == kMagazineSize) {
        std::swap(shard.take, shard.give);
      } else {
        shard.take = exchange.TakeFull(shard.take);
      }
    }
    if (shard.take != nullptr && shard.take->count > 0) {
      return shard.take->blocks[--shard.take->count];
    }
  }
  return ::operator new(kBlockSize);
}

void GiveBlock(void* block) {
  if (kPooled) {
    BlockExchange& exchange = BlockExchange::Instance();
    Shard& shard = exchange.ShardOfThisThread();
    etabul::platform::LockGuard guard(shard.lock);
    if (shard.give != nullptr && shard.give->count == kMagazineSize) {
      shard.give = exchange.GiveFull(shard.give);
    } else if (shard.give == nullptr) {
      shard.give = NewMagazine();
    }
    if (shard.give != nullptr) {
      shard.give->blocks[shard.give->count++] = block;
      return;
    }
  }
  ::operator delete(block);
}

// Gives back count pool blocks, taking the shard's lock once for them all.
void GiveBlocks(void* const* blocks, uint32_t count) {
  if (count == 0) return;
  if (kPooled) {
    BlockExchange& exchange = BlockExchange::Instance();
    Shard& shard = exchange.ShardOfThisThread();
    etabul::platform::LockGuard guard(shard.lock);
    for (uint32_t i = 0; i < count; ++i) {
      if (shard.give != nullptr && shard.give->count == kMagazineSize) {
        shard.give = exchange.GiveFull(shard.give);
      } else if (shard.give == nullptr) {
        shard.give = NewMagazine();
      }
      if (shard.give != nullptr) {
        shard.give->blocks[shard.give->count++] = blocks[i];
      } else {
        ::operator delete(blocks[i]);
      }
    }
    return;
  }
  for (uint32_t i = 0; i < count; ++i) ::operator delete(blocks[i]);
}

// size bytes for a log record, after a header of its kind.
void* AllocateRecord(size_t size) {
  const bool pooled = size <= kBlockSize - kHeaderSize;
  unsigned char* block =
      static_cast<unsigned char*>(pooled ? TakeBlock() : ::operator new(kHeaderSize + size));
  block[0] = pooled ? kPoolSize : kOwnSize;
  return block + kHeaderSize;
}

void FreeRecord(void* record) {
  if (record == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(record) - kHeaderSize;
  if (block[0] == kPoolSize) {
    GiveBlock(block);
  } else {
    ::operator delete(block);
  }
}

}  // namespace

namespace {

// Around fork(): every lock of the blocks is taken before it and given back
// after it, in each process. Registered when the library is loaded.
void LockBlocks() {
  if (kPooled) BlockExchange::Instance().LockAll();
}
void UnlockBlocks() {
  if (kPooled) BlockExchange::Instance().UnlockAll();
}
[[maybe_unused]] const bool g_bBlockForkHook =
    (etabul::platform::AtFork(etabul::platform::ForkRank::kRecordBlocks, &LockBlocks, &UnlockBlocks,
                              &UnlockBlocks),
     true);

}  // namespace

CTabulNode::CTabulNode() : m_pNext(nullptr) {}

CTabulNode::~CTabulNode() {
  CTabulNode* next = m_pNext;
  m_pNext = nullptr;
  DeleteChain(next);
}

void CTabulNode::DeleteChain(CTabulNode* head) {
  // Each node is unlinked before it goes, so that no destructor sees a tail:
  // the chain goes in a loop, not by recursion. The pool blocks of log
  // records are gathered and given back together.
  void* blocks[kMagazineSize];
  uint32_t count = 0;
  while (head != nullptr) {
    CTabulNode* next = head->m_pNext;
    head->m_pNext = nullptr;
    // Told by the dynamic type: no record type derives from CTabulNodeLog.
    if (typeid(*head) == typeid(CTabulNodeLog)) {
      CTabulNodeLog* log = static_cast<CTabulNodeLog*>(head);
      log->~CTabulNodeLog();
      unsigned char* block = reinterpret_cast<unsigned char*>(log) - kHeaderSize;
      if (block[0] == kPoolSize) {
        blocks[count++] = block;
        if (count == kMagazineSize) {
          GiveBlocks(blocks, count);
          count = 0;
        }
      } else {
        ::operator delete(block);
      }
    } else {
      delete head;
    }
    head = next;
  }
  GiveBlocks(blocks, count);
}

uint32_t CTabulNode::Count() const {
  uint32_t count = 0;
  for (const CTabulNode* node = this; node != nullptr; node = node->m_pNext) ++count;
  return count;
}

CTabulNodeLog::CTabulNodeLog() : m_date(), m_nId(0), m_nValue(0), m_nContextKey(0) {
  m_text.SetLimit(kTextLimit);
}

void* CTabulNodeLog::operator new(size_t size) { return AllocateRecord(size); }

void CTabulNodeLog::operator delete(void* record) { FreeRecord(record); }

CTabulNodeLog* CTabulNodeLog::Create(const unsigned char* text, size_t length) {
  if (text == nullptr) length = 0;
  // Cut at the last whole character within the limit.
  const uint32_t kept = static_cast<uint32_t>(etabul::Utf8CutLength(text, length, kTextLimit));
  const size_t storage = length == 0 ? 0 : kept + size_t{1};
  void* raw = AllocateRecord(sizeof(CTabulNodeLog) + storage);
  CTabulNodeLog* record = ::new (raw) CTabulNodeLog();
  if (storage > 0) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(record + 1);
    std::memcpy(bytes, text, kept);
    bytes[kept] = 0;
    record->m_text.UseStorage(bytes, kept);
  }
  return record;
}

uint32_t CTabulNodeLog::GetSize() const { return kLogFixedSize + m_text.EncodedSize(); }

void CTabulNodeLog::Serialize(unsigned char* out) const {
  const etabul::LogFields fields{m_date.AsOffset(),
                                 m_spanUsage.AsOffset(),
                                 m_spanLoad.AsOffset(),
                                 m_spanSave.AsOffset(),
                                 m_nId,
                                 m_nValue,
                                 m_nContextKey};
  etabul::EncodeLogRecord(out, fields, m_text.Data(), m_text.Length());
}

namespace etabul {

uint32_t LogRecordSize(uint32_t length) { return kLogFixedSize + Leb128Size(length) + length; }

unsigned char* EncodeLogRecord(unsigned char* out, const LogFields& fields,
                               const unsigned char* text, uint32_t length) {
  out = EncodeFixed32(out, fields.date);
  out = EncodeFixed16(out, fields.usage);
  out = EncodeFixed16(out, fields.load);
  out = EncodeFixed16(out, fields.save);
  out = EncodeFixed32(out, static_cast<uint32_t>(fields.id));
  out = EncodeFixed32(out, fields.value);
  out = EncodeFixed16(out, fields.contextKey);
  out = EncodeLeb128(length, out);
  if (length > 0) std::memcpy(out, text, length);
  return out + length;
}

}  // namespace etabul

CTabulNodeError::CTabulNodeError() : m_date(), m_nKind(1), m_nId(0) {
  m_text1.SetLimit(kText1Limit);
  m_text2.SetLimit(kText23Limit);
  m_text3.SetLimit(kText23Limit);
  m_data.SetLimit(kDataLimit);
}

uint32_t CTabulNodeError::GetSize() const {
  return kErrorFixedSize + m_text1.EncodedSize() + m_text2.EncodedSize() + m_text3.EncodedSize() +
         m_data.Length();
}

void CTabulNodeError::Serialize(unsigned char* out) const {
  out = EncodeFixed32(out, m_date.AsOffset());
  *out++ = static_cast<unsigned char>(m_nKind);
  out = EncodeFixed16(out, static_cast<uint16_t>(static_cast<uint32_t>(m_nId)));
  out = m_text1.Encode(out);
  out = m_text2.Encode(out);
  out = m_text3.Encode(out);
  m_data.EncodeBlock(out);
}
