// The Env of POSIX systems (Linux): clock_gettime, the thread pool, XDG folders, a
// settings file for the machine-wide cap, flock-guarded log files and iconv.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "platform/calendar.h"
#include "platform/env.h"
#include "platform/posix/text_conversion.h"
#include "platform/thread_pool.h"

namespace etabul::platform {

const char kPathSeparator = '/';

namespace {

// The settings file is a few lines; anything past this is not read.
constexpr size_t kMaxSettingsBytes = 64 * 1024;

uint64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void Sleep(uint32_t milliseconds) {
  timespec wait;
  wait.tv_sec = milliseconds / 1000;
  wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// --- settings

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// "MaxLogSize=<decimal>" with optional blanks around either side; true when
// the line has that key, with *valid telling whether the number was good.
bool ParseMaxLogSizeLine(const char* begin, const char* end, uint32_t* bytes, bool* valid) {
  static const char kKey[] = "MaxLogSize";
  const size_t keyLength = sizeof kKey - 1;
  if (end > begin && end[-1] == '\r') --end;
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  if (static_cast<size_t>(end - begin) < keyLength || std::memcmp(begin, kKey, keyLength) != 0) {
    return false;
  }
  const char* p = begin + keyLength;
  while (p < end && IsBlank(*p)) ++p;
  if (p == end || *p != '=') return false;
  ++p;
  while (p < end && IsBlank(*p)) ++p;
  *valid = false;
  if (p == end) return true;
  uint64_t value = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return true;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return true;
  }
  *bytes = static_cast<uint32_t>(value);
  *valid = true;
  return true;
}

// --- what other users could reach
//
// The data folder may be shared with other users (XDG_DATA_HOME pointing at
// a sticky temporary folder, or at a folder another user made). What the
// library keeps there must stay its own, as ssh and the XDG runtime folder
// demand of theirs: its folders ("Orlenn", "Log", "Weekly" at the end of a
// path) are used only when they are folders of this user that group and
// others cannot write, and a log file only when it is such a regular file.
// Paths are walked from the folder above the library's own, one folder at a
// time with openat and O_NOFOLLOW, each checked on its open descriptor, so
// that nobody can put a link or a folder of their own in the way between
// the check and the use. Everything is opened O_NONBLOCK (a FIFO or a
// device would block an open for reading) and used only when fstat says it
// is what it should be.

const char* const kOwnFolders[] = {"Orlenn", "Log", "Weekly"};
constexpr size_t kOwnFolderCount = sizeof kOwnFolders / sizeof kOwnFolders[0];

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// How many of the last parts are the library's own folders: 3 for
// ".../Orlenn/Log/Weekly", 2 for ".../Orlenn/Log", 1 for ".../Orlenn", else 0.
size_t OwnFolderTail(const std::vector<std::string>& parts) {
  for (size_t k = kOwnFolderCount; k > 0; --k) {
    if (parts.size() < k) continue;
    bool match = true;
    for (size_t i = 0; i < k && match; ++i) match = parts[parts.size() - k + i] == kOwnFolders[i];
    if (match) return k;
  }
  return 0;
}

bool OwnedByUserAndPrivate(const struct stat& info) {
  return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens a folder for use with openat. The library's own folders at its end
// are walked without following links and must be private; the folders
// above them are the user's choice and are taken as they are. -1 when the
// folder cannot be opened or is refused.
int OpenFolder(const std::string& folder) {
  const std::vector<std::string> parts = SplitPath(folder);
  const size_t own = OwnFolderTail(parts);
  std::string above = !folder.empty() && folder[0] == '/' ? "/" : "";
  for (size_t i = 0; i + own < parts.size(); ++i) {
    if (!above.empty() && above.back() != '/') above += '/';
    above += parts[i];
  }
  if (above.empty()) above = ".";
  int fd = open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = parts.size() - own; fd >= 0 && i < parts.size(); ++i) {
    const int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
    struct stat info;
    if (fd >= 0 && (fstat(fd, &info) != 0 || !OwnedByUserAndPrivate(info))) {
      close(fd);
      fd = -1;
      errno = EACCES;
    }
  }
  return fd;
}

// Splits a path into its folder and its last name ("." when it has no
// folder); false when it names no entry.
bool SplitLast(const std::string& path, std::string* folder, std::string* name) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.find_last_of('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *name = trimmed;
  } else {
    *folder = slash == 0 ? "/" : trimmed.substr(0, slash);
    *name = trimmed.substr(slash + 1);
  }
  return !name->empty() && *name != "." && *name != "..";
}

// Clears O_NONBLOCK once the descriptor is known to be a regular file.
bool ClearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// --- log files

class PosixLogFile : public LogFile {
 public:
  explicit PosixLogFile(int fd) : m_fd(fd) {}
  ~PosixLogFile() override { close(m_fd); }  // also ends the flock

  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override {
    size_t total = 0;
    bool ok = true;
    while (total < n) {
      off_t position;
      if (!Position(offset, total, &position)) {
        ok = false;
        break;
      }
      const ssize_t r = pread(m_fd, static_cast<char*>(buffer) + total, n - total, position);
      if (r < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (r == 0) break;  // end of the file
      total += static_cast<size_t>(r);
    }
    if (got != nullptr) *got = total;
    return ok;
  }

  bool WriteAt(uint64_t offset, const void* data, size_t n) override {
    size_t total = 0;
    while (total < n) {
      off_t position;
      if (!Position(offset, total, &position)) return false;
      const ssize_t w = pwrite(m_fd, static_cast<const char*>(data) + total, n - total, position);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (w == 0) return false;
      total += static_cast<size_t>(w);
    }
    return true;
  }

  // Writes go straight to the kernel; durability is left to the system, as
  // with the buffered streams of the original writer (which never synced).
  bool Flush() override { return true; }

 private:
  // offset + done as a file position; false when it does not fit off_t.
  static bool Position(uint64_t offset, size_t done, off_t* position) {
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (offset > limit || done > limit - offset) return false;
    *position = static_cast<off_t>(offset + done);
    return true;
  }

  int m_fd;
};

enum class LockResult { kLocked, kHeld, kFailed };

// Takes the exclusive flock without waiting: kHeld while another process
// holds it.
LockResult LockExclusive(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::kLocked;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockResult::kHeld : LockResult::kFailed;
  }
}

// --- the Env

// mkdir with mode 0700, making missing parents first (a bounded number).
bool MakeFolder(const std::string& folder, int depth) {
  if (folder.empty()) return false;
  if (mkdir(folder.c_str(), 0700) == 0) return true;
  if (errno != ENOENT || depth >= 64) return false;
  size_t slash = folder.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && folder[slash - 1] == '/') --slash;
  if (slash == std::string::npos || slash == 0) return false;
  if (!MakeFolder(folder.substr(0, slash), depth + 1) && errno != EEXIST) return false;
  return mkdir(folder.c_str(), 0700) == 0;
}

