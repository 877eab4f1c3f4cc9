// The library's only door to the operating system: clock, threads, folders,
// the machine-wide setting, log files and text conversion. Env::Default() is
// the platform's implementation (posix/ or win32/); tests install an
// EnvWrapper that overrides one or two operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ETabul.h"

namespace etabul::platform {

// The path separator of the platform's file system.
extern const char kPathSeparator;

// A log file opened for update, held exclusively against other processes
// until it is destroyed (which closes it).
class LogFile {
 public:
  virtual ~LogFile() = default;
  // Reads up to n bytes at offset; *got tells how many arrived (0 at the
  // end). False on an I/O error.
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) = 0;
  // Writes all n bytes at offset; false when any of them could not be.
  virtual bool WriteAt(uint64_t offset, const void* data, size_t n) = 0;
  // Pushes what was written to the operating system; false on an error.
  virtual bool Flush() = 0;
};

enum class OpenResult {
  kOpened,   // an existing file, opened for update
  kCreated,  // the file did not exist and was created empty
  kHeld,     // another process holds the file: nothing was opened, try later
  kFailed,   // neither: missing folder, access denied, not a plain file
};

using ThreadFunction = void (*)(void* argument);

class Env {
 public:
  virtual ~Env() = default;

  // The platform's implementation; lives as long as the process.
  static Env* Default();
  // The one in force: Default() unless a test installed another.
  static Env* Current();

  // --- clock and calendar
  // Milliseconds since an arbitrary start, wrapping at 2^32.
  virtual uint32_t TickCount() = 0;
  // Current local wall-clock date and time, with day of week and milliseconds.
  virtual void LocalTime(SYSTEMTIME* now) = 0;
  // Whole seconds from 1601-01-01 00:00:00 to the date; false when the date
  // is not a valid one.
  virtual bool SecondsSince1601(const SYSTEMTIME& date, uint64_t* seconds) = 0;
  virtual void SleepMs(uint32_t milliseconds) = 0;

  // --- threads
  // Runs fn(argument) on a background thread of lowest priority, at once,
  // never behind another function (the thread pool, thread_pool.h). False
  // when no thread could be started (fn then never runs).
  virtual bool StartThread(ThreadFunction fn, void* argument) = 0;

  // --- folders and settings
  //
  // Under a data folder that other users may write (a shared, sticky one),
  // the library's own folders, the "Orlenn", "Log" and "Weekly" at the end of
  // a path (".../Orlenn/Log", ".../Orlenn/Log/Weekly"), are used only when
  // they are real folders of the current user that nobody else can write;
  // on Windows every profile folder is the user's own.

  // The current user's local application-data folder, empty when unknown.
  virtual std::string LocalAppDataFolder() = 0;
  // Creates one folder level; false when it could not be made (it may exist,
  // or be one of the library's own folders inside one that is not private).
  virtual bool CreateFolder(const std::string& path) = 0;
  // Sum of the sizes of every entry of the folder that is not a directory;
  // 0 when the folder cannot be listed. Subfolders are not entered.
  virtual uint64_t FolderSize(const std::string& folder) = 0;
  // Whether an entry of any kind is at path (a dangling link too).
  virtual bool Exists(const std::string& path) = 0;
  // The machine-wide folder size cap ("MaxLogSize"); false when unset.
  virtual bool ReadMaxLogSize(uint32_t* bytes) = 0;
  // Reads a regular file, at most its first maxBytes bytes; false when it
  // cannot be opened or read, or is no regular file. Never blocks on a FIFO
  // or a device.
  virtual bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string* content) = 0;
  // The same, read as the platform's C runtime reads a text stream: on
  // Windows a CTRL+Z ends the text and CR LF becomes LF; elsewhere the bytes
  // as they are.
  virtual bool ReadTextFile(const std::string& path, size_t maxBytes, std::string* content) = 0;

  // --- log files
  // Opens path for update without truncating it, or creates it empty when
  // it does not exist. Never waits: kHeld while another process holds it.
  // Only a regular file is used: on POSIX never through a link, only a file
  // of the current user that group and others cannot write, reached through
  // the library's own folders only when they are private (see above).
  virtual OpenResult OpenLogFile(const std::string& path, std::unique_ptr<LogFile>* file) = 0;

  // --- text
  // Text in the process's ANSI code page to UTF-8 (precomposed; invalid
  // input becomes U+FFFD).
  virtual std::string AnsiToUtf8(const char* text, size_t length) = 0;
  // The section sign (U+00A7) in the process's ANSI code page; empty when the
  // code page has none.
  virtual std::string AnsiSectionSign() = 0;
  // The GUID in registry form with braces, upper case, 38 characters.
  virtual std::string GuidText(const GUID& guid) = 0;
};

// Forwards every operation to another Env; tests override what they need.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : m_target(target) {}
  Env* target() const { return m_target; }

  uint32_t TickCount() override { return m_target->TickCount(); }
  void LocalTime(SYSTEMTIME* now) override { m_target->LocalTime(now); }
  bool SecondsSince1601(const SYSTEMTIME& date, uint64_t* seconds) override {
    return m_target->SecondsSince1601(date, seconds);
  }
  void SleepMs(uint32_t milliseconds) override { m_target->SleepMs(milliseconds); }
  bool StartThread(ThreadFunction fn, void* argument) override {
    return m_target->StartThread(fn, argument);
  }
  std::string LocalAppDataFolder() override { return m_target->LocalAppDataFolder(); }
  bool CreateFolder(const std::string& path) override { return m_target->CreateFolder(path); }
  uint64_t FolderSize(const std::string& folder) override { return m_target->FolderSize(folder); }
  bool Exists(const std::string& path) override { return m_target->Exists(path); }
  bool ReadMaxLogSize(uint32_t* bytes) override { return m_target->ReadMaxLogSize(bytes); }
  bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string* content) override {
    return m_target->ReadWholeFile(path, maxBytes, content);
  }
  bool ReadTextFile(const std::string& path, size_t maxBytes, std::string* content) override {
    return m_target->ReadTextFile(path, maxBytes, content);
  }
  OpenResult OpenLogFile(const std::string& path, std::unique_ptr<LogFile>* file) override {
    return m_target->OpenLogFile(path, file);
  }
  std::string AnsiToUtf8(const char* text, size_t length) override {
    return m_target->AnsiToUtf8(text, length);
  }
  std::string AnsiSectionSign() override { return m_target->AnsiSectionSign(); }
  std::string GuidText(const GUID& guid) override { return m_target->GuidText(guid); }

 private:
  Env* m_target;
};

// Installs an Env as the current one for its lifetime (tests only). Guards
// nest; each restores the one it replaced.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* m_previous;
};

}  // namespace etabul::platform
