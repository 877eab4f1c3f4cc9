// The Win32 layer against the real system: the registry's size cap, the
// shell's folder and paths it cannot spell in the ANSI code page, Wine's
// (or Windows') ANSI code page, exclusive log files across processes, and
// the date arithmetic of SystemTimeToFileTime, the cached local time and
// the pooled threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ETabul.h"
#include "platform/calendar.h"
#include "platform/env.h"
#include "platform/win32/log_file_lock.h"
#include "platform/win32/win32_test_util.h"
#include "support/test_env.h"

namespace etabul::platform {
namespace {

using etabul::testing::JoinPath;
using etabul::testing::MakeDate;
using etabul::testing::ReadFileBytes;
using etabul::testing::ScopedFakeEnv;
using etabul::testing::TempDir;
using etabul::testing::ZeroContext;
using etabul::testing::win32::FileNames;
using etabul::testing::win32::IsFile;
using etabul::testing::win32::IsFolder;
using etabul::testing::win32::ScopedSettingsKey;
using etabul::testing::win32::ScratchAppDataFolder;
using etabul::testing::win32::Wide;

SYSTEMTIME System(const ETabulDate& date) {
  SYSTEMTIME time;
  std::memcpy(&time, &date, sizeof time);
  return time;
}

std::string Text(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The real Env, but with its folder elsewhere; the registry setting is only
// read where a test asks for it.
class FolderEnv : public EnvWrapper {
 public:
  FolderEnv(const std::string& folder, bool readRegistry)
      : EnvWrapper(Env::Default()), m_folder(folder), m_readRegistry(readRegistry) {}
  std::string LocalAppDataFolder() override { return m_folder; }
  bool ReadMaxLogSize(uint32_t* bytes) override {
    return m_readRegistry && EnvWrapper::ReadMaxLogSize(bytes);
  }

 private:
  std::string m_folder;
  bool m_readRegistry;
};

// The one statistics file a session wrote under the application-data folder.
std::string OnlyStatsFile(const std::string& appData) {
  const std::string folder = appData + "\\Orlenn\\Log";
  std::vector<std::wstring> logs;
  for (const std::wstring& name : FileNames(Wide(folder))) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, L".log") == 0) logs.push_back(name);
  }
  return logs.size() == 1 ? folder + "\\" + testing::win32::Utf8(logs[0]) : std::string();
}

// --- the machine-wide setting

// Everything that touches the machine key is in this one test, so that no
// two test processes change it at once.
TEST(Win32SettingsTest, MaxLogSizeComesFromTheMachineKey) {
  ScopedSettingsKey key;
  ASSERT_TRUE(key.ok()) << "cannot write HKEY_LOCAL_MACHINE";
  Env* env = Env::Default();
  uint32_t bytes = 77;

  key.Remove();
  EXPECT_FALSE(env->ReadMaxLogSize(&bytes));
  EXPECT_EQ(bytes, 77u);

  for (const DWORD value : {DWORD{0}, DWORD{12345}, DWORD{104857600}, DWORD{0xFFFFFFFF}}) {
    ASSERT_TRUE(key.SetDword(value));
    ASSERT_TRUE(env->ReadMaxLogSize(&bytes));
    EXPECT_EQ(bytes, value);
  }

  // The type is not looked at: four bytes are a number, little-endian.
  const unsigned char four[4] = {0x78, 0x56, 0x34, 0x12};
  ASSERT_TRUE(key.Set(REG_BINARY, four, 4));
  ASSERT_TRUE(env->ReadMaxLogSize(&bytes));
  EXPECT_EQ(bytes, 0x12345678u);

  // Anything of another size is not one.
  bytes = 77;
  ASSERT_TRUE(key.Set(REG_BINARY, four, 2));
  EXPECT_FALSE(env->ReadMaxLogSize(&bytes));
  const unsigned char eight[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(key.Set(REG_QWORD, eight, 8));
  EXPECT_FALSE(env->ReadMaxLogSize(&bytes));
  ASSERT_TRUE(key.Set(REG_SZ, "1000000", 8));
  EXPECT_FALSE(env->ReadMaxLogSize(&bytes));
  EXPECT_EQ(bytes, 77u);

  // The slots of a session read it: a cap of 0 refuses the write once the
  // folder holds a byte, a larger one lets it through.
  TempDir dir;
  FolderEnv folderEnv(dir.path(), true);
  ScopedEnv scope(&folderEnv);
  ETabulContext context = ZeroContext();
  context.nIdNumber = 5;
  ASSERT_TRUE(key.SetDword(0));
  {
    ETabul session;
    ASSERT_TRUE(session.Start(context));
    testing::WriteFileBytes(dir.path() + "\\Orlenn\\Log\\other.bin", {1});
    session.Log(1, "capped");
    EXPECT_FALSE(session.Flush());
    session.Stop();
  }
  EXPECT_EQ(OnlyStatsFile(dir.path()), "");
  ASSERT_TRUE(key.SetDword(1000));
  {
    ETabul session;
    ASSERT_TRUE(session.Start(context));
    session.Log(1, "under the cap");
    EXPECT_TRUE(session.Flush());
    session.Stop();
  }
  EXPECT_NE(OnlyStatsFile(dir.path()), "");
}

// --- folders and paths

TEST(Win32FolderTest, LocalAppDataIsTheShellsFolderInUtf8) {
  const std::string folder = Env::Default()->LocalAppDataFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder, testing::win32::Utf8(testing::win32::ShellLocalAppData()));
  EXPECT_TRUE(IsFolder(Wide(folder)));
  EXPECT_NE(folder.back(), '\\');
  EXPECT_EQ(kPathSeparator, '\\');
}

