// One buffer between the writers and their stream: lines are appended to it
// and it goes to the stream in large pieces, so that a record costs no
// allocation and no stream call of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace etabul::dump {

class OutputBuffer {
 public:
  explicit OutputBuffer(std::ostream& out);
  ~OutputBuffer();
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // The text being built; call Done() after each line or so.
  std::string& text() { return m_text; }
  OutputBuffer& operator<<(std::string_view s) {
    m_text.append(s.data(), s.size());
    return *this;
  }
  OutputBuffer& operator<<(char c) {
    m_text.push_back(c);
    return *this;
  }
  OutputBuffer& operator<<(uint64_t n);
  OutputBuffer& operator<<(int64_t n);
  OutputBuffer& operator<<(uint32_t n) { return *this << static_cast<uint64_t>(n); }
  OutputBuffer& operator<<(int32_t n) { return *this << static_cast<int64_t>(n); }
  OutputBuffer& operator<<(const char* s) { return *this << std::string_view(s); }
  OutputBuffer& operator<<(const std::string& s) { return *this << std::string_view(s); }

  // Passes the text on once it is large.
  void Done() {
    if (m_text.size() >= kFlushBytes) Flush();
  }
  // Passes the text on; false when the stream failed.
  bool Flush();

 private:
  static constexpr size_t kFlushBytes = 1 << 16;
  std::ostream& m_out;
  std::string m_text;
};

// Appends n in decimal.
void AppendNumber(std::string& out, uint64_t n);
void AppendNumber(std::string& out, int64_t n);
// Appends text, padded with spaces on the left (right-aligned) or right.
void AppendRight(std::string& out, std::string_view text, size_t width);
void AppendLeft(std::string& out, std::string_view text, size_t width);

}  // namespace etabul::dump
