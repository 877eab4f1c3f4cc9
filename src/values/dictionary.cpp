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

// Bytes allocated for a text of the given length, its zero included. The
// room follows from the length alone (hosts allocate the dictionary
// themselves, so it has no member for it): the next power of two, at least
// 32. Appending then copies the whole text only when it outgrows its room,
// so building a dictionary takes time linear in its length.
size_t RoomFor(uint64_t length) {
  uint64_t room = 32;
  while (room < length + 1) room *= 2;
  return static_cast<size_t>(room);
}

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
    copy = new char[RoomFor(length)];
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
  if (total > kMaxLength || RoomFor(total) < total + 1) return;

  const size_t length = static_cast<size_t>(total);
  const bool fits = m_pszText != nullptr && RoomFor(total) == RoomFor(m_nTextLength);
  // The key or the value may be this dictionary's own text: a new array is
  // filled before the old one is freed, and in place the pair is written
  // behind the old text, which it does not overlap.
  char* text = fits ? m_pszText : new char[RoomFor(total)];
  char* p = text;
  if (m_pszText != nullptr) {
    if (!fits) std::memcpy(p, m_pszText, m_nTextLength);
    p += m_nTextLength;
    std::memcpy(p, separator.data(), separator.size());
    p += separator.size();
  }
  if (k > 0) std::memmove(p, key, k);
  p += k;
  *p++ = '=';
  if (v > 0) std::memmove(p, value, v);
  p += v;
  *p = '\0';

  if (!fits) {
    delete[] m_pszText;
    m_pszText = text;
  }
  m_nTextLength = static_cast<uint32_t>(length);
}

const char* ETabulDictionnary::Compute() const { return m_pszText; }
