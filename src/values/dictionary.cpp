// ETabulDictionnary: key=value pairs joined into one text, in the host's
// ANSI code page, separated by "|" and the section sign.
#include <cstdint>
#include <cstring>
#include <string>

#include "ETabul.h"
#include "platform/env.h"

namespace {

// The separator must reach the file as "|§" once the text is converted to
// UTF-8: "|" and the section sign as the process's code page spells it (0xA7
// in Windows-1252, C2 A7 in UTF-8, A1 EC in GBK). A code page without a
// section sign gets the bytes 7C A7.
std::string Separator() {
  const std::string sign = etabul::platform::Env::Current()->AnsiSectionSign();
  return "\x7C" + (sign.empty() ? std::string("\xA7") : sign);
}

size_t LengthOf(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

// Largest text length the 32-bit length member can hold.
const uint64_t kMaxLength = 0xFFFFFFFEu;

}  // namespace

ETabulDictionnary::ETabulDictionnary() : m_pszText(nullptr), m_nTextLength(0) {}

ETabulDictionnary::~ETabulDictionnary() { delete[] m_pszText; }

ETabulDictionnary& ETabulDictionnary::operator=(const ETabulDictionnary& other) {
  if (this == &other) return *this;
  // Copy first: if the allocation fails this dictionary keeps its text.
  char* copy = nullptr;
  uint32_t length = 0;
  if (other.m_pszText != nullptr) {
    length = other.m_nTextLength;
    copy = new char[static_cast<size_t>(length) + 1];
    std::memcpy(copy, other.m_pszText, length);
    copy[length] = '\0';
  }
  delete[] m_pszText;
  m_pszText = copy;
  m_nTextLength = length;
  return *this;
}

void ETabulDictionnary::SetValue(const char* key, const char* value) {
  const size_t k = LengthOf(key);
  const size_t v = LengthOf(value);
  const std::string separator = m_pszText != nullptr ? Separator() : std::string();
  const uint64_t total = static_cast<uint64_t>(m_nTextLength) + separator.size() + k + 1 + v;
  // A text the length member cannot count is refused; the old text stays.
  if (total > kMaxLength) return;

  const size_t length = static_cast<size_t>(total);
  char* text = new char[length + 1];
  char* p = text;
  if (m_pszText != nullptr) {
    std::memcpy(p, m_pszText, m_nTextLength);
    p += m_nTextLength;
    std::memcpy(p, separator.data(), separator.size());
    p += separator.size();
  }
  if (k > 0) std::memcpy(p, key, k);
  p += k;
  *p++ = '=';
  if (v > 0) std::memcpy(p, value, v);
  p += v;
  *p = '\0';

  delete[] m_pszText;
  m_pszText = text;
  m_nTextLength = static_cast<uint32_t>(length);
}

const char* ETabulDictionnary::Compute() const { return m_pszText; }