class PosixEnv : public Env {
 public:
  uint32_t TickCount() override { return static_cast<uint32_t>(MonotonicMs()); }

  // Every event asks for the time, so it is cheap: the coarse clock (a read
  // of memory the kernel updates at each tick, a few milliseconds apart, as
  // fine as GetLocalTime's own resolution), and the broken-down fields of the
  // current second kept by each thread.
  void LocalTime(SYSTEMTIME* now) override {
    struct Cache {
      bool valid = false;
      time_t second = 0;
      SYSTEMTIME fields{};
    };
    thread_local Cache cache;
    timespec clock;
#if defined(CLOCK_REALTIME_COARSE)
    if (clock_gettime(CLOCK_REALTIME_COARSE, &clock) != 0) clock_gettime(CLOCK_REALTIME, &clock);
#else
    clock_gettime(CLOCK_REALTIME, &clock);
#endif
    if (!cache.valid || cache.second != clock.tv_sec) {
      tm local;
      if (localtime_r(&clock.tv_sec, &local) == nullptr) {
        std::memset(now, 0, sizeof *now);
        return;
      }
      cache.fields.wYear = static_cast<uint16_t>(local.tm_year + 1900);
      cache.fields.wMonth = static_cast<uint16_t>(local.tm_mon + 1);
      cache.fields.wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
      cache.fields.wDay = static_cast<uint16_t>(local.tm_mday);
      cache.fields.wHour = static_cast<uint16_t>(local.tm_hour);
      cache.fields.wMinute = static_cast<uint16_t>(local.tm_min);
      // A leap second (60) is shown as the last second of its minute.
      cache.fields.wSecond = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
      cache.second = clock.tv_sec;
      cache.valid = true;
    }
    *now = cache.fields;
    now->wMilliseconds = static_cast<uint16_t>(clock.tv_nsec / 1000000);
  }

  bool SecondsSince1601(const SYSTEMTIME& date, uint64_t* seconds) override {
    return CivilSecondsSince1601(date, seconds);
  }

  void SleepMs(uint32_t milliseconds) override { Sleep(milliseconds); }

  bool StartThread(ThreadFunction fn, void* argument) override {
    return ThreadPool::Instance().Start(fn, argument);
  }

