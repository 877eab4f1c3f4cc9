// The Env of Win32: the system clock, the thread pool, the shell's local
// application-data folder, the registry, exclusive log files and the code
// page conversions. Paths are UTF-8 inside the library and reach the system
// through the wide-character calls, so any profile path works.
#include <windows.h>
// windows.h first: the shell and COM headers build on it.
#include <objbase.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/calendar.h"
#include "platform/env.h"
#include "platform/thread_pool.h"
#include "platform/win32/log_file_lock.h"
#include "platform/win32/wide_text.h"

namespace etabul::platform {

const char kPathSeparator = '\\';

namespace {

// Largest piece handed to one ReadFile / WriteFile call.
constexpr size_t kMaxChunk = size_t{1} << 30;

// Set when the DLL is told that the process is ending. By then the system
// has ended every other thread, so nothing is left to wait for.
std::atomic<bool> g_processEnding{false};

const char kSettingsKey[] = "Software\\Orlenn\\Common\\Settings";
const char kMaxLogSizeValue[] = "MaxLogSize";

// --- log files

class Win32LogFile : public LogFile {
 public:
  explicit Win32LogFile(HANDLE handle) : m_handle(handle) {}
  ~Win32LogFile() override {
    UnlockLogFile(m_handle);
    CloseHandle(m_handle);
  }

  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override {
    size_t total = 0;
    bool ok = Seek(offset);
    while (ok && total < n) {
      const DWORD want = static_cast<DWORD>(std::min(n - total, kMaxChunk));
      DWORD read = 0;
      if (!ReadFile(m_handle, static_cast<char*>(buffer) + total, want, &read, nullptr)) {
        ok = false;
        break;
      }
      if (read == 0) break;  // end of the file
      total += read;
    }
    if (got != nullptr) *got = total;
    return ok;
  }

  bool WriteAt(uint64_t offset, const void* data, size_t n) override {
    if (!Seek(offset)) return false;
    size_t total = 0;
    while (total < n) {
      const DWORD want = static_cast<DWORD>(std::min(n - total, kMaxChunk));
      DWORD written = 0;
      if (!WriteFile(m_handle, static_cast<const char*>(data) + total, want, &written, nullptr) ||
          written == 0) {
        return false;
      }
      total += written;
    }
    return true;
  }

  // WriteFile hands the bytes to the system at once; durability is left to
  // it, as with the buffered streams of the original writer (never synced).
  bool Flush() override { return true; }

 private:
  // Reads and writes go through the file pointer: one thread uses a log
  // file at a time, and a call with an OVERLAPPED offset costs a round trip
  // to Wine's server (some 50 us) where this costs none.
  bool Seek(uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(m_handle, to, nullptr, FILE_BEGIN) != 0;
  }

  HANDLE m_handle;
};

// The section sign in an ANSI code page, without a best-fit substitute;
// the bytes must read back as the sign. 0 when the code page has none.
int FindSectionSign(UINT codePage, char* out, int size) {
  const wchar_t sign[] = {0x00A7};
  if (codePage == CP_UTF8) {
    out[0] = '\xC2';
    out[1] = '\xA7';
    return 2;
  }
  BOOL usedDefault = FALSE;
  int length = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, sign, 1, out, size, nullptr,
                                   &usedDefault);
  if (length <= 0) {
    usedDefault = FALSE;  // a code page that takes no flags
    length = WideCharToMultiByte(codePage, 0, sign, 1, out, size, nullptr, nullptr);
  }
  if (length <= 0 || usedDefault) return 0;
  wchar_t back[4];
  const int units = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, out, length, back, 4);
  return units == 1 && back[0] == sign[0] ? length : 0;
}

