// Shared pieces of the DLL tests. They run as a Windows host does, against
// the real local application-data folder: every session uses an identity
// code of its own, and what it wrote there is removed at the end (with the
// folders, when the test made them).
#pragma once

#include <windows.h>
// windows.h first: the shell header builds on it.
#include <shlobj.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ETabul.h"

namespace etabul::dlltest {

inline std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

inline std::wstring LocalAppData() {
  wchar_t folder[MAX_PATH + 1] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) {
    return std::wstring();
  }
  return folder;
}

inline bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// An identity code no other run uses at the same time (at most 13 characters).
inline std::string UniqueCode(const char* prefix) {
  char code[16];
  std::snprintf(code, sizeof code, "%.4s%08lX", prefix, GetCurrentProcessId());
  return code;
}

inline ETabulContext Context(const std::string& code, int64_t number) {
  ETabulContext context;
  std::memset(&context, 0, sizeof context);
  context.cbSize = sizeof context;
  context.nIdNumber = number;
  std::strncpy(context.szIdCode, code.c_str(), 13);
  context.adwVersion[0] = 1;
  context.adwVersion[3] = 42;
  return context;
}

inline uint32_t Crc32(const unsigned char* data, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string ReadAll(const std::wstring& path) {
  std::string bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  CloseHandle(file);
  return bytes;
}

inline uint32_t U32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24);
}

// Empty when the file is a valid log file: version 5, every counted record
// byte present and nothing after them, and the CRC over bytes 9 on right.
inline std::string CheckLogFile(const std::string& bytes) {
  if (bytes.size() < 149) return "shorter than its header";
  if (bytes[0] != 5) return "not version 5";
  if (U32(bytes, 1) != bytes.size() - 149) return "record count is not the file's";
  const uint32_t crc =
      Crc32(reinterpret_cast<const unsigned char*>(bytes.data()) + 9, bytes.size() - 9);
  if (U32(bytes, 5) != crc) return "CRC does not match";
  return std::string();
}

// The log folders under the real local application-data folder, for one
// identity code: finds its files, and removes them at the end, with each
// folder that was not there before and is empty again.
class RealLogFolders {
 public:
  explicit RealLogFolders(const std::string& code) : m_code("_" + code + "_") {
    const std::wstring appData = LocalAppData();
    m_folders[0] = appData + L"\\Orlenn";
    m_folders[1] = m_folders[0] + L"\\Log";
    m_folders[2] = m_folders[1] + L"\\Weekly";
    for (int i = 0; i < 3; ++i) m_existed[i] = Exists(m_folders[i]);
  }
  ~RealLogFolders() {
    for (int i = 2; i >= 1; --i) {
      for (const std::wstring& name : Mine(m_folders[i])) {
        DeleteFileW((m_folders[i] + L"\\" + name).c_str());
      }
    }
    for (int i = 2; i >= 0; --i) {
      if (!m_existed[i]) RemoveDirectoryW(m_folders[i].c_str());
    }
  }
  RealLogFolders(const RealLogFolders&) = delete;
  RealLogFolders& operator=(const RealLogFolders&) = delete;

  // An options file there could switch logging off for the whole account.
  bool OptionsFilePresent() const {
    return Exists(m_folders[0] + L"\\WebClient\\LogServiceOptions.xml");
  }

  // The full path of this identity's file with the extension ("log" or
  // "error") in the log folder, or the weekly folder; empty when not one.
  std::wstring File(const wchar_t* extension, bool weekly = false) const {
    const std::wstring folder = m_folders[weekly ? 2 : 1];
    const std::wstring ending = std::wstring(L".") + extension;
    std::wstring found;
    int count = 0;
    for (const std::wstring& name : Mine(folder)) {
      if (name.size() > ending.size() &&
          name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
        found = folder + L"\\" + name;
        ++count;
      }
    }
    return count == 1 ? found : std::wstring();
  }

 private:
  std::vector<std::wstring> Mine(const std::wstring& folder) const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    const std::wstring code = Wide(m_code);
    do {
      const std::wstring name = entry.cFileName;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
          name.find(code) != std::wstring::npos) {
        names.push_back(name);
      }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return names;
  }

  std::string m_code;
  std::wstring m_folders[3];
  bool m_existed[3];
};

}  // namespace etabul::dlltest