  // Where Linux desktop libraries put what Windows keeps in the local
  // application-data folder (XDG base directories).
  std::string LocalAppDataFolder() override {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (IsAbsolute(dataHome)) return dataHome;
    const char* home = std::getenv("HOME");
    if (!IsAbsolute(home)) return std::string();
    std::string folder = home;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.back() != '/') folder += '/';
    return folder + ".local/share";
  }

  // Private to the user, as the XDG rules ask. Missing parents (a fresh home
  // without ~/.local) are made the same way, so the data folder can appear.
  // The library's own folders below the first are made only inside one that
  // is private, through its descriptor.
  bool CreateFolder(const std::string& path) override {
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (OwnFolderTail(SplitPath(folder)) < 2) return MakeFolder(folder, 0);
    std::string parent;
    std::string name;
    if (!SplitLast(folder, &parent, &name)) return false;
    const int fd = OpenFolder(parent);
    if (fd < 0) return false;
    const bool made = mkdirat(fd, name.c_str(), 0700) == 0;
    close(fd);
    return made;
  }

  uint64_t FolderSize(const std::string& folder) override {
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) return 0;
    const int fd = dirfd(directory);
    uint64_t total = 0;
    while (const dirent* entry = readdir(directory)) {
      if (entry->d_type == DT_DIR) continue;
      struct stat info;
      if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(info.st_mode)) continue;
      total += static_cast<uint64_t>(info.st_size);
    }
    closedir(directory);
    return total;
  }

  // The entry itself, as FindFirstFileA finds it: a dangling link counts.
  bool Exists(const std::string& path) override {
    struct stat info;
    return !path.empty() && lstat(path.c_str(), &info) == 0;
  }

  // The machine-wide setting lives in Orlenn/Common/Settings.conf under the
  // first XDG configuration folder.
  bool ReadMaxLogSize(uint32_t* bytes) override {
    if (bytes == nullptr) return false;
    std::string folder = "/etc/xdg";
    if (const char* dirs = std::getenv("XDG_CONFIG_DIRS")) {
      const char* colon = std::strchr(dirs, ':');
      std::string first = colon != nullptr ? std::string(dirs, colon) : std::string(dirs);
      if (IsAbsolute(first.c_str())) folder = first;
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string content;
    if (!ReadWholeFile(folder + "/Orlenn/Common/Settings.conf", kMaxSettingsBytes, &content)) {
      return false;
    }
    const char* p = content.data();
    const char* end = p + content.size();
    while (p < end) {
      const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (lineEnd == nullptr) lineEnd = end;
      uint32_t value = 0;
      bool valid = false;
      if (ParseMaxLogSizeLine(p, lineEnd, &value, &valid)) {
        if (valid) *bytes = value;
        return valid;
      }
      p = lineEnd + (lineEnd < end ? 1 : 0);
    }
    return false;
  }

  bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string* content) override {
    if (content == nullptr) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !ClearNonBlocking(fd)) {
      close(fd);
      return false;
    }
    std::string data;
    char chunk[16384];
    bool ok = true;
    while (data.size() < maxBytes) {
      const size_t want = std::min(sizeof chunk, maxBytes - data.size());
      const ssize_t r = read(fd, chunk, want);
      if (r < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (r == 0) break;
      data.append(chunk, static_cast<size_t>(r));
    }
    close(fd);
    if (ok) content->swap(data);
    return ok;
  }

  // POSIX streams have no text mode: the bytes as they are.
  bool ReadTextFile(const std::string& path, size_t maxBytes, std::string* content) override {
    return ReadWholeFile(path, maxBytes, content);
  }

  // Opens without ever truncating; a missing file is created 0600. The
  // exclusive flock keeps a writer of another process out of the file while
  // this one works in it.
  OpenResult OpenLogFile(const std::string& path, std::unique_ptr<LogFile>* file) override {
    std::string folderPath;
    std::string name;
    if (file == nullptr || path.empty() || !SplitLast(path, &folderPath, &name)) {
      return OpenResult::kFailed;
    }
    const int folder = OpenFolder(folderPath);
    if (folder < 0) return OpenResult::kFailed;
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    bool created = false;
    // A few rounds at most: another process may create or remove the file
    // between our two opens. A link never opens (ELOOP).
    for (int round = 0; round < 4 && fd < 0; ++round) {
      fd = openat(folder, name.c_str(), flags);
      if (fd >= 0) break;
      if (errno == EINTR) continue;
      if (errno != ENOENT) break;
      fd = openat(folder, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST && errno != EINTR) break;
    }
    close(folder);
    if (fd < 0) return OpenResult::kFailed;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !OwnedByUserAndPrivate(info) ||
        !ClearNonBlocking(fd)) {
      close(fd);
      return OpenResult::kFailed;
    }
    const LockResult locked = LockExclusive(fd);
    if (locked != LockResult::kLocked) {
      close(fd);
      return locked == LockResult::kHeld ? OpenResult::kHeld : OpenResult::kFailed;
    }
    PosixLogFile* opened = new (std::nothrow) PosixLogFile(fd);
    if (opened == nullptr) {
      close(fd);
      return OpenResult::kFailed;
    }
    file->reset(opened);
    return created ? OpenResult::kCreated : OpenResult::kOpened;
  }

  std::string AnsiToUtf8(const char* text, size_t length) override {
    return ConvertToUtf8(CurrentCodeset(), text, length);
  }

  std::string AnsiSectionSign() override { return SectionSignIn(CurrentCodeset()); }

  std::string GuidText(const GUID& guid) override {
    char text[64];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                  static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
  }
};

}  // namespace

// Never destroyed: background threads still running at exit keep using it.
// The pool's shutdown is made with it, before anything that may start
// background work, and so runs after everything that waits for that work.

Env* Env::Default() {
  static Env* const env = new PosixEnv;
  static ThreadPoolShutdown poolShutdown;
  return env;
}

}  // namespace etabul::platform
