#include "support/test_env.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>

#include "files/file_writer.h"

namespace fs = std::filesystem;

namespace etabul::testing {

std::string JoinPath(const std::string& a, const std::string& b) {
  return a + platform::kPathSeparator + b;
}

TempDir::TempDir() {
  std::random_device random;
  std::mt19937_64 generator(random() ^ static_cast<uint64_t>(
                                           std::chrono::steady_clock::now().time_since_epoch().count()));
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
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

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
  std::memset(&context, 0, sizeof context);
  context.cbSize = sizeof context;
  return context;
}

// A log file whose writes may be made to fail by the FakeEnv.
class FaultyLogFile : public platform::LogFile {
 public:
  FaultyLogFile(FakeEnv* env, std::unique_ptr<platform::LogFile> file)
      : m_env(env), m_file(std::move(file)) {}
  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override {
    return m_file->ReadAt(offset, buffer, n, got);
  }
  bool WriteAt(uint64_t offset, const void* data, size_t n) override {
    size_t keep = 0;
    if (m_env->ShouldFailWrite(&keep)) {
      if (keep > 0) m_file->WriteAt(offset, data, std::min(keep, n));
      return false;
    }
    return m_file->WriteAt(offset, data, n);
  }
  bool Flush() override { return m_file->Flush(); }

 private:
  FakeEnv* m_env;
  std::unique_ptr<platform::LogFile> m_file;
};

FakeEnv::FakeEnv(const std::string& appDataFolder)
    : EnvWrapper(platform::Env::Default()), m_folder(appDataFolder) {}

void FakeEnv::SetFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_folder = folder;
}
void FakeEnv::SetTicks(uint32_t ticks) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fakeClock = true;
  m_ticks = ticks;
}
void FakeEnv::AdvanceTicks(uint32_t milliseconds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fakeClock = true;
  m_ticks += milliseconds;
}
void FakeEnv::SetLocalTime(const ETabulDate& date) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fakeClock = true;
  m_now = date;
}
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
void FakeEnv::FailOpen(uint32_t n, bool always) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failOpenAt = n;
  m_failOpenAlways = always;
  m_opensSinceArm = 0;
}
void FakeEnv::FailWrite(uint32_t n, bool always, size_t shortBytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failWriteAt = n;
  m_failWriteAlways = always;
  m_shortBytes = shortBytes;
  m_writesSinceArm = 0;
}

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
      std::memcpy(now, &m_now, sizeof *now);
      return;
    }
  }
  EnvWrapper::LocalTime(now);
}

bool FakeEnv::StartThread(platform::ThreadFunction fn, void* argument) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failThreads) return false;
  }
  ++m_threadsStarted;
  return EnvWrapper::StartThread(fn, argument);
}

std::string FakeEnv::LocalAppDataFolder() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_folder;
}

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
      if (m_opensSinceArm == m_failOpenAt ||
          (m_failOpenAlways && m_opensSinceArm > m_failOpenAt)) {
        return platform::OpenResult::kFailed;
      }
    }
  }
  std::unique_ptr<platform::LogFile> real;
  platform::OpenResult result = EnvWrapper::OpenLogFile(path, &real);
  if (result != platform::OpenResult::kFailed) {
    *file = std::make_unique<FaultyLogFile>(this, std::move(real));
  }
  return result;
}

bool FakeEnv::ShouldFailWrite(size_t* keep) {
  ++m_writes;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_failWriteAt == 0) return false;
  ++m_writesSinceArm;
  if (m_writesSinceArm == m_failWriteAt ||
      (m_failWriteAlways && m_writesSinceArm > m_failWriteAt)) {
    *keep = m_shortBytes;
    return true;
  }
  return false;
}

ScopedFakeEnv::ScopedFakeEnv() : m_env(m_dir.path()), m_scope(&m_env) {}

ScopedFakeEnv::~ScopedFakeEnv() {
  // Background writes of the test still use this Env: let them end first.
  WaitForBackgroundWrites(10000);
}

std::string ScopedFakeEnv::LogFolder() const {
  return JoinPath(JoinPath(m_dir.path(), "Orlenn"), "Log");
}
std::string ScopedFakeEnv::WeeklyFolder() const { return JoinPath(LogFolder(), "Weekly"); }

}  // namespace etabul::testing
