// Resident memory of this process, from the kernel's status file: the
// current size, and the peak since the last reset of the high-water mark.
// Where the mark cannot be reset, a sampling thread watches the current
// size instead.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace bench {

// A "Name:   1234 kB" line of the status file, in bytes; 0 when missing.
inline uint64_t StatusBytes(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    uint64_t kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  return 0;
}

// Watches the peak resident size of the process from Start to Stop.
class PeakMemory {
 public:
  // Takes the baseline and starts watching.
  void Start() {
    m_baseline = StatusBytes("VmRSS");
    // Writing 5 resets the peak (VmHWM) to the current size.
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
      reset.flush();
      m_reset = reset.good();
    }
    m_reset = m_reset && StatusBytes("VmHWM") <= m_baseline + (1u << 20);
    if (!m_reset) {
      m_sampled = m_baseline;
      m_stop = false;
      m_sampler = std::thread([this] {
        while (!m_stop.load()) {
          m_sampled = std::max<uint64_t>(m_sampled, StatusBytes("VmRSS"));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
  }

  // Bytes of the peak above the baseline.
  uint64_t Stop() {
    uint64_t peak;
    if (m_reset) {
      peak = StatusBytes("VmHWM");
    } else {
      m_stop = true;
      m_sampler.join();
      peak = std::max<uint64_t>(m_sampled, StatusBytes("VmRSS"));
    }
    return peak > m_baseline ? peak - m_baseline : 0;
  }

  bool Exact() const { return m_reset; }

 private:
  uint64_t m_baseline = 0;
  bool m_reset = false;
  std::atomic<bool> m_stop{false};
  uint64_t m_sampled = 0;
  std::thread m_sampler;
};

}  // namespace bench
