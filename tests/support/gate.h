// A one-shot gate for tests: Wait blocks until Open. Header-only, so that a
// test program linked against the shared library alone can use it too.
#pragma once

#include <condition_variable>
#include <mutex>

namespace etabul::testing {

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
};

}  // namespace etabul::testing
