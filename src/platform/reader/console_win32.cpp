// The console on Windows. The arguments come from the wide command line
// (the ANSI argv cannot hold every file name). Output to a console goes
// through WriteConsoleW, converted from UTF-8 a line at a time; output to a
// file or pipe is written as bytes, untranslated (no CR added).
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <streambuf>

#include "platform/reader/console.h"
#include "platform/win32/wide_text.h"

namespace etabul::platform {

namespace {

// Collects UTF-8 bytes and hands whole characters to the console.
class ConsoleBuffer : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : m_console(console) {}
  ~ConsoleBuffer() override { Flush(true); }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    m_text.push_back(traits_type::to_char_type(c));
    if (c == '\n' || m_text.size() >= 4096) Flush(false);
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    m_text.append(text, static_cast<size_t>(n));
    if (m_text.size() >= 4096) Flush(false);
    return n;
  }
  int sync() override { return Flush(true) ? 0 : -1; }

 private:
  // Writes what holds whole characters; a character cut at the end waits
  // for its last bytes unless everything must go.
  bool Flush(bool all) {
    size_t end = m_text.size();
    if (!all) {
      size_t back = 0;
      while (back < 3 && back < end &&
             (static_cast<unsigned char>(m_text[end - 1 - back]) & 0xC0) == 0x80) {
        ++back;
      }
      if (back < end && (static_cast<unsigned char>(m_text[end - 1 - back]) & 0x80) != 0) {
        end -= back + 1;  // a lead byte and its continuation so far
      }
    }
    if (end == 0) return true;
    std::wstring wide;
    if (!Utf8ToWide(m_text.substr(0, end), &wide)) {
      wide.assign(m_text.begin(), m_text.begin() + static_cast<std::ptrdiff_t>(end));
    }
    m_text.erase(0, end);
    const wchar_t* at = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      DWORD wrote = 0;
      const DWORD chunk = left > 8192 ? 8192 : static_cast<DWORD>(left);
      if (!WriteConsoleW(m_console, at, chunk, &wrote, nullptr) || wrote == 0) return false;
      at += wrote;
      left -= wrote;
    }
    return true;
  }

  HANDLE m_console;
  std::string m_text;
};

}  // namespace

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(WideToUtf8(wide[i], wcslen(wide[i])));
  LocalFree(wide);
  return arguments;
}

std::ostream& Utf8StandardOutput() {
  HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    static ConsoleBuffer buffer(handle);
    static std::ostream console(&buffer);
    return console;
  }
  _setmode(_fileno(stdout), _O_BINARY);
  return std::cout;
}

}  // namespace etabul::platform