// The system clock in 100 ns units since 1601 (UTC).
uint64_t SystemUnits() {
  FILETIME time;
  GetSystemTimeAsFileTime(&time);
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool HeldByAnother(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// --- the Env

class Win32Env : public Env {
 public:
  uint32_t TickCount() override { return GetTickCount(); }

  // Every event asks for the time, so it is cheap: GetLocalTime (a time
  // zone conversion, slow under Wine) once per second of each thread, and
  // within that second only the system clock's count, whose milliseconds
  // are the local ones (zones are whole minutes apart).
  void LocalTime(SYSTEMTIME* now) override {
    struct Cache {
      bool valid = false;
      uint64_t second = 0;  // of the UTC count, since 1601
      SYSTEMTIME fields{};
    };
    thread_local Cache cache;
    const uint64_t units = SystemUnits();
    const uint64_t second = units / 10000000u;
    if (!cache.valid || cache.second != second) {
      GetLocalTime(now);
      // Keep the fields only when they surely belong to that second: the
      // clock did not pass into the next one around the call.
      cache.valid = SystemUnits() / 10000000u == second;
      if (cache.valid) {
        cache.second = second;
        cache.fields = *now;
      }
      return;
    }
    *now = cache.fields;
    now->wMilliseconds = static_cast<WORD>(units % 10000000u / 10000u);
  }

  // SystemTimeToFileTime ignores the day of week; its count of 100 ns units
  // becomes whole seconds. The range check comes first because not every
  // implementation of the call refuses every invalid date (Wine takes
  // February 29 of any year and years past 30827), and the result must be
  // the same wherever the library runs.
  bool SecondsSince1601(const SYSTEMTIME& date, uint64_t* seconds) override {
    FILETIME time;
    if (!IsValidSystemTime(date) || !SystemTimeToFileTime(&date, &time)) return false;
    const uint64_t units = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    *seconds = units / 10000000u;
    return true;
  }

  // While the process ends, a wait for another thread (a background write
  // the system has already stopped) would only hold the exit up: return.
  void SleepMs(uint32_t milliseconds) override {
    if (!g_processEnding.load(std::memory_order_relaxed)) Sleep(milliseconds);
  }

  bool StartThread(ThreadFunction fn, void* argument) override {
    return ThreadPool::Instance().Start(fn, argument);
  }

  // No window, no access token, the current (not the default) path; in
  // UTF-8 whatever the ANSI code page can spell.
  std::string LocalAppDataFolder() override {
    wchar_t folder[MAX_PATH + 1];
    if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder) !=
        S_OK) {
      return std::string();
    }
    folder[MAX_PATH] = L'\0';
    return WideToUtf8(folder, wcslen(folder));
  }

  bool CreateFolder(const std::string& path) override {
    std::wstring wide;
    return Utf8ToWide(path, &wide) && !wide.empty() && CreateDirectoryW(wide.c_str(), nullptr);
  }

  uint64_t FolderSize(const std::string& folder) override {
    std::wstring pattern;
    if (folder.empty() || !Utf8ToWide(folder + "\\*", &pattern)) return 0;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return 0;
    uint64_t total = 0;
    do {
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      total += (static_cast<uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return total;
  }

  // A name with wildcards would match other entries: no file is called so.
  bool Exists(const std::string& path) override {
    std::wstring wide;
    if (path.find_first_of("*?") != std::string::npos || !Utf8ToWide(path, &wide) || wide.empty()) {
      return false;
    }
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(wide.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
  }

  // HKEY_LOCAL_MACHINE\Software\Orlenn\Common\Settings, value MaxLogSize.
  // The type is not looked at, but only a value of exactly four bytes is a
  // number: anything shorter or longer leaves the default.
  bool ReadMaxLogSize(uint32_t* bytes) override {
    if (bytes == nullptr) return false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
      return false;
    }
    BYTE value[4] = {0, 0, 0, 0};
    DWORD size = sizeof value;
    const LONG result = RegQueryValueExA(key, kMaxLogSizeValue, nullptr, nullptr, value, &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || size != sizeof value) return false;
    *bytes = static_cast<uint32_t>(value[0]) | (static_cast<uint32_t>(value[1]) << 8) |
             (static_cast<uint32_t>(value[2]) << 16) | (static_cast<uint32_t>(value[3]) << 24);
    return true;
  }

  bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string* content) override {
    std::wstring wide;
    if (content == nullptr || !Utf8ToWide(path, &wide) || wide.empty()) return false;
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::string data;
    char chunk[16384];
    bool ok = true;
    while (data.size() < maxBytes) {
      const DWORD want = static_cast<DWORD>(std::min(sizeof chunk, maxBytes - data.size()));
      DWORD read = 0;
      if (!ReadFile(file, chunk, want, &read, nullptr)) {
        ok = false;
        break;
      }
      if (read == 0) break;
      data.append(chunk, read);
    }
    CloseHandle(file);
    if (ok) content->swap(data);
    return ok;
  }

  // Through the C runtime's text stream, as the options file has always been
  // read on Windows: a CTRL+Z ends the text and CR LF becomes LF.
  bool ReadTextFile(const std::string& path, size_t maxBytes, std::string* content) override {
    std::wstring wide;
    if (content == nullptr || !Utf8ToWide(path, &wide) || wide.empty()) return false;
    FILE* stream = _wfopen(wide.c_str(), L"rt");
    if (stream == nullptr) return false;
    std::string data;
    char chunk[16384];
    while (data.size() < maxBytes) {
      const size_t want = std::min(sizeof chunk, maxBytes - data.size());
      const size_t got = std::fread(chunk, 1, want, stream);
      data.append(chunk, got);
      if (got < want) break;
    }
    const bool ok = std::ferror(stream) == 0;
    std::fclose(stream);
    if (ok) content->swap(data);
    return ok;
  }

  // One call opens an existing file or creates a missing one, never
  // truncating, shared for reading only: while we hold it, no other writer
  // can open it, and readers wait for the lock taken next
  // (log_file_lock.h). While another holds either, the caller is told so at
  // once and retries later, holding none of our locks.
  OpenResult OpenLogFile(const std::string& path, std::unique_ptr<LogFile>* file) override {
    std::wstring wide;
    if (file == nullptr || !Utf8ToWide(path, &wide) || wide.empty()) return OpenResult::kFailed;
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    if (handle == INVALID_HANDLE_VALUE) {
      return HeldByAnother(error) ? OpenResult::kHeld : OpenResult::kFailed;
    }
    if (!TryLockLogFile(handle, true)) {
      const bool held = HeldByAnother(GetLastError());
      CloseHandle(handle);
      return held ? OpenResult::kHeld : OpenResult::kFailed;
    }
    // Only plain files: a device name (NUL, COM1 ...) opens too.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      UnlockLogFile(handle);
      CloseHandle(handle);
      return OpenResult::kFailed;
    }
    Win32LogFile* opened = new (std::nothrow) Win32LogFile(handle);
    if (opened == nullptr) {
      UnlockLogFile(handle);
      CloseHandle(handle);
      return OpenResult::kFailed;
    }
    file->reset(opened);
    return error == ERROR_ALREADY_EXISTS ? OpenResult::kOpened : OpenResult::kCreated;
  }

  // ANSI code page -> UTF-16 (precomposed) -> UTF-8. Every ANSI code page
  // spells ASCII as ASCII, so pure ASCII is copied as it is.
  std::string AnsiToUtf8(const char* text, size_t length) override {
    if (text == nullptr || length == 0) return std::string();
    if (std::all_of(text, text + length,
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      return std::string(text, length);
    }
    const int bytes = static_cast<int>(std::min(length, static_cast<size_t>(INT_MAX / 3)));
    const int units = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, bytes, nullptr, 0);
    if (units <= 0) return std::string();
    std::wstring wide(static_cast<size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, bytes, &wide[0], units) != units) {
      return std::string();
    }
    return WideToUtf8(wide.data(), wide.size());
  }

  // Asked for every pair a dictionary joins: each thread remembers the
  // answer for the code page it asked about last.
  std::string AnsiSectionSign() override {
    thread_local UINT page = 0;
    thread_local char sign[8];
    thread_local int length = 0;
    const UINT current = GetACP();
    if (current != page) {
      length = FindSectionSign(current, sign, sizeof sign);
      page = current;
    }
    return std::string(sign, static_cast<size_t>(length));
  }

  std::string GuidText(const GUID& guid) override {
    wchar_t text[64];
    const int length = StringFromGUID2(guid, text, 64);  // counts the terminating zero
    std::string narrow;
    for (int i = 0; i + 1 < length; ++i) narrow.push_back(static_cast<char>(text[i]));
    return narrow;
  }
};

}  // namespace

}  // namespace etabul::platform

// The DLL's entry point (unused when the code is linked into a program). The
// runtime calls it before it runs the DLL's static destructors, so they see
// whether the process is ending (lpReserved set) or the DLL is being unloaded
// with the process going on. Nothing happens at load time.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    etabul::platform::g_processEnding.store(true, std::memory_order_relaxed);
  }
  return TRUE;
}

namespace etabul::platform {

bool ProcessIsEnding() { return g_processEnding.load(std::memory_order_relaxed); }

Env* Env::Default() {
  // Never destroyed: background threads may still use it while the process
  // ends.
  static Env* const env = new Win32Env;
  // Made with the Env, so destroyed after everything that waits for
  // background work.
  static ThreadPoolShutdown poolShutdown;
  return env;
}

}  // namespace etabul::platform
