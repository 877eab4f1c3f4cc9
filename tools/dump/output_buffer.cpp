/*
 * Collects output text in memory and hands it to a stream in blocks, with helpers that append
 * numbers and padded text to any string. The stream is held by reference, so it has to outlive the
 * buffer, whose destructor writes what is left.
 */
#include "output_buffer.h"

#include <charconv>

namespace etabul::dump {

OutputBuffer::OutputBuffer(std::ostream& out) : m_out(out) { m_text.reserve(kFlushBytes * 2); }

// The result is dropped here: a caller that must know of a failed write calls Flush itself first.
OutputBuffer::~OutputBuffer() { Flush(); }

OutputBuffer& OutputBuffer::operator<<(uint64_t n) {
  AppendNumber(m_text, n);
  return *this;
}

OutputBuffer& OutputBuffer::operator<<(int64_t n) {
  AppendNumber(m_text, n);
  return *this;
}

// The text is cleared even when the write failed, so it isn't tried again; an empty buffer still
// reports an earlier stream failure.
bool OutputBuffer::Flush() {
  if (!m_text.empty()) {
    m_out.write(m_text.data(), static_cast<std::streamsize>(m_text.size()));
    m_text.clear();
  }
  return static_cast<bool>(m_out);
}

void AppendNumber(std::string& out, uint64_t n) {
  // Enough for 20 digits, the longest uint64_t.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, static_cast<size_t>(result.ptr - digits));
}

void AppendNumber(std::string& out, int64_t n) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, static_cast<size_t>(result.ptr - digits));
}

// Width counts bytes, not characters; longer text is never cut.
void AppendRight(std::string& out, std::string_view text, size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out.append(text.data(), text.size());
}

void AppendLeft(std::string& out, std::string_view text, size_t width) {
  out.append(text.data(), text.size());
  if (text.size() < width) out.append(width - text.size(), ' ');
}

}  // namespace etabul::dump
