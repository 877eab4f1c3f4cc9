#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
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

// Only a regular file of the user's that nobody else can write is a log
// file: never a link (whose target would be written over), never a FIFO or
// a device, never a file that others could change or read along with.
TEST(LogFileTest, OnlyAPrivateRegularFileIsUsed) {
  TempDir dir;
  const std::string victim = dir.Join("precious");
  WriteFileBytes(victim, Bytes("keep me"));
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const Case cases[] = {
      {"a link to another file", [&](const std::string& p) { symlink(victim.c_str(), p.c_str()); }},
      {"a link to a device", [](const std::string& p) { symlink("/dev/null", p.c_str()); }},
      {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }},
      {"a file others may write",
       [](const std::string& p) {
         WriteFileBytes(p, Bytes("x"));
         chmod(p.c_str(), 0666);
       }},
      {"a file its group may write",
       [](const std::string& p) {
         WriteFileBytes(p, Bytes("x"));
         chmod(p.c_str(), 0620);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("f.log");
    std::remove(path.c_str());
    c.make(path);
    std::unique_ptr<LogFile> file;
    EXPECT_EQ(Env::Default()->OpenLogFile(path, &file), OpenResult::kFailed);
    EXPECT_EQ(file, nullptr);
  }
  EXPECT_EQ(ReadFileBytes(victim), Bytes("keep me"));
  // Readable by others is no danger to the content: still used.
  const std::string readable = dir.Join("r.log");
  WriteFileBytes(readable, Bytes("x"));
  chmod(readable.c_str(), 0644);
  std::unique_ptr<LogFile> file;
  EXPECT_EQ(Env::Default()->OpenLogFile(readable, &file), OpenResult::kOpened);
}

// The library's own folders (Orlenn, Log and Weekly under the data folder)
// must be real folders that nobody else can write; the data folder itself
// may be shared (a sticky temporary folder).
TEST(LogFileTest, OwnFoldersMustBePrivate) {
  TempDir dir;
  const std::string shared = dir.Join("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string orlenn = shared + "/Orlenn";
  const std::string log = orlenn + "/Log";
  const std::string weekly = log + "/Weekly";
  const std::string elsewhere = dir.Join("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char* name;
    const std::string* folder;  // made 0700, then changed
    mode_t mode;
    bool link;  // replaced by a link to a private folder instead
    bool usable;
  };
  const Case cases[] = {
      {"all private", &log, 0700, false, true},
      {"readable by others", &log, 0755, false, true},
      {"Orlenn writable by others", &orlenn, 0777, false, false},
      {"Orlenn writable by its group", &orlenn, 0770, false, false},
      {"Log writable by others", &log, 0703, false, false},
      {"Weekly writable by others", &weekly, 01777, false, false},
      {"Orlenn a link", &orlenn, 0700, true, false},
      {"Log a link", &log, 0700, true, false},
      {"Weekly a link", &weekly, 0700, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(orlenn);
    std::filesystem::remove_all(elsewhere + "/target");
    for (const std::string* folder : {&orlenn, &log, &weekly}) {
      ASSERT_EQ(mkdir(folder->c_str(), 0700), 0);
    }
    if (c.link) {
      ASSERT_EQ(rename(c.folder->c_str(), (elsewhere + "/target").c_str()), 0);
      ASSERT_EQ(symlink((elsewhere + "/target").c_str(), c.folder->c_str()), 0);
    } else {
      ASSERT_EQ(chmod(c.folder->c_str(), c.mode), 0);
    }
    const bool weeklyAffected = c.folder == &weekly;
    std::unique_ptr<LogFile> file;
    const OpenResult inWeekly = Env::Default()->OpenLogFile(weekly + "/w.log", &file);
    EXPECT_EQ(inWeekly != OpenResult::kFailed, c.usable);
    file.reset();
    const OpenResult inLog = Env::Default()->OpenLogFile(log + "/s.log", &file);
    EXPECT_EQ(inLog != OpenResult::kFailed, c.usable || weeklyAffected);
    file.reset();
    // Nothing was made in or through a refused folder.
    size_t made = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name == "w.log" || name == "s.log") ++made;
    }
    EXPECT_EQ(made, c.usable ? 2u : weeklyAffected ? 1u : 0u);
  }
  // Elsewhere (no folders of the library's own) only the file is looked at.
  ASSERT_EQ(chmod(elsewhere.c_str(), 0777), 0);
  std::unique_ptr<LogFile> file;
  EXPECT_EQ(Env::Default()->OpenLogFile(elsewhere + "/x.log", &file), OpenResult::kCreated);
}

// A child process stands for a writer of another process: it holds the file
// open and flocked until the parent closes the pipe.
TEST(LogFileTest, FileHeldByAnotherProcessIsReportedHeldUntilReleased) {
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
  EXPECT_EQ(Env::Default()->OpenLogFile(path, &file), OpenResult::kHeld);  // at once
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