// A folder name that no ANSI code page spells (Greek, Japanese and a Latin
// accent together) reaches the system intact, and the whole log file cycle
// works inside it.
TEST(Win32FolderTest, PathsTheAnsiCodePageCannotSpell) {
  ScratchAppDataFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  Env* env = Env::Default();
  const std::string folder = scratch.path() + "\\\xCE\xA9-\xE6\x97\xA5\xE6\x9C\xAC-caf\xC3\xA9";
  const std::wstring wideFolder = scratch.wide() + L"\\\x03A9-\x65E5\x672C-caf\x00E9";

  EXPECT_TRUE(env->CreateFolder(folder));
  EXPECT_TRUE(IsFolder(wideFolder));
  EXPECT_FALSE(env->CreateFolder(folder));  // exists already
  EXPECT_TRUE(env->Exists(folder));

  const std::string path = folder + "\\\xCE\xBB.log";
  std::unique_ptr<LogFile> file;
  ASSERT_EQ(env->OpenLogFile(path, &file), OpenResult::kCreated);
  EXPECT_TRUE(file->WriteAt(0, "hello", 5));
  file.reset();
  EXPECT_TRUE(IsFile(wideFolder + L"\\\x03BB.log"));
  EXPECT_TRUE(env->Exists(path));

  // Opened again: not truncated, read and written at any offset.
  ASSERT_EQ(env->OpenLogFile(path, &file), OpenResult::kOpened);
  char buffer[16] = {};
  size_t got = 0;
  EXPECT_TRUE(file->ReadAt(1, buffer, 16, &got));
  EXPECT_EQ(std::string(buffer, got), "ello");
  EXPECT_TRUE(file->ReadAt(5, buffer, 4, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(file->ReadAt(100, buffer, 4, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(file->WriteAt(8, "XY", 2));  // past the end: a gap of zeros
  EXPECT_TRUE(file->Flush());
  file.reset();

  // Sizes of files count, folders and their content do not.
  const std::string sub = folder + "\\sub";
  ASSERT_TRUE(env->CreateFolder(sub));
  ASSERT_EQ(env->OpenLogFile(sub + "\\inner.log", &file), OpenResult::kCreated);
  EXPECT_TRUE(file->WriteAt(0, "0123456789", 10));
  file.reset();
  EXPECT_EQ(env->FolderSize(folder), 10u);
  EXPECT_EQ(env->FolderSize(sub), 10u);
  EXPECT_EQ(env->FolderSize(folder + "\\missing"), 0u);

  std::string content;
  ASSERT_TRUE(env->ReadWholeFile(path, 1 << 20, &content));
  EXPECT_EQ(content, std::string("hello\0\0\0XY", 10));
  ASSERT_TRUE(env->ReadWholeFile(path, 3, &content));
  EXPECT_EQ(content, "hel");
  EXPECT_FALSE(env->ReadWholeFile(folder + "\\missing.xml", 100, &content));

  // A session whose application-data folder is there gets its logs.
  FolderEnv folderEnv(folder, false);
  {
    ScopedEnv scope(&folderEnv);
    ETabul session;
    ETabulContext context = ZeroContext();
    context.nIdNumber = 42;
    ASSERT_TRUE(session.Start(context));
    session.Log(3, "logged");
    EXPECT_TRUE(session.Flush());
    session.Stop();
  }
  const std::string stats = OnlyStatsFile(folder);
  ASSERT_NE(stats, "");
  content.clear();
  ASSERT_TRUE(env->ReadWholeFile(stats, 1 << 20, &content));
  ASSERT_GE(content.size(), 149u);
  EXPECT_EQ(content[0], 5);
  EXPECT_NE(content.find("logged"), std::string::npos);
}

TEST(Win32FolderTest, BadPathsFailCleanly) {
  TempDir dir;
  Env* env = Env::Default();
  std::unique_ptr<LogFile> file;
  const std::string invalidUtf8 = dir.path() + "\\bad\xFF.log";
  EXPECT_EQ(env->OpenLogFile(invalidUtf8, &file), OpenResult::kFailed);
  EXPECT_FALSE(env->CreateFolder(dir.path() + "\\bad\xC3"));
  const std::string embeddedZero = dir.path() + std::string("\\a\0b.log", 8);
  EXPECT_EQ(env->OpenLogFile(embeddedZero, &file), OpenResult::kFailed);
  EXPECT_EQ(env->OpenLogFile("", &file), OpenResult::kFailed);
  EXPECT_EQ(file, nullptr);

  // Longer than the system's path limit: refused, never cut to fit.
  const std::string longName(300, 'n');
  EXPECT_FALSE(env->CreateFolder(dir.Join(longName)));
  EXPECT_EQ(env->OpenLogFile(dir.Join(longName + ".log"), &file), OpenResult::kFailed);
  EXPECT_TRUE(FileNames(Wide(dir.path())).empty());

  // Wildcards match nothing; a folder is no log file.
  ASSERT_EQ(env->OpenLogFile(dir.Join("x.log"), &file), OpenResult::kCreated);
  file.reset();
  EXPECT_TRUE(env->Exists(dir.Join("x.log")));
  EXPECT_FALSE(env->Exists(dir.Join("*.log")));
  EXPECT_FALSE(env->Exists(dir.Join("?.log")));
  EXPECT_FALSE(env->Exists(""));
  EXPECT_EQ(env->OpenLogFile(dir.path(), &file), OpenResult::kFailed);
}

// --- the ANSI code page

// Windows-1252 is the default of Wine and of western Windows installations;
// its examples hold byte for byte.
TEST(Win32CodePageTest, Windows1252TextBecomesUtf8) {
  if (GetACP() != 1252) GTEST_SKIP() << "ANSI code page is " << GetACP() << ", not 1252";
  Env* env = Env::Default();
  const struct {
    const char* ansi;
    const char* utf8;
  } cases[] = {
      {"\xE9", "\xC3\xA9"},     {"caf\xE9", "caf\xC3\xA9"},       {"\xA7", "\xC2\xA7"},
      {"\x80", "\xE2\x82\xAC"}, {"\x9F\xFF", "\xC5\xB8\xC3\xBF"}, {"plain ascii", "plain ascii"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env->AnsiToUtf8(c.ansi, std::strlen(c.ansi)), c.utf8) << c.ansi;
  }
  EXPECT_EQ(env->AnsiToUtf8("", 0), "");
  EXPECT_EQ(env->AnsiToUtf8(nullptr, 3), "");
  EXPECT_EQ(env->AnsiToUtf8("a\0b", 3), std::string("a\0b", 3));
}

// The dictionary keeps the separator as the code page spells it (0x7C 0xA7)
// and the file gets it in UTF-8 (0x7C 0xC2 0xA7), with the text beside it.
TEST(Win32CodePageTest, DictionarySeparatorAndAccentsReachTheFileInUtf8) {
  if (GetACP() != 1252) GTEST_SKIP() << "ANSI code page is " << GetACP() << ", not 1252";
  ScopedFakeEnv fake;
  fake.env().SetTicks(1000);
  fake.env().SetLocalTime(MakeDate(2016, 3, 14, 12, 34, 56));
  ETabulDictionnary values;
  values.SetValue("a", "1");
  values.SetValue("b", "\xE9t\xE9");
  ASSERT_EQ(std::string(values.Compute()),
            "a=1\x7C\xA7"
            "b=\xE9t\xE9");
  {
    ETabul session;
    ASSERT_TRUE(session.Start(ZeroContext()));
    session.Log(7, values);
    session.Log(8, "caf\xE9");
    session.Stop();
  }
  const std::string stats = OnlyStatsFile(fake.dir().path());
  ASSERT_NE(stats, "");
  const std::string bytes = Text(ReadFileBytes(stats));
  EXPECT_NE(bytes.find("a=1\x7C\xC2\xA7"
                       "b=\xC3\xA9t\xC3\xA9"),
            std::string::npos);
  EXPECT_NE(bytes.find("caf\xC3\xA9"), std::string::npos);
  EXPECT_EQ(bytes.find("\x7C\xA7"), std::string::npos);
}

// --- log files held by another process

// While the library holds a log file, a reader opens it and sees the lock
// held (its shared side waits), and no other writer opens it; once it is
// closed, both are free.
TEST(Win32LogFileTest, AnOpenLogFileIsReadByOthersButWrittenByItsHolderOnly) {
  TempDir dir;
  const std::string path = dir.Join("held.log");
  std::unique_ptr<LogFile> file;
  ASSERT_EQ(Env::Default()->OpenLogFile(path, &file), OpenResult::kCreated);
  ASSERT_TRUE(file->WriteAt(0, "held", 4));
  HANDLE reader = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_FALSE(etabul::platform::TryLockLogFile(reader, false));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
  char bytes[4] = {};
  DWORD read = 0;
  EXPECT_TRUE(::ReadFile(reader, bytes, 4, &read, nullptr));  // the records are not locked
  EXPECT_EQ(std::string(bytes, read), "held");
  HANDLE writer = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  file.reset();
  EXPECT_TRUE(etabul::platform::TryLockLogFile(reader, false));
  etabul::platform::UnlockLogFile(reader);
  CloseHandle(reader);
  writer = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

const wchar_t kChildFile[] = L"ETABUL_TEST_CHILD_FILE";
const wchar_t kChildReady[] = L"ETABUL_TEST_CHILD_READY";

// Runs only as the child of the tests below: tells the parent it is about to
// open, opens the file with the library's open (which waits while the file
// is held), and writes "child" at offset 5 when it got it. The outcome goes
// to a file beside it, read by the parent.
TEST(Win32LogFileTest, DISABLED_ChildOpensTheFile) {
  const std::wstring path = testing::win32::Environment(kChildFile);
  const std::wstring ready = testing::win32::Environment(kChildReady);
  ASSERT_FALSE(path.empty());
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready.c_str());
  ASSERT_NE(event, nullptr);
  SetEvent(event);
  CloseHandle(event);
  std::unique_ptr<LogFile> file;
  const OpenResult result = Env::Default()->OpenLogFile(testing::win32::Utf8(path), &file);
  if (result == OpenResult::kOpened) file->WriteAt(5, "child", 5);
  file.reset();
  testing::WriteFileBytes(testing::win32::Utf8(path + L".result"),
                          {static_cast<unsigned char>(result == OpenResult::kOpened ? 'o' : 'f')});
}

class Win32CrossProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_path = m_dir.Join("shared.log");
    testing::WriteFileBytes(m_path, {'0', '1', '2', '3', '4'});
    wchar_t name[64];
    swprintf(name, 64, L"etabul-test-ready-%lu-%lu", GetCurrentProcessId(), GetTickCount());
    m_readyName = name;
    m_ready = CreateEventW(nullptr, FALSE, FALSE, m_readyName.c_str());
    ASSERT_NE(m_ready, nullptr);
  }
  void TearDown() override {
    if (m_ready != nullptr) CloseHandle(m_ready);
  }

  // Starts the child; returns its outcome ('o' opened, 'f' failed) once it
  // ended. While is called once the child is about to open.
  template <typename While>
  char RunChild(While whileChildOpens) {
    char outcome = '?';
    std::thread child([&] {
      const int code =
          testing::win32::RunSelf("Win32LogFileTest.DISABLED_ChildOpensTheFile",
                                  {{kChildFile, Wide(m_path)}, {kChildReady, m_readyName}}, 60000);
      EXPECT_EQ(code, 0);
    });
    const bool ready = WaitForSingleObject(m_ready, 60000) == WAIT_OBJECT_0;
    EXPECT_TRUE(ready);
    if (ready) whileChildOpens();
    child.join();
    const std::vector<unsigned char> result = ReadFileBytes(m_path + ".result");
    if (result.size() == 1) outcome = static_cast<char>(result[0]);
    return outcome;
  }

  TempDir m_dir;
  std::string m_path;
  std::wstring m_readyName;
  HANDLE m_ready = nullptr;
};

// Held: the other process is told so at once, and the file is as the
// holder left it.
TEST_F(Win32CrossProcessTest, HeldFileMakesTheOtherProcessFail) {
  std::unique_ptr<LogFile> file;
  ASSERT_EQ(Env::Default()->OpenLogFile(m_path, &file), OpenResult::kOpened);
  EXPECT_EQ(RunChild([] {}), 'f');
  file.reset();
  EXPECT_EQ(Text(ReadFileBytes(m_path)), "01234");
}

// Never waited for: the held file is reported at once, and the next try
// after its release gets it and appends.
TEST_F(Win32CrossProcessTest, AReleasedFileIsTakenByTheNextTry) {
  std::unique_ptr<LogFile> file;
  ASSERT_EQ(Env::Default()->OpenLogFile(m_path, &file), OpenResult::kOpened);
  std::unique_ptr<LogFile> second;
  EXPECT_EQ(Env::Default()->OpenLogFile(m_path, &second), OpenResult::kHeld);
  EXPECT_EQ(second, nullptr);
  file.reset();
  EXPECT_EQ(RunChild([] {}), 'o');
  EXPECT_EQ(Text(ReadFileBytes(m_path)), "01234child");
}

// --- dates

// The system's conversion agrees with the calendar arithmetic of the other
// platforms, so dates in files are the same bytes everywhere.
TEST(Win32DateTest, SystemTimeToFileTimeAgreesWithTheCalendar) {
  Env* env = Env::Default();
  int compared = 0;
  for (unsigned year = 1601; year <= 30827; year += (year < 2200 ? 7 : 389)) {
    for (unsigned month = 1; month <= 12; ++month) {
      const unsigned last = DaysInMonth(year, month);
      for (const unsigned day : {1u, 15u, last}) {
        SYSTEMTIME date =
            System(MakeDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                            static_cast<int>(day % 24), static_cast<int>(month * 4),
                            static_cast<int>(year % 60), static_cast<int>(year % 1000)));
        date.wDayOfWeek = static_cast<uint16_t>(year % 9);
        uint64_t system = 0;
        uint64_t civil = 1;
        ASSERT_TRUE(env->SecondsSince1601(date, &system)) << year << "-" << month << "-" << day;
        ASSERT_TRUE(CivilSecondsSince1601(date, &civil));
        ASSERT_EQ(system, civil) << year << "-" << month << "-" << day;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 3000);
  const SYSTEMTIME last = System(MakeDate(30827, 12, 31, 23, 59, 59, 999));
  uint64_t seconds = 0;
  EXPECT_TRUE(env->SecondsSince1601(last, &seconds));
  EXPECT_EQ(seconds, 922314988799u);
}

// The cached local time is GetLocalTime's: between one call before and one
// after, to the millisecond, across many calls and second boundaries.
TEST(Win32DateTest, LocalTimeIsGetLocalTimes) {
  Env* env = Env::Default();
  auto units = [](const SYSTEMTIME& time) {
    FILETIME file;
    EXPECT_TRUE(SystemTimeToFileTime(&time, &file));
    return ((static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime) / 10000u;
  };
  const DWORD start = GetTickCount();
  int checked = 0;
  while (GetTickCount() - start < 1500) {
    SYSTEMTIME before;
    SYSTEMTIME now;
    SYSTEMTIME after;
    GetLocalTime(&before);
    env->LocalTime(&now);
    GetLocalTime(&after);
    ASSERT_LE(units(before), units(now));
    ASSERT_LE(units(now), units(after));
    ASSERT_LT(now.wDayOfWeek, 7);
    if (before.wDay == after.wDay) {
      ASSERT_EQ(now.wDayOfWeek, before.wDayOfWeek);
    }
    ++checked;
    if (checked % 64 == 0) Sleep(1);
  }
  EXPECT_GT(checked, 100);
}

// --- threads

struct PoolProbe {
  HANDLE done;
  DWORD thread = 0;
  int priority = 0;
};

void Probe(void* argument) {
  PoolProbe* probe = static_cast<PoolProbe*>(argument);
  probe->thread = GetCurrentThreadId();
  probe->priority = GetThreadPriority(GetCurrentThread());
  SetEvent(probe->done);
}

// A started function runs at the lowest priority, on a thread that stays
// after it, idle, and takes the next function: a batch of background writes
// costs no thread creation. (Each test runs in a process of its own, so no
// other idle thread is there to take it.)
TEST(Win32ThreadTest, PooledThreadAtLowestPriorityTakesTheNextFunction) {
  PoolProbe first;
  first.done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(first.done, nullptr);
  ASSERT_TRUE(Env::Default()->StartThread(&Probe, &first));
  ASSERT_EQ(WaitForSingleObject(first.done, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(first.priority, THREAD_PRIORITY_LOWEST);

  // Well past the short polling window: the thread sleeps, but lives.
  Sleep(100);
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, first.thread);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(thread);

  // Handed over while it still looks for work, and once it sleeps. The
  // thread signals before it is idle again, and a loaded machine may keep it
  // from being idle in time: then a new thread rightly takes the function.
  // What must hold is that an idle thread is taken at all, in both states.
  // Each thread seen is held open, so that its id stays its own.
  std::vector<DWORD> seen{first.thread};
  std::vector<HANDLE> held{OpenThread(SYNCHRONIZE, FALSE, first.thread)};
  int reusedLooking = 0, reusedAsleep = 0;
  for (int i = 0; i < 20; ++i) {
    const bool asleep = i % 2 != 0;
    Sleep(asleep ? 40 : 5);
    PoolProbe next;
    next.done = first.done;
    ASSERT_TRUE(Env::Default()->StartThread(&Probe, &next));
    ASSERT_EQ(WaitForSingleObject(next.done, 10000), WAIT_OBJECT_0);
    if (std::find(seen.begin(), seen.end(), next.thread) != seen.end()) {
      ++(asleep ? reusedAsleep : reusedLooking);
    } else {
      seen.push_back(next.thread);
      held.push_back(OpenThread(SYNCHRONIZE, FALSE, next.thread));
    }
    EXPECT_EQ(next.priority, THREAD_PRIORITY_LOWEST);
  }
  EXPECT_GT(reusedLooking, 0);
  EXPECT_GT(reusedAsleep, 0);
  for (HANDLE h : held) {
    if (h != nullptr) CloseHandle(h);
  }
  CloseHandle(first.done);
}

}  // namespace
}  // namespace etabul::platform
