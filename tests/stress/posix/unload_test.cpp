// Unloading the shared library while its background writes wait for files
// that another process holds: the host gets through dlclose and its exit,
// within the bounded exit wait (it used to wait 10 s, or crash once the
// writes outlived the unload wait).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/test_env.h"

namespace etabul::stress {
namespace {

TEST(UnloadTest, DlcloseWithWritesBlockedByAnotherProcessGetsThrough) {
  testing::TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // The host leaves its sessions open on purpose: no leak report.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execl(ETABUL_UNLOAD_HOST, ETABUL_UNLOAD_HOST, ETABUL_SHARED_LIBRARY, dir.path().c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    usleep(10000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the host hung";
  }
  // The wait at unloading and exit is bounded in all, not per file: about
  // two seconds, the lock wait of the file a writer is at included (it used
  // to be 5 s, then 5 s more for the writer threads, then 2 s and one more
  // lock wait).
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(3500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ASSERT_FALSE(WIFSIGNALED(status)) << "the host died of signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace etabul::stress
