#include "files/memory_bound.h"

#include <atomic>

namespace etabul {

namespace {
std::atomic<uint64_t> g_held{0};
}  // namespace

bool ReserveHeldBytes(uint64_t bytes) {
  uint64_t held = g_held.load(std::memory_order_relaxed);
  do {
    // A lone record larger than the bound still goes when nothing else waits.
    if (held != 0 && (held > kMaxHeldBytes || bytes > kMaxHeldBytes - held)) return false;
  } while (!g_held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void ReleaseHeldBytes(uint64_t bytes) { g_held.fetch_sub(bytes, std::memory_order_relaxed); }

uint64_t HeldBytes() { return g_held.load(std::memory_order_relaxed); }

}  // namespace etabul
