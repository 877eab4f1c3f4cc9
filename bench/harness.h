// The latency harness: a cycle-counter clock with its own overhead measured,
// per-call samples from one or several host threads, paced (bursts with a
// pause between them, as applications log) or saturated, and percentiles.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace bench {

// A reading of the fastest clock there is: the time-stamp counter on x86
// (fenced, so the call under measurement neither starts before the first
// reading nor ends after the second), the steady clock in nanoseconds
// elsewhere.
inline uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_lfence();
  const uint64_t t = __rdtsc();
  _mm_lfence();
  return t;
#else
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// The clock's rate and the cost of one empty measurement.
struct Clock {
  double nsPerTick = 1.0;
  uint64_t overheadTicks = 0;
  double OverheadNs() const { return static_cast<double>(overheadTicks) * nsPerTick; }
  double ToNs(uint64_t ticks) const {
    return ticks > overheadTicks ? static_cast<double>(ticks - overheadTicks) * nsPerTick : 0.0;
  }
};

inline Clock CalibrateClock() {
  Clock clock;
  using Steady = std::chrono::steady_clock;
  const auto start = Steady::now();
  const uint64_t first = Ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t last = Ticks();
  const auto end = Steady::now();
  const double ns = std::chrono::duration<double, std::nano>(end - start).count();
  if (last > first) clock.nsPerTick = ns / static_cast<double>(last - first);
  // The median of back-to-back readings is what every sample carries on top
  // of the call it measures.
  std::vector<uint64_t> empty(200000);
  for (auto& sample : empty) {
    const uint64_t a = Ticks();
    const uint64_t b = Ticks();
    sample = b - a;
  }
  std::nth_element(empty.begin(), empty.begin() + empty.size() / 2, empty.end());
  clock.overheadTicks = empty[empty.size() / 2];
  return clock;
}

struct Percentiles {
  double p50 = 0, p99 = 0, p999 = 0;
  size_t samples = 0;
};

// Percentiles of per-call samples in ticks, the timer overhead taken off.
inline Percentiles Summarise(std::vector<uint32_t>& ticks, const Clock& clock) {
  Percentiles result;
  result.samples = ticks.size();
  if (ticks.empty()) return result;
  std::sort(ticks.begin(), ticks.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(ticks.size() - 1) + 0.5);
    return clock.ToNs(ticks[std::min(i, ticks.size() - 1)]);
  };
  result.p50 = at(0.50);
  result.p99 = at(0.99);
  result.p999 = at(0.999);
  return result;
}

enum class Pacing { kPaced, kSaturated };

struct LoadShape {
  Pacing pacing = Pacing::kPaced;
  int threads = 1;
  size_t callsPerThread = 0;
  size_t burst = 20;                     // paced: calls per burst
  std::chrono::microseconds pause{200};  // paced: rest between bursts
};

// Runs call(thread) callsPerThread times on each of shape.threads host
// threads that start together, timing every call on its own. Returns the
// samples of all threads (ticks, overhead included).
template <typename Call>
std::vector<uint32_t> MeasureCalls(const LoadShape& shape, Call call) {
  std::vector<std::vector<uint32_t>> perThread(static_cast<size_t>(shape.threads));
  for (auto& samples : perThread) samples.resize(shape.callsPerThread);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  auto body = [&](int thread) {
    std::vector<uint32_t>& samples = perThread[static_cast<size_t>(thread)];
    ready.fetch_add(1);
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    size_t i = 0;
    while (i < shape.callsPerThread) {
      const size_t n = shape.pacing == Pacing::kPaced
                           ? std::min(shape.burst, shape.callsPerThread - i)
                           : shape.callsPerThread - i;
      for (size_t k = 0; k < n; ++k, ++i) {
        const uint64_t before = Ticks();
        call(thread);
        const uint64_t after = Ticks();
        const uint64_t spent = after - before;
        samples[i] = spent > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(spent);
      }
      if (shape.pacing == Pacing::kPaced) std::this_thread::sleep_for(shape.pause);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < shape.threads; ++t) threads.emplace_back(body, t);
  while (ready.load() != shape.threads) std::this_thread::yield();
  go.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();

  std::vector<uint32_t> all;
  all.reserve(static_cast<size_t>(shape.threads) * shape.callsPerThread);
  for (auto& samples : perThread) all.insert(all.end(), samples.begin(), samples.end());
  return all;
}

// Runs body(thread, count) on `threads` host threads that start together,
// splitting total calls between them; returns the seconds from the start
// until finish() has returned.
template <typename Body, typename Finish>
double TimeBurst(int threads, size_t total, Body body, Finish finish) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    const size_t share = total / static_cast<size_t>(threads) +
                         (static_cast<size_t>(t) < total % static_cast<size_t>(threads) ? 1 : 0);
    pool.emplace_back([&, t, share] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      body(t, share);
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& thread : pool) thread.join();
  finish();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace bench
