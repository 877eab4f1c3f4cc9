/*
 * Puts a controllable layer between the code under test and the platform's Env. Settings live in
 * FakeEnv under one mutex; its overrides read them, then answer themselves or, for some calls, go
 * on to the EnvWrapper base. Log files opened through it come back wrapped in a FaultyLogFile,
 * which asks the same FakeEnv before reads and writes, so failure counts run across files.
 * ScopedFakeEnv ties a scratch folder, the fake and its installation to one lifetime. The
 * remaining helpers build paths, files, dates and contexts for the tests.
 */
#include "support/test_env.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "files/write_queue.h"

namespace fs = std::filesystem;

namespace etabul::testing {

std::string JoinPath(const std::string& a, const std::string& b) {
  return a + platform::kPathSeparator + b;
}

// create_directory gives true only when it made the folder itself, so a name already taken leads
// to another draw and two objects never share a folder. The clock is mixed into the seed in case
// random_device repeats its values between runs.
TempDir::TempDir() {
  std::random_device random;
  std::mt19937_64 generator(
      random() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (;;) {
    char name[64];
    std::snprintf(name, sizeof name, "etabul-test-%016llx",
                  static_cast<unsigned long long>(generator()));
    fs::path candidate = fs::temp_directory_path() / name;
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      m_path = candidate.string();
      return;
    }
  }
}

// The error_code overload keeps a failed removal from throwing out of the destructor; what could
// not be removed stays behind.
TempDir::~TempDir() {
  std::error_code error;
  fs::remove_all(m_path, error);
}

std::string TempDir::Join(const std::string& a) const { return JoinPath(m_path, a); }
std::string TempDir::Join(const std::string& a, const std::string& b) const {
  return JoinPath(JoinPath(m_path, a), b);
}

std::vector<unsigned char> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // istreambuf_iterator takes raw characters, white space included. On a stream that failed to
  // open it is at its end from the start, which gives the empty result.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A folder that cannot be opened gives an end iterator and so an empty list. The sort is needed
// because directory order is unspecified.
std::vector<std::string> ListFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool PathExists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Value-initialization leaves the day of week 0. The casts keep the low 16 bits, so out-of-range
// fields such as month 13 pass through unchecked, which the tests of invalid dates rely on.
ETabulDate MakeDate(int year, int month, int day, int hour, int minute, int second,
                    int milliseconds) {
  ETabulDate date{};
  date.wYear = static_cast<uint16_t>(year);
  date.wMonth = static_cast<uint16_t>(month);
  date.wDay = static_cast<uint16_t>(day);
  date.wHour = static_cast<uint16_t>(hour);
  date.wMinute = static_cast<uint16_t>(minute);
  date.wSecond = static_cast<uint16_t>(second);
  date.wMilliseconds = static_cast<uint16_t>(milliseconds);
  return date;
}

ETabulContext ZeroContext() {
  ETabulContext context;
  // Clears whatever the default constructor set as well, so the size has to be written after it.
  std::memset(&context, 0, sizeof context);
  context.cbSize = sizeof context;
  return context;
}

ETabulContext FullContext() {
  ETabulContext c = ZeroContext();
  c.nIdNumber = 4711;
  std::strcpy(c.szIdCode, "AB12");
  c.dwInfo1 = 0x11121314;
  c.dwInfo2 = 0x21222324;
  c.bInfo3 = true;
  c.dwInfo4 = 0x41424344;
  c.byInfo5 = 0x55;
  c.dwInfo6 = 0x61626364;
  const ETabulDate date7 = MakeDate(2010, 6, 15, 8, 30, 0);
  std::memcpy(static_cast<void*>(&c.dateInfo7), &date7, sizeof date7);  // packed field
  c.guidApplication.Data1 = 0x0F1E2D3C;
  c.guidApplication.Data2 = 0x4B5A;
  c.guidApplication.Data3 = 0x6978;
  const unsigned char data4[8] = {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
  std::memcpy(c.guidApplication.Data4, data4, 8);
  c.adwVersion[0] = 7;
  c.adwVersion[1] = 2;
  c.adwVersion[2] = 0;
  c.adwVersion[3] = 1234;
  c.wInfo8 = 0x8182;
  c.byReserved1 = 0xEE;
  c.wInfo9 = 0x9192;
  c.byInfo10 = 0xA0;
  c.byReserved2 = 0xEF;
  c.dwOriginFixed = 0;
  std::strcpy(c.szOrigin, "abc");
  for (int i = 0; i < 16; ++i) c.abDatabaseId[i] = static_cast<unsigned char>(i + 1);
  std::strcpy(c.szDatabaseName, "Customers");
  return c;
}

// A log file whose reads and writes may be made to fail by the FakeEnv. It
// follows the file's size, for the full disk.
class FaultyLogFile : public platform::LogFile {
 public:
  // The file keeps a plain pointer to env, which must outlive it. size has to be the file's length
  // at opening, since DiskFull writes are measured against it.
  FaultyLogFile(FakeEnv* env, std::unique_ptr<platform::LogFile> file, uint64_t size)
      : m_env(env), m_file(std::move(file)), m_size(size) {}
  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override {
    if (m_env->ShouldFailRead()) {
      if (got != nullptr) *got = 0;
      return false;
    }
    return m_file->ReadAt(offset, buffer, n, got);
  }
  // The order matters: ShouldFailWrite also advances the count that DiskFull compares with, so it
  // must run first and once per write. With a limit of 100, a write of 20 bytes at offset 90
  // stores 10 and fails. On a full disk, a file of 80 bytes takes 10 of 20 bytes written at offset
  // 70, while a write ending at or before 80 succeeds.
  bool WriteAt(uint64_t offset, const void* data, size_t n) override {
    size_t keep = 0;
    if (m_env->ShouldFailWrite(&keep)) {
      // Capped at n, so a short count larger than the write stores all of it and still reports
      // failure.
      if (keep > 0) Store(offset, data, std::min(keep, n));
      return false;
    }
    const uint64_t limit = m_env->FileSizeLimit();
    if (limit != 0 && offset + n > limit) {
      if (offset < limit) Store(offset, data, static_cast<size_t>(limit - offset));
      return false;
    }
    if (m_env->DiskFull() && offset + n > m_size) {
      if (offset < m_size) Store(offset, data, static_cast<size_t>(m_size - offset));
      m_env->CountFault();
      return false;
    }
    return Store(offset, data, n);
  }
  bool Flush() override { return m_file->Flush(); }

 private:
  // The tracked size grows only after a successful write and never shrinks: at size 100, 10 bytes
  // at offset 50 leave it at 100, and at offset 95 they make it 105.
  bool Store(uint64_t offset, const void* data, size_t n) {
    bool ok = m_file->WriteAt(offset, data, n);
    if (ok) m_size = std::max<uint64_t>(m_size, offset + n);
    return ok;
  }

  FakeEnv* m_env;
  std::unique_ptr<platform::LogFile> m_file;
  uint64_t m_size;
};

FakeEnv::FakeEnv(const std::string& appDataFolder)
    : EnvWrapper(platform::Env::Default()), m_folder(appDataFolder) {}

void FakeEnv::SetFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_folder = folder;
}
// One flag covers both clocks: once ticks are set, LocalTime also answers from m_now, which is all
// zero until SetLocalTime.
void FakeEnv::SetTicks(uint32_t ticks) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fakeClock = true;
  m_ticks = ticks;
}
void FakeEnv::AdvanceTicks(uint32_t milliseconds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fakeClock = true;
  // Unsigned addition wraps as a 32-bit tick counter does: 0xFFFFFFF0 plus 0x20 gives 0x10.
  m_ticks += milliseconds;
}
void FakeEnv::SetLocalTime(const ETabulDate& date) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fakeClock = true;
  m_now = date;
}
// The fake values are kept, so a later AdvanceTicks goes on from the old fake ticks.
void FakeEnv::UseRealClock() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fakeClock = false;
}
void FakeEnv::SetMaxLogSize(std::optional<uint32_t> bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_maxLogSize = bytes;
}
void FakeEnv::FailThreads(bool fail) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failThreads = fail;
}
void FakeEnv::RunThreadsInline(bool run) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_inlineThreads = run;
}
void FakeEnv::LimitFileSize(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fileSizeLimit = bytes;
}
uint64_t FakeEnv::FileSizeLimit() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fileSizeLimit;
}
void FakeEnv::FailOpen(uint32_t n, bool always) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failOpenAt = n;
  m_failOpenAlways = always;
  // Restarting the count is what makes n relative to this call.
  m_opensSinceArm = 0;
}
void FakeEnv::FailWrite(uint32_t n, bool always, size_t shortBytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failWriteAt = n;
  m_failWriteAlways = always;
  m_shortBytes = shortBytes;
  // Both kinds of write failure share m_writesSinceArm, so arming one switches the other off. With
  // n = 0 both are off.
  m_diskFullAt = 0;
  m_writesSinceArm = 0;
}
void FakeEnv::FailRead(uint32_t n, bool always) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failReadAt = n;
  m_failReadAlways = always;
  m_readsSinceArm = 0;
}
void FakeEnv::FailWriteDiskFull(uint32_t n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failWriteAt = 0;
  m_diskFullAt = n;
  m_writesSinceArm = 0;
}

