// Test support: a scratch folder, a fake Env with a settable clock, folder,
// setting and injected failures, and small file helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ETabul.h"
#include "platform/env.h"

namespace etabul::testing {

// A fresh folder under the system's temporary folder, removed with all its
// content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  // path() joined with more components by the platform separator.
  std::string Join(const std::string& a) const;
  std::string Join(const std::string& a, const std::string& b) const;

 private:
  std::string m_path;
};

// Joins path components with the platform separator.
std::string JoinPath(const std::string& a, const std::string& b);

// Whole file as bytes; empty when it cannot be read.
std::vector<unsigned char> ReadFileBytes(const std::string& path);
// Writes (replaces) a whole file.
void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);
// Names of the regular files directly in a folder, sorted.
std::vector<std::string> ListFiles(const std::string& folder);
bool PathExists(const std::string& path);

// A date from its fields (day of week and milliseconds 0 unless given).
ETabulDate MakeDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                    int milliseconds = 0);
// A context that is all zero but its size field.
ETabulContext ZeroContext();
// A context with a distinct value in every field: identity 4711 / AB12, the
// GUID {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}, version 7.2.0.1234, database
// id bytes 01..10, origin "abc".
ETabulContext FullContext();

// An Env for tests. Everything forwards to the platform's Env unless set:
//  - the local application-data folder (always set it: never the real one),
//  - a fake clock (ticks and local time),
//  - the machine-wide "MaxLogSize" setting,
//  - thread creation that fails,
//  - failures of log-file opens and writes, counted across all files.
class FakeEnv : public platform::EnvWrapper {
 public:
  explicit FakeEnv(const std::string& appDataFolder);

  void SetFolder(const std::string& folder);
  void SetTicks(uint32_t ticks);
  void AdvanceTicks(uint32_t milliseconds);
  void SetLocalTime(const ETabulDate& date);
  void UseRealClock();
  void SetMaxLogSize(std::optional<uint32_t> bytes);
  void FailThreads(bool fail);
  // Started threads run their function on the starting thread, before
  // StartThread returns: background writes then take a fixed course.
  void RunThreadsInline(bool run);
  // No log file may grow past this many bytes (a file size limit): a write
  // stores what lies within and fails when that is not all of it. 0: none.
  void LimitFileSize(uint64_t bytes);

  // Open number n (1-based, counted from now) fails; with always, every open
  // from the n-th on fails. n = 0 turns it off.
  void FailOpen(uint32_t n, bool always = false);
  // Write number n (1-based, counted from now, across files) fails; with
  // always, every write from the n-th on fails. A short write keeps its first
  // `shortBytes` bytes instead of none.
  void FailWrite(uint32_t n, bool always = false, size_t shortBytes = 0);
  // Read number n (1-based, counted from now, across files) fails; with
  // always, every read from the n-th on fails.
  void FailRead(uint32_t n, bool always = false);
  // The disk is full from write number n on (counted from now, across
  // files): a write stores only the part that lies within its file's size
  // and fails when that is not all of it. Overwrites still succeed.
  void FailWriteDiskFull(uint32_t n);

  uint32_t threadsStarted() const { return m_threadsStarted.load(); }
  uint32_t opens() const { return m_opens.load(); }
  uint32_t writes() const { return m_writes.load(); }
  uint32_t reads() const { return m_reads.load(); }
  // Opens, reads and writes that were made to fail so far.
  uint32_t faults() const { return m_faults.load(); }

  uint32_t TickCount() override;
  void LocalTime(SYSTEMTIME* now) override;
  bool StartThread(platform::ThreadFunction fn, void* argument) override;
  std::string LocalAppDataFolder() override;
  bool ReadMaxLogSize(uint32_t* bytes) override;
  platform::OpenResult OpenLogFile(const std::string& path,
                                   std::unique_ptr<platform::LogFile>* file) override;

  // Called by wrapped files; true when this write must fail.
  bool ShouldFailWrite(size_t* keep);
  // Called by wrapped files after ShouldFailWrite: whether the disk is full.
  bool DiskFull();
  // Called by wrapped files; true when this read must fail.
  bool ShouldFailRead();
  // Called by wrapped files when a write failed through the disk being full.
  void CountFault() { ++m_faults; }
  // Called by wrapped files: the file size limit, 0 for none.
  uint64_t FileSizeLimit();

 private:
  mutable std::mutex m_mutex;
  std::string m_folder;
  bool m_fakeClock = false;
  uint32_t m_ticks = 0;
  ETabulDate m_now{};
  std::optional<uint32_t> m_maxLogSize;
  bool m_failThreads = false;
  bool m_inlineThreads = false;
  uint64_t m_fileSizeLimit = 0;
  uint32_t m_failOpenAt = 0;
  bool m_failOpenAlways = false;
  uint32_t m_failWriteAt = 0;
  bool m_failWriteAlways = false;
  size_t m_shortBytes = 0;
  std::atomic<uint32_t> m_threadsStarted{0};
  std::atomic<uint32_t> m_opens{0};
  std::atomic<uint32_t> m_writes{0};
  uint32_t m_opensSinceArm = 0;
  uint32_t m_writesSinceArm = 0;
  uint32_t m_failReadAt = 0;
  bool m_failReadAlways = false;
  uint32_t m_readsSinceArm = 0;
  uint32_t m_diskFullAt = 0;
  std::atomic<uint32_t> m_reads{0};
  std::atomic<uint32_t> m_faults{0};
};

// Installs a FakeEnv rooted in a fresh TempDir for the lifetime of a test.
class ScopedFakeEnv {
 public:
  ScopedFakeEnv();
  ~ScopedFakeEnv();
  FakeEnv& env() { return m_env; }
  const TempDir& dir() const { return m_dir; }
  // The folder of the statistics and errors files under the fake
  // application-data folder, and the weekly subfolder.
  std::string LogFolder() const;
  std::string WeeklyFolder() const;

 private:
  TempDir m_dir;
  FakeEnv m_env;
  platform::ScopedEnv m_scope;
};

}  // namespace etabul::testing
