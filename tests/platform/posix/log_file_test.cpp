#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/test_env.h"

namespace etabul::platform {
namespace {

using etabul::testing::ReadFileBytes;
using etabul::testing::TempDir;
using etabul::testing::WriteFileBytes;

std::vector<unsigned char> Bytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

TEST(LogFileTest, NewFileIsCreatedPrivateAndEmpty) {
  TempDir dir;
  const std::string path = dir.Join("1_A_x.log");
  std::unique_ptr<LogFile> file;
  ASSERT_EQ(Env::Default()->OpenLogFile(path, &file), OpenResult::kCreated);
  ASSERT_NE(file, nullptr);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 0);
  size_t got = 99;
  unsigned char byte = 0;
  EXPECT_TRUE(file->ReadAt(0, &byte, 1, &got));
  EXPECT_EQ(got, 0u);  // nothing to read yet
}

TEST(LogFileTest, ExistingFileIsOpenedForUpdateWithoutTruncation) {
  TempDir dir;
  const std::string path = dir.Join("f.log");
  WriteFileBytes(path, Bytes("0123456789"));
  std::unique_ptr<LogFile> file;
  ASSERT_EQ(Env::Default()->OpenLogFile(path, &file), OpenResult::kOpened);
  char buffer[16] = {};
  size_t got = 0;
  EXPECT_TRUE(file->ReadAt(2, buffer, 5, &got));
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string(buffer, got), "23456");
  EXPECT_TRUE(file->ReadAt(8, buffer, 16, &got));
  EXPECT_EQ(std::string(buffer, got), "89");  // short at the end
  EXPECT_TRUE(file->WriteAt(3, "abc", 3));
  EXPECT_TRUE(file->WriteAt(12, "Z\0Y", 3));  // past the end: a gap of zeros
  EXPECT_TRUE(file->Flush());
  file.reset();
  EXPECT_EQ(ReadFileBytes(path), Bytes(std::string("012abc6789\0\0Z\0Y", 15)));
}

TEST(LogFileTest, FolderOrMissingFolderFails) {
  TempDir dir;
  std::unique_ptr<LogFile> file;
  EXPECT_EQ(Env::Default()->OpenLogFile(dir.path(), &file), OpenResult::kFailed);
  EXPECT_EQ(Env::Default()->OpenLogFile(dir.Join("missing", "f.log"), &file), OpenResult::kFailed);
  EXPECT_EQ(Env::Default()->OpenLogFile("", &file), OpenResult::kFailed);
  EXPECT_EQ(file, nullptr);
}

TEST(LogFileTest, DanglingLinkFailsWithoutLooping) {
  TempDir dir;
  const std::string link = dir.Join("f.log");
  ASSERT_EQ(symlink(dir.Join("gone", "target").c_str(), link.c_str()), 0);
  std::unique_ptr<LogFile> file;
  EXPECT_EQ(Env::Default()->OpenLogFile(link, &file), OpenResult::kFailed);
}

// A child process stands for a writer of another process: it holds the file
// open and flocked until the parent closes the pipe.
TEST(LogFileTest, FileHeldByAnotherProcessFailsUntilReleased) {
  TempDir dir;
  const std::string path = dir.Join("held.log");
  WriteFileBytes(path, Bytes("x"));
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here.
    close(ready[0]);
    close(release[1]);
    const int fd = open(path.c_str(), O_RDWR);
    const char status = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'L' : 'E';
    if (write(ready[1], &status, 1) != 1) _exit(2);
    char byte;
    while (read(release[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'L');

  std::unique_ptr<LogFile> file;
  EXPECT_EQ(Env::Default()->OpenLogFile(path, &file), OpenResult::kFailed);  // after ~2 s
  EXPECT_EQ(file, nullptr);

  close(release[1]);  // the child ends, and its lock with it
  int exitStatus = 0;
  ASSERT_EQ(waitpid(child, &exitStatus, 0), child);
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
  close(ready[0]);
  EXPECT_EQ(Env::Default()->OpenLogFile(path, &file), OpenResult::kOpened);
  EXPECT_EQ(ReadFileBytes(path), Bytes("x"));
}

// The other way round: while our LogFile lives, another process cannot take
// the file's lock; once it is destroyed, it can.
TEST(LogFileTest, OpenFileIsLockedAgainstOtherProcesses) {
  TempDir dir;
  const std::string path = dir.Join("ours.log");
  auto childCanLock = [&path]() {
    const pid_t child = fork();
    if (child == 0) {
      const int fd = open(path.c_str(), O_RDWR);
      _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int exitStatus = 0;
    if (child < 0 || waitpid(child, &exitStatus, 0) != child) return -1;
    return WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0 ? 1 : 0;
  };
  std::unique_ptr<LogFile> file;
  ASSERT_EQ(Env::Default()->OpenLogFile(path, &file), OpenResult::kCreated);
  EXPECT_EQ(childCanLock(), 0);
  file.reset();
  EXPECT_EQ(childCanLock(), 1);
}

}  // namespace
}  // namespace etabul::platform
