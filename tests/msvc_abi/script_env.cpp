// Built into the scripted copy of ETabul.dll only (never the shipped one):
// a clock that moves when the script says and a folder of the script's, so
// that two hosts running one script write the very same files.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "files/write_queue.h"
#include "platform/env.h"

namespace {

using etabul::platform::Env;

class ScriptEnv : public etabul::platform::EnvWrapper {
 public:
  ScriptEnv() : EnvWrapper(Env::Default()) {}

  void Set(const char* folder, uint32_t ticks, const SYSTEMTIME& now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_folder = folder;
    m_ticks = ticks;
    m_now = now;
  }
  uint32_t TickCount() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ticks;
  }
  void LocalTime(SYSTEMTIME* now) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    *now = m_now;
  }
  std::string LocalAppDataFolder() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_folder;
  }
  bool ReadMaxLogSize(uint32_t*) override { return false; }

 private:
  std::mutex m_mutex;
  std::string m_folder;
  uint32_t m_ticks = 0;
  SYSTEMTIME m_now{};
};

ScriptEnv* Script() {
  static ScriptEnv* env = [] {
    ScriptEnv* made = new ScriptEnv;
    new etabul::platform::ScopedEnv(made);  // for the life of the process
    return made;
  }();
  return env;
}

}  // namespace

// The folder (absolute), the tick count and the local time from now on.
extern "C" __declspec(dllexport) void ETabulScriptClock(const char* folder, uint32_t ticks,
                                                        const SYSTEMTIME* now) {
  Script()->Set(folder, ticks, *now);
}

// Waits for the background writes still running; false after the time-out.
extern "C" __declspec(dllexport) int ETabulScriptWait(uint32_t timeoutMs) {
  return etabul::WaitForBackgroundWrites(timeoutMs) ? 1 : 0;
}

// Allocation failure on demand: while armed, every allocation of this copy's
// code larger than the threshold fails, as it would with the address space
// used up (which a 64-bit process cannot be made to reach under Wine).
namespace {
std::atomic<size_t> g_failAbove{0};
}

extern "C" __declspec(dllexport) void ETabulScriptFailAbove(size_t bytes) { g_failAbove = bytes; }

void* operator new(size_t bytes) {
  const size_t limit = g_failAbove.load(std::memory_order_relaxed);
  if (limit != 0 && bytes > limit) throw std::bad_alloc();
  void* block = std::malloc(bytes != 0 ? bytes : 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
