// fork() while a writer finds its file held by another process: the writer
// holds no library lock while it waits for the file, so fork() does not
// wait for it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "session/session_fixture.h"
#include "support/file_hold.h"

namespace etabul::testing {
namespace {

// The platform's own Env on a scratch folder, as in the other fork tests.
class ForkHeldFileTest : public ::testing::Test {
 protected:
  ForkHeldFileTest() {
    setenv("XDG_DATA_HOME", m_dir.path().c_str(), 1);
    setenv("XDG_CONFIG_DIRS", m_dir.Join("config").c_str(), 1);
  }

 private:
  TempDir m_dir;
};

TEST_F(ForkHeldFileTest, ForkDoesNotWaitForAWriterRetryingAHeldFile) {
  TestSession session;
  session.Start(FullContext());
  FileHold hold(session.Stats()->CurrentFilePath());
  ASSERT_TRUE(hold.held());
  for (int i = 0; i < 49; ++i) session.Log(i);  // the 50th record: a background write
  // The writer is at the held file now, and keeps trying for about 2 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) _exit(0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  ASSERT_GT(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_LT(took, 800) << "fork() took " << took << " ms";
  hold.Release();
  EXPECT_TRUE(session.Stop());
}

}  // namespace
}  // namespace etabul::testing