// The lock is released before forwarding, so the platform call never runs under m_mutex.
uint32_t FakeEnv::TickCount() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fakeClock) return m_ticks;
  }
  return EnvWrapper::TickCount();
}

void FakeEnv::LocalTime(SYSTEMTIME* now) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fakeClock) {
      // Copies raw bytes, which relies on ETabulDate having the field layout of SYSTEMTIME.
      std::memcpy(now, &m_now, sizeof *now);
      return;
    }
  }
  EnvWrapper::LocalTime(now);
}

bool FakeEnv::StartThread(platform::ThreadFunction fn, void* argument) {
  bool runInline;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Failure takes precedence over inline running, and a refused start is not counted in
    // threadsStarted.
    if (m_failThreads) return false;
    runInline = m_inlineThreads;
  }
  ++m_threadsStarted;
  // Runs with the mutex released: fn may call back into this Env for the time or a log file, and
  // locking a std::mutex twice on one thread would deadlock.
  if (runInline) {
    fn(argument);
    return true;
  }
  return EnvWrapper::StartThread(fn, argument);
}

std::string FakeEnv::LocalAppDataFolder() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_folder;
}

// Never asks the platform: with no value set the setting is reported as absent, so the machine's
// own setting cannot sway a test.
bool FakeEnv::ReadMaxLogSize(uint32_t* bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_maxLogSize) return false;
  *bytes = *m_maxLogSize;
  return true;
}

