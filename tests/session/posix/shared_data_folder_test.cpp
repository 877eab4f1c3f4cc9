// A data folder that other users can write (XDG_DATA_HOME pointing at a
// shared, sticky folder): the library uses only its own private folders
// and files there, never what another user made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "session/session_fixture.h"
#include "support/posix_process.h"

namespace etabul::testing {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The paths another user's child process works with, made before it forks.
struct Plan {
  std::string orlenn;
  std::string log;
  std::string statsFile;   // made empty and writable by all, when set
  std::string errorsLink;  // a link to target, when set
  std::string target;
};

bool Prepare(const void* raw) {
  const Plan& plan = *static_cast<const Plan*>(raw);
  if (mkdir(plan.orlenn.c_str(), 0755) != 0) return false;
  if (plan.log.empty()) return true;
  if (mkdir(plan.log.c_str(), 0777) != 0) return false;
  if (!plan.statsFile.empty()) {
    const int fd = open(plan.statsFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return false;
    close(fd);
  }
  if (!plan.errorsLink.empty() && symlink(plan.target.c_str(), plan.errorsLink.c_str()) != 0) {
    return false;
  }
  return true;
}

class SharedDataFolderTest : public SessionTest {
 protected:
  SharedDataFolderTest() : m_shared(fake().dir().Join("shared")) {
    fs::create_directory(m_shared);
    fs::permissions(m_shared, fs::perms::all | fs::perms::sticky_bit);
    env().SetFolder(m_shared);
  }
  std::string Orlenn() const { return m_shared + "/Orlenn"; }
  std::string Log() const { return Orlenn() + "/Log"; }
  std::string LogFile(const ETabulContext& c, bool errors) const {
    return Log() + "/" + expect::FileName(c, errors);
  }

  // One session: an event, a failed assertion (which writes both files at
  // once) and a flush; the flush's result.
  int RunSession(const ETabulContext& context) {
    TBL_HSESSION session = TBL_Init(&context);
    TBL_Log(session, 7);
    TBL_Assert(session, 0, 8, "assertion");
    const int flushed = TBL_Flush(session);
    TBL_Exit(session);
    return flushed;
  }

  std::string m_shared;
};

// A user's own folders in a shared data folder: made private, used as ever.
TEST_F(SharedDataFolderTest, OwnFoldersInASharedDataFolderWork) {
  const ETabulContext context = ZeroContext();
  EXPECT_EQ(RunSession(context), 1);
  EXPECT_EQ(ModeOf(Orlenn()), 0700u);
  EXPECT_EQ(ModeOf(Log()), 0700u);
  EXPECT_EQ(ModeOf(LogFile(context, false)), 0600u);
  EXPECT_EQ(LogRecords(ReadFileBytes(LogFile(context, false))).size(), 3u);
}

// A folder of one's own that became writable by others: writes fail (the
// records stay queued, as for any failed write) until it is private again.
TEST_F(SharedDataFolderTest, OwnFolderWritableByOthersIsRefused) {
  const ETabulContext context = ZeroContext();
  ETabul session;
  session.Start(context);
  ASSERT_TRUE(session.Flush());
  const std::vector<unsigned char> before = ReadFileBytes(LogFile(context, false));
  ASSERT_EQ(chmod(Log().c_str(), 0777), 0);
  session.Log(5);
  EXPECT_FALSE(session.Flush());
  EXPECT_EQ(ReadFileBytes(LogFile(context, false)), before);
  ASSERT_EQ(chmod(Log().c_str(), 0700), 0);
  EXPECT_TRUE(session.Flush());
  EXPECT_EQ(LogRecords(ReadFileBytes(LogFile(context, false))).size(), 2u);
}

// Another user made the folders first, with a world-writable log file under
// the victim's file name and a link under its errors file name: nothing of
// the victim's is written there, nor through the link.
TEST_F(SharedDataFolderTest, AnotherUsersFoldersAndFilesAreNeverUsed) {
  if (!CanActAsOtherUser())
    GTEST_SKIP() << "needs root, allowed to switch users, to act as a second user";
  const ETabulContext context = ZeroContext();
  const std::string precious = fake().dir().Join("precious");
  WriteFileBytes(precious, expect::Bytes{'k', 'e', 'e', 'p'});
  const Plan plan{Orlenn(), Log(), LogFile(context, false), LogFile(context, true), precious};
  ASSERT_TRUE(RunAsOtherUser(&Prepare, &plan));

  EXPECT_EQ(RunSession(context), 0);
  EXPECT_TRUE(ReadFileBytes(LogFile(context, false)).empty());
  EXPECT_EQ(ReadFileBytes(precious), (expect::Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Log() + "/Weekly")));
}

// Another user's Orlenn folder, private to that user: the victim makes
// nothing inside it and writes nothing.
TEST_F(SharedDataFolderTest, AnotherUsersOrlennFolderIsLeftAlone) {
  if (!CanActAsOtherUser())
    GTEST_SKIP() << "needs root, allowed to switch users, to act as a second user";
  const Plan plan{Orlenn(), "", "", "", ""};
  ASSERT_TRUE(RunAsOtherUser(&Prepare, &plan));

  const ETabulContext context = ZeroContext();
  EXPECT_EQ(RunSession(context), 0);
  EXPECT_TRUE(fs::is_empty(Orlenn()));
  ETabul session;
  session.Start(context);
  ETabulSnapshot* snapshot = session.AllocSnapshot(true);
  ASSERT_NE(snapshot, nullptr);
  snapshot->SetValue("v", 1);
  snapshot->Flush();
  EXPECT_EQ(snapshot->Release(), 0u);
  session.Stop();
  EXPECT_TRUE(fs::is_empty(Orlenn()));
}

}  // namespace
}  // namespace etabul::testing
