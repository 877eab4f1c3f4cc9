// Runs a piece of a test on a thread of its own and ends the whole test
// program with a failure when it has not returned by the deadline: a hang
// fails the suite instead of stalling it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace etabul::testing {

inline void RunWithWatchdog(std::chrono::milliseconds deadline, const char* what,
                            std::function<void()> body) {
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  auto state = std::make_shared<State>();
  std::thread worker([state, body] {
    body();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
    state->done.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->done.wait_for(lock, deadline, [&] { return state->finished; })) {
    std::fprintf(stderr, "watchdog: %s did not return within %lld ms\n", what,
                 static_cast<long long>(deadline.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  lock.unlock();
  worker.join();
}

}  // namespace etabul::testing
