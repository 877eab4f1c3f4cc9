// Helpers of the Win32 layer's tests: UTF-8 <-> UTF-16, a scratch folder
// under the real local application-data folder, the machine key of the
// size cap, and a run of this test program as a child process.
#pragma once

#include <windows.h>
// windows.h first: the shell header builds on it.
#include <shlobj.h>

#include <string>
#include <utility>
#include <vector>

namespace etabul::testing::win32 {

inline std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
  return wide;
}

inline std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0], n, nullptr,
                      nullptr);
  return utf8;
}

// The shell's local application-data folder, asked directly.
inline std::wstring ShellLocalAppData() {
  wchar_t folder[MAX_PATH + 1] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) {
    return std::wstring();
  }
  return folder;
}

inline bool IsFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

inline bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Names of the entries of a folder that are not directories, in the order
// the system lists them.
inline std::vector<std::wstring> FileNames(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(entry.cFileName);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return names;
}

// Removes a folder with everything in it.
inline void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveTree(path);
      } else {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

// A fresh folder under the real local application-data folder, removed with
// its content at the end.
class ScratchAppDataFolder {
 public:
  ScratchAppDataFolder() {
    const std::wstring base = ShellLocalAppData();
    if (base.empty()) return;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      wchar_t name[64];
      swprintf(name, 64, L"\\etabul-test-%lu-%lu-%u", GetCurrentProcessId(), GetTickCount(),
               attempt);
      if (CreateDirectoryW((base + name).c_str(), nullptr)) {
        m_wide = base + name;
        m_path = Utf8(m_wide);
        return;
      }
    }
  }
  ~ScratchAppDataFolder() {
    if (!m_wide.empty()) RemoveTree(m_wide);
  }
  ScratchAppDataFolder(const ScratchAppDataFolder&) = delete;
  ScratchAppDataFolder& operator=(const ScratchAppDataFolder&) = delete;

  // UTF-8, as the library keeps paths; empty when none could be made.
  const std::string& path() const { return m_path; }
  const std::wstring& wide() const { return m_wide; }

 private:
  std::string m_path;
  std::wstring m_wide;
};

// HKEY_LOCAL_MACHINE\Software\Orlenn\Common\Settings, made as far as it was
// missing. At the end the test's "MaxLogSize" value goes, a value that was
// there before comes back, and the keys that had to be made are deleted.
class ScopedSettingsKey {
 public:
  ScopedSettingsKey() {
    for (int level = 0; level < 3; ++level) {
      HKEY key = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLevels[level], 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
      } else {
        m_made[level] = true;
      }
    }
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kLevels[2], 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &m_key,
                        nullptr) != ERROR_SUCCESS) {
      m_key = nullptr;
      return;
    }
    DWORD size = 0;
    if (RegQueryValueExA(m_key, kValue, nullptr, &m_oldType, nullptr, &size) == ERROR_SUCCESS) {
      m_old.resize(size);
      if (RegQueryValueExA(m_key, kValue, nullptr, &m_oldType, m_old.data(), &size) ==
          ERROR_SUCCESS) {
        m_old.resize(size);
        m_hadValue = true;
      }
    }
  }

  ~ScopedSettingsKey() {
    if (m_key != nullptr) {
      Remove();
      if (m_hadValue) {
        RegSetValueExA(m_key, kValue, 0, m_oldType, m_old.data(), static_cast<DWORD>(m_old.size()));
      }
      RegCloseKey(m_key);
    }
    for (int level = 2; level >= 0; --level) {
      if (m_made[level]) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kLevels[level]);
    }
  }

  ScopedSettingsKey(const ScopedSettingsKey&) = delete;
  ScopedSettingsKey& operator=(const ScopedSettingsKey&) = delete;

  bool ok() const { return m_key != nullptr; }
  bool Set(DWORD type, const void* data, DWORD size) {
    return RegSetValueExA(m_key, kValue, 0, type, static_cast<const BYTE*>(data), size) ==
           ERROR_SUCCESS;
  }
  bool SetDword(DWORD value) { return Set(REG_DWORD, &value, sizeof value); }
  void Remove() { RegDeleteValueA(m_key, kValue); }

 private:
  static constexpr const char* kLevels[3] = {"Software\\Orlenn", "Software\\Orlenn\\Common",
                                             "Software\\Orlenn\\Common\\Settings"};
  static constexpr const char* kValue = "MaxLogSize";

  HKEY m_key = nullptr;
  bool m_made[3] = {false, false, false};
  bool m_hadValue = false;
  DWORD m_oldType = 0;
  std::vector<BYTE> m_old;
};

// Runs this test program again, only the tests that match the filter
// (disabled ones included), with extra environment variables. Returns its
// exit code, or -1 when it could not be started or did not end in time.
inline int RunSelf(const std::string& filter,
                   const std::vector<std::pair<std::wstring, std::wstring>>& variables,
                   DWORD timeoutMs) {
  wchar_t program[MAX_PATH + 1] = {};
  if (GetModuleFileNameW(nullptr, program, MAX_PATH) == 0) return -1;
  std::wstring command = L"\"" + std::wstring(program) + L"\" --gtest_also_run_disabled_tests" +
                         L" --gtest_filter=" + Wide(filter);
  for (const auto& variable : variables) {
    SetEnvironmentVariableW(variable.first.c_str(), variable.second.c_str());
  }
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  ZeroMemory(&process, sizeof process);
  const BOOL started = CreateProcessW(program, &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &process);
  for (const auto& variable : variables) SetEnvironmentVariableW(variable.first.c_str(), nullptr);
  if (!started) return -1;
  CloseHandle(process.hThread);
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.hProcess, &code)) {
    TerminateProcess(process.hProcess, 1);
    code = static_cast<DWORD>(-1);
  }
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// The value of an environment variable, empty when unset.
inline std::wstring Environment(const wchar_t* name) {
  wchar_t value[1024] = {};
  const DWORD n = GetEnvironmentVariableW(name, value, 1024);
  return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

}  // namespace etabul::testing::win32
