#include <utility>

#include "files/batch.h"
#include "platform/sync.h"

namespace etabul {

namespace {

// A ring, oldest first: the buffer taken is the one given back longest ago.
constexpr size_t kSpareBuffers = 16;
// A larger buffer is not kept.
constexpr size_t kMaxSpareCapacity = 64 << 10;

class SpareBuffers {
 public:
  static SpareBuffers& Instance() {
    // Never destroyed: a writer may still give a buffer back while the
    // process ends.
    static SpareBuffers* const spares = new SpareBuffers;
    return *spares;
  }

  std::vector<unsigned char> Take() {
    std::vector<unsigned char> buffer;
    platform::LockGuard guard(m_lock);
    if (m_count > 0) {
      buffer.swap(m_buffers[m_first]);
      m_first = (m_first + 1) % kSpareBuffers;
      --m_count;
    }
    return buffer;
  }

  void Give(std::vector<unsigned char>&& buffer) {
    if (buffer.capacity() == 0 || buffer.capacity() > kMaxSpareCapacity) return;
    buffer.clear();
    platform::LockGuard guard(m_lock);
    if (m_count == kSpareBuffers) return;  // freed by the caller
    m_buffers[(m_first + m_count) % kSpareBuffers].swap(buffer);
    ++m_count;
  }

 private:
  SpareBuffers() = default;
  platform::RecursiveLock m_lock{platform::ForkRank::kBatchBuffers};
  std::vector<unsigned char> m_buffers[kSpareBuffers];
  size_t m_first = 0;
  size_t m_count = 0;
};

// Made when the library is loaded, before a host thread can fork.
[[maybe_unused]] const bool g_bSparesMade = (SpareBuffers::Instance(), true);

}  // namespace

std::vector<unsigned char> TakeBatchBuffer() { return SpareBuffers::Instance().Take(); }

void GiveBatchBuffer(std::vector<unsigned char>&& buffer) {
  std::vector<unsigned char> kept(std::move(buffer));
  SpareBuffers::Instance().Give(std::move(kept));
  // What was not kept is freed here, outside the lock.
}

}  // namespace etabul
