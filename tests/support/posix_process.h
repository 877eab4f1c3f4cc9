// POSIX test helpers for hostile surroundings: a call that may block on a
// FIFO.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace etabul::testing {

// Runs fn on a thread of its own. When it has not returned within a few
// seconds it is taken to be stuck opening the FIFO: a writer then opens and
// closes the FIFO, which lets that open return (and a read find the end),
// and the result is false.
inline bool ReturnsWithoutBlocking(const std::string& fifo, const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    fn();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool returned = done;
  while (!done) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  return returned;
}

}  // namespace etabul::testing
