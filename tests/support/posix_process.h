// POSIX test helpers for hostile surroundings: a call that may block on a
// FIFO, and work done by another user in a child process.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// The user and group that another local user stands for ("nobody").
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

// Runs fn in a child process under kOtherUid / kOtherGid; true when it
// returned true there. fn runs after fork in a process that may have had
// other threads: it must only make system calls (no allocation, no locks),
// so everything it needs is prepared before.
inline bool RunAsOtherUser(bool (*fn)(const void*), const void* argument) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) _exit(2);
    umask(0);
    _exit(fn(argument) ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether this process may act as another user: it runs as root, and a
// child can really switch (a container may forbid it).
inline bool CanActAsOtherUser() {
  return geteuid() == 0 &&
         RunAsOtherUser([](const void*) { return getuid() == kOtherUid; }, nullptr);
}

}  // namespace etabul::testing