platform::OpenResult FakeEnv::OpenLogFile(const std::string& path,
                                          std::unique_ptr<platform::LogFile>* file) {
  ++m_opens;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failOpenAt != 0) {
      ++m_opensSinceArm;
      // With n = 2 the first open passes and the second fails. Without always the third passes
      // again, because the count has moved beyond n.
      if (m_opensSinceArm == m_failOpenAt || (m_failOpenAlways && m_opensSinceArm > m_failOpenAt)) {
        ++m_faults;
        return platform::OpenResult::kFailed;
      }
    }
  }
  std::unique_ptr<platform::LogFile> real;
  platform::OpenResult result = EnvWrapper::OpenLogFile(path, &real);
  // On failure *file is left untouched. Otherwise the wrapper starts from the size found on disk,
  // or 0 when that cannot be read.
  if (result != platform::OpenResult::kFailed) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    *file = std::make_unique<FaultyLogFile>(this, std::move(real), error ? 0 : size);
  }
  return result;
}

bool FakeEnv::ShouldFailWrite(size_t* keep) {
  ++m_writes;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_failWriteAt == 0 && m_diskFullAt == 0) return false;
  // Counts for the full-disk mode too, although that mode's decision is left to DiskFull.
  ++m_writesSinceArm;
  if (m_failWriteAt != 0 && (m_writesSinceArm == m_failWriteAt ||
                             (m_failWriteAlways && m_writesSinceArm > m_failWriteAt))) {
    *keep = m_shortBytes;
    ++m_faults;
    return true;
  }
  return false;
}

// Only compares and does not count. Armed with 3, the first two writes see free space, and the
// third and later ones a full disk.
bool FakeEnv::DiskFull() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_diskFullAt != 0 && m_writesSinceArm >= m_diskFullAt;
}

bool FakeEnv::ShouldFailRead() {
  ++m_reads;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_failReadAt == 0) return false;
  ++m_readsSinceArm;
  if (m_readsSinceArm == m_failReadAt || (m_failReadAlways && m_readsSinceArm > m_failReadAt)) {
    ++m_faults;
    return true;
  }
  return false;
}

// Members are built as declared: folder, Env, installation. Destruction runs backwards, so the Env
// is uninstalled before it dies and the folder goes last.
ScopedFakeEnv::ScopedFakeEnv() : m_env(m_dir.path()), m_scope(&m_env) {}

ScopedFakeEnv::~ScopedFakeEnv() {
  // Background writes of the test still use this Env: let them end first.
  WaitForBackgroundWrites(10000);
}

// Only builds the path, creating nothing. It follows the scratch folder, so a later SetFolder on
// the Env does not change it.
std::string ScopedFakeEnv::LogFolder() const {
  return JoinPath(JoinPath(m_dir.path(), "Orlenn"), "Log");
}
std::string ScopedFakeEnv::WeeklyFolder() const { return JoinPath(LogFolder(), "Weekly"); }

}  // namespace etabul::testing
