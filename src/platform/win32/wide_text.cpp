/*
 * Each conversion runs in two passes over the same input: a call without a buffer measures the
 * result, then a second call fills a string of exactly that size and must report the same count.
 * Utf8ToWide returns false on failure, while WideToUtf8 returns an empty string for failure and
 * empty input alike.
 */
#include "platform/win32/wide_text.h"

#include <windows.h>

#include <climits>
#include <cstring>

namespace etabul::platform {

bool Utf8ToWide(const std::string& text, std::wstring* wide) {
  if (text.size() > static_cast<size_t>(INT_MAX) ||
      std::memchr(text.data(), 0, text.size()) != nullptr) {
    return false;
  }
  wide->clear();
  // MultiByteToWideChar rejects a length of zero, so empty text succeeds here.
  if (text.empty()) return true;
  const int length = static_cast<int>(text.size());
  const int units =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (units <= 0) return false;
  wide->resize(static_cast<size_t>(units));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, &(*wide)[0],
                             units) == units;
}

std::string WideToUtf8(const wchar_t* text, size_t length) {
  // One UTF-16 unit needs at most three UTF-8 bytes, so this bound keeps the byte count within an
  // int.
  if (text == nullptr || length == 0 || length > static_cast<size_t>(INT_MAX) / 3) {
    return std::string();
  }
  const int units = static_cast<int>(length);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string utf8(static_cast<size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text, units, &utf8[0], bytes, nullptr, nullptr) != bytes) {
    return std::string();
  }
  return utf8;
}

}  // namespace etabul::platform
