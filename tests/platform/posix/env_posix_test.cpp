/*
 * Tests the POSIX side of the default Env: where its data folder and settings file are looked for,
 * how it creates, measures and reads files, and the priority of the threads it starts.
 * ScopedEnvVar points the XDG and HOME variables at chosen values for one scope, and TempDir
 * supplies the folders, so the results don't depend on the user's own settings. Failed reads are
 * checked twice, by the returned false and by an output that keeps the value it had before the
 * call.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/sync.h"
#include "support/posix_process.h"
#include "support/test_env.h"

namespace etabul::platform {
namespace {

using etabul::testing::TempDir;
using etabul::testing::WriteFileBytes;

// Sets (or, with nullopt, removes) an environment variable for its lifetime.
class ScopedEnvVar {
 public:
  // The old value is copied into a string before Set runs, because setenv may invalidate the
  // pointer getenv returned. The name is kept as a bare pointer and must outlive the object; the
  // callers pass literals.
  ScopedEnvVar(const char* name, std::optional<std::string> value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    Set(value);
  }
  // A variable that wasn't set before has no old value, and Set then removes it instead of leaving
  // it empty.
  ~ScopedEnvVar() { Set(m_old); }

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(m_name, value->c_str(), 1);
    } else {
      unsetenv(m_name);
    }
  }
  const char* m_name;
  std::optional<std::string> m_old;
};

void WriteText(const std::string& path, const std::string& text) {
  WriteFileBytes(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
// type. A path that can't be examined gives 0, which doesn't match the 0700 expected by the
// callers.
mode_t ModeOf(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(PosixEnvTest, LocalAppDataFolder) {
  struct Case {
    std::optional<std::string> dataHome;
    std::optional<std::string> home;
    std::string folder;
  };
  // An absolute XDG_DATA_HOME wins; a relative or empty one counts as unset and HOME takes over
  // with "/.local/share" added. A slash at the end of HOME is not doubled, so "/" gives
  // "/.local/share". Without an absolute HOME either, the result is empty.
  const Case cases[] = {
      {"/data/home", "/home/someone", "/data/home"},
      {"relative/data", "/home/someone", "/home/someone/.local/share"},
      {"", "/home/someone", "/home/someone/.local/share"},
      {std::nullopt, "/home/someone/", "/home/someone/.local/share"},
      {std::nullopt, "/", "/.local/share"},
      {std::nullopt, "relative", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Both variables are restored at the end of each pass, so no case sees the values of the one
    // before.
    ScopedEnvVar dataHome("XDG_DATA_HOME", c.dataHome);
    ScopedEnvVar home("HOME", c.home);
    EXPECT_EQ(Env::Default()->LocalAppDataFolder(), c.folder)
        << c.dataHome.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(PosixEnvTest, CreateFolderIsPrivate) {
  TempDir dir;
  Env* env = Env::Default();
  const std::string folder = dir.Join("Orlenn");
  EXPECT_TRUE(env->CreateFolder(folder));
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_FALSE(env->CreateFolder(folder));  // exists already
  EXPECT_TRUE(env->Exists(folder));
  // Missing parents (a home without .local) are made too, just as private.
  const std::string deep = dir.Join("local", "share");
  // One call makes both "local" and "share", and the mode of each is checked: a parent left at the
  // default mode would be open to other users.
  EXPECT_TRUE(env->CreateFolder(deep));
  EXPECT_EQ(ModeOf(dir.Join("local")), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_FALSE(env->CreateFolder(""));
}

TEST(PosixEnvTest, FolderSizeSkipsSubfolders) {
  TempDir dir;
  Env* env = Env::Default();
  EXPECT_EQ(env->FolderSize(dir.path()), 0u);
  WriteText(dir.Join("a.log"), std::string(100, 'a'));
  WriteText(dir.Join("b.error"), std::string(23, 'b'));
  WriteText(dir.Join("empty"), "");
  ASSERT_TRUE(env->CreateFolder(dir.Join("Weekly")));
  WriteText(dir.Join("Weekly", "c.log"), std::string(5000, 'c'));
  // 100 + 23 + 0 bytes; the 5000 in Weekly don't count towards its parent. A missing folder
  // measures 0, the same as an empty one.
  EXPECT_EQ(env->FolderSize(dir.path()), 123u);
  EXPECT_EQ(env->FolderSize(dir.Join("Weekly")), 5000u);
  EXPECT_EQ(env->FolderSize(dir.Join("missing")), 0u);
  EXPECT_TRUE(env->Exists(dir.Join("a.log")));
  EXPECT_FALSE(env->Exists(dir.Join("missing")));
}

TEST(PosixEnvTest, ReadMaxLogSize) {
  struct Case {
    const char* content;  // null: no file
    // nullopt means the read must return false and leave the caller's number as it was.
    std::optional<uint32_t> bytes;
  };
  // The number must fit 32 bits, so 4294967295 passes and 4294967296 does not, and nothing but
  // white space may follow it. Spaces around key and value and a carriage return are accepted, and
  // comment, section and other lines are passed over. The key must match exactly, case included.
  // The first MaxLogSize line decides, even when it is malformed: a good line after it is not
  // used.
  const Case cases[] = {
      {"MaxLogSize=1048576\n", 1048576u},
      {"MaxLogSize=0\n", 0u},
      {"MaxLogSize=4294967295", 4294967295u},
      {"MaxLogSize=4294967296\n", std::nullopt},
      {"MaxLogSize=99999999999999999999\n", std::nullopt},
      {"MaxLogSize=12abc\n", std::nullopt},
      {"MaxLogSize=-1\n", std::nullopt},
      {"MaxLogSize=\n", std::nullopt},
      {"  MaxLogSize = 2048 \r\n", 2048u},
      {"# cap\n[Settings]\nOther=5\nMaxLogSize=7\nMaxLogSize=8\n", 7u},
      {"MaxLogSize=junk\nMaxLogSize=8\n", std::nullopt},  // the first one counts
      {"MaxLogSizeX=5\n", std::nullopt},
      {"maxlogsize=5\n", std::nullopt},
      {"Other=5\n", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so that no settings file is left over for the "no file" case.
    TempDir dir;
    if (c.content != nullptr) {
      ASSERT_TRUE(Env::Default()->CreateFolder(dir.Join("Orlenn", "Common")));
      WriteText(dir.Join("Orlenn", "Common") + "/Settings.conf", c.content);
    }
    ScopedEnvVar dirs("XDG_CONFIG_DIRS", dir.path() + ":/etc/xdg");
    // No case in the table expects 12345, so finding it afterwards proves that a failed read wrote
    // nothing.
    uint32_t bytes = 12345;
    const bool found = Env::Default()->ReadMaxLogSize(&bytes);
    EXPECT_EQ(found, c.bytes.has_value()) << (c.content ? c.content : "(no file)");
    EXPECT_EQ(bytes, c.bytes.value_or(12345u)) << (c.content ? c.content : "(no file)");
  }
}

TEST(PosixEnvTest, ReadMaxLogSizeUsesOnlyTheFirstConfigFolder) {
  TempDir first;
  TempDir second;
  ASSERT_TRUE(Env::Default()->CreateFolder(second.Join("Orlenn", "Common")));
  WriteText(second.Join("Orlenn", "Common") + "/Settings.conf", "MaxLogSize=5\n");
  uint32_t bytes = 0;
  {
    // The first folder exists but has no settings file; the search ends there, although the second
    // folder holds a valid one.
    ScopedEnvVar dirs("XDG_CONFIG_DIRS", first.path() + ":" + second.path());
    EXPECT_FALSE(Env::Default()->ReadMaxLogSize(&bytes));
  }
  {
    // With the order reversed the same file is found, also when the folder is listed with a slash
    // at its end.
    ScopedEnvVar dirs("XDG_CONFIG_DIRS", second.path() + "/:" + first.path());
    EXPECT_TRUE(Env::Default()->ReadMaxLogSize(&bytes));
    EXPECT_EQ(bytes, 5u);
  }
}

// A settings file that is no regular file counts as absent, and reading it
// never blocks (a FIFO would wait for a writer).
TEST(PosixEnvTest, SettingsFileThatIsNoRegularFileCountsAsAbsent) {
  TempDir dir;
  ASSERT_TRUE(Env::Default()->CreateFolder(dir.Join("Orlenn", "Common")));
  const std::string settings = dir.Join("Orlenn", "Common") + "/Settings.conf";
  ScopedEnvVar dirs("XDG_CONFIG_DIRS", dir.path());
  uint32_t bytes = 12345;
  // Starts as true so that the false expected below has to come from the call.
  bool found = true;

  ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
  EXPECT_TRUE(etabul::testing::ReturnsWithoutBlocking(settings, [&] {
    found = Env::Default()->ReadMaxLogSize(&bytes);
  })) << "reading a FIFO blocked";
  EXPECT_FALSE(found);
  EXPECT_EQ(bytes, 12345u);

  // The same through the generic read: a FIFO, a device, a folder.
  std::string content = "kept";
  EXPECT_TRUE(etabul::testing::ReturnsWithoutBlocking(
      settings, [&] { found = Env::Default()->ReadWholeFile(settings, 100, &content); }));
  EXPECT_FALSE(found);
  // The device would yield 100 bytes without trouble, so only a check of the file's type can make
  // this read fail.
  EXPECT_FALSE(Env::Default()->ReadWholeFile("/dev/zero", 100, &content));
  EXPECT_FALSE(Env::Default()->ReadWholeFile(dir.path(), 100, &content));
  EXPECT_EQ(content, "kept");
}

// Exists looks at the entry itself: a dangling link is there too.
TEST(PosixEnvTest, ExistsCountsAnEntryOfAnyKind) {
  TempDir dir;
  Env* env = Env::Default();
  WriteText(dir.Join("file"), "x");
  // The target "gone" is never created. A check that followed links would report this entry as
  // missing.
  ASSERT_EQ(symlink(dir.Join("gone").c_str(), dir.Join("dangling").c_str()), 0);
  ASSERT_EQ(symlink(dir.Join("file").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  for (const char* name : {"file", "dangling", "link", "fifo"}) {
    EXPECT_TRUE(env->Exists(dir.Join(name))) << name;
  }
  EXPECT_FALSE(env->Exists(dir.Join("gone")));
  EXPECT_FALSE(env->Exists(""));
}

TEST(PosixEnvTest, ReadWholeFile) {
  TempDir dir;
  Env* env = Env::Default();
  const std::string path = dir.Join("options.xml");
  // The length is given because the text holds a NUL: without it the string would end after "<a>",
  // at 3 bytes instead of 9.
  const std::string bytes("<a>\0\xFF</a>", 9);
  WriteText(path, bytes);
  std::string content = "old";
  EXPECT_TRUE(env->ReadWholeFile(path, 1000, &content));
  EXPECT_EQ(content, bytes);
  // A file longer than the limit is no failure: the read succeeds with the first 4 bytes, "<a>"
  // and the NUL, and replaces what content held.
  EXPECT_TRUE(env->ReadWholeFile(path, 4, &content));
  EXPECT_EQ(content, bytes.substr(0, 4));
  content = "kept";
  EXPECT_FALSE(env->ReadWholeFile(dir.Join("missing"), 1000, &content));
  EXPECT_FALSE(env->ReadWholeFile(dir.path(), 1000, &content));  // a folder
  EXPECT_EQ(content, "kept");
}

struct PriorityProbe {
  ETabulHandle done;
  // Outside the range of nice values, -20 to 19, so a thread that never stored its own can't pass
  // for one that did.
  int nice = -100;
};

TEST(PosixEnvTest, StartedThreadRunsAtLowestPriority) {
  // Linux keeps a nice value for each thread, and getpriority accepts a thread id here. The
  // caller's value is taken before the start, to be compared at the end.
  const int callerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  PriorityProbe probe;
  probe.done = CreateAutoResetEvent();
  ASSERT_NE(probe.done, nullptr);
  ASSERT_TRUE(Env::Default()->StartThread(
      [](void* argument) {
        PriorityProbe* p = static_cast<PriorityProbe*>(argument);
        errno = 0;
        // Read inside the started function, since the thread id has to be that of the thread under
        // test.
        p->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        SignalEvent(p->done);
      },
      &probe));
  WaitEvent(probe.done);
  // 19 is the weakest priority Linux offers under normal scheduling.
  EXPECT_EQ(probe.nice, 19);
  // The caller's own thread is left as it was.
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), callerNice);
  CloseEvent(probe.done);
}

}  // namespace
}  // namespace etabul::platform
