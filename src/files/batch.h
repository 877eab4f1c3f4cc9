// A sealed batch: the encoded records a slot hands to the write queue, with
// everything its write needs, fixed when it was sealed. And where batches
// come from (TakeBatch), and what a batch reports to the slot that sealed
// it (BatchOwner).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ETabul.h"
#include "files/file_naming.h"

namespace etabul {

// The file a slot writes under one context: its path (empty when it cannot
// be formed: every write then fails), folder, the context for a new file's
// header, the kind and the folder's size cap. Shared, never changed: a slot
// makes a new one when its context or (for the weekly slot) its week
// changes.
struct FileTarget {
  std::string path;
  std::string folder;
  ETabulContext context;
  SlotKind kind;
  uint32_t maxLogSize;
};

// What the write queue reports to the slot that sealed a batch. Shared by
// the slot and its batches, so that it outlives a slot whose batches are
// still queued; the queue never reaches the slot itself.
class BatchOwner {
 public:
  // Records that will never reach the disk: the slot dropped them itself.
  void Dropped(uint32_t records) { m_dropped.fetch_add(records, std::memory_order_relaxed); }
  // The queue dropped a batch (refused, or abandoned at a deadline).
  void Lost(uint32_t records) {
    Dropped(records);
    m_nLost.fetch_add(1, std::memory_order_relaxed);
  }
  // The count since the previous call, and starts again.
  uint32_t TakeDropped() { return m_dropped.exchange(0, std::memory_order_relaxed); }
  // Batches the queue dropped so far: a caller that waits compares it.
  uint64_t LostBatches() const { return m_nLost.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> m_dropped{0};
  std::atomic<uint64_t> m_nLost{0};
};

struct Batch {
  std::vector<unsigned char> bytes;  // counted against the memory bound
  uint32_t records = 0;
  std::shared_ptr<const FileTarget> target;
  std::shared_ptr<BatchOwner> owner;
  // Per slot, from 1, in the order the slot sealed its batches.
  uint64_t sequence = 0;
  // Set by the write queue under its lock: being written now, and the last
  // write round that failed for it (0: none). Given up while being written
  // (a deadline passed): already counted as lost, and let go by the writer
  // whatever its write's outcome.
  bool writing = false;
  bool abandoned = false;
  uint64_t failedRound = 0;
};

// Batches for the slots' next records: written batches, their buffers'
// storage kept, given out a while later so that a slot takes one that the
// writer last touched some time ago, instead of allocating a batch and its
// buffer on the host's thread from memory another thread freed. Bounded: a
// few batches of moderate size. Its lock is taken last.
Batch* TakeBatch();  // a spare batch, as a new one, or a new one
void GiveBatch(Batch* batch);

}  // namespace etabul
