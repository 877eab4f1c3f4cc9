#include <utility>

#include "files/batch.h"
#include "platform/sync.h"

namespace etabul {

namespace {

// A ring, oldest first: the batch taken is the one given back longest ago.
constexpr size_t kSpareBatches = 16;
// A batch whose buffer grew larger is not kept.
constexpr size_t kMaxSpareCapacity = 64 << 10;

class SpareBatches {
 public:
  static SpareBatches& Instance() {
    // Never destroyed: a writer may still give a batch back while the
    // process ends.
    static SpareBatches* const spares = new SpareBatches;
    return *spares;
  }

  Batch* Take() {
    {
      platform::LockGuard guard(m_lock);
      if (m_count > 0) {
        Batch* batch = m_batches[m_first];
        m_first = (m_first + 1) % kSpareBatches;
        --m_count;
        return batch;
      }
    }
    return new Batch;
  }

  void Give(Batch* batch) {
    const size_t capacity = batch->bytes.capacity();
    if (capacity == 0 || capacity > kMaxSpareCapacity) {
      delete batch;
      return;
    }
    // As a new batch, its buffer's storage kept.
    batch->bytes.clear();
    batch->records = 0;
    batch->target.reset();
    batch->owner.reset();
    batch->sequence = 0;
    batch->writing = false;
    batch->abandoned = false;
    batch->failedRound = 0;
    {
      platform::LockGuard guard(m_lock);
      if (m_count < kSpareBatches) {
        m_batches[(m_first + m_count) % kSpareBatches] = batch;
        ++m_count;
        return;
      }
    }
    delete batch;  // outside the lock
  }

 private:
  SpareBatches() = default;
  platform::RecursiveLock m_lock{platform::ForkRank::kBatchBuffers};
  Batch* m_batches[kSpareBatches] = {};
  size_t m_first = 0;
  size_t m_count = 0;
};

// Made when the library is loaded, before a host thread can fork.
[[maybe_unused]] const bool g_bSparesMade = (SpareBatches::Instance(), true);

}  // namespace

Batch* TakeBatch() { return SpareBatches::Instance().Take(); }

void GiveBatch(Batch* batch) {
  if (batch != nullptr) SpareBatches::Instance().Give(batch);
}

}  // namespace etabul
