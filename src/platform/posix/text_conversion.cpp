#include "platform/posix/text_conversion.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>

#include <cstring>

#include "platform/sync.h"

namespace etabul::platform {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr size_t kReplacementLength = 3;

bool IsAscii(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// Compares codeset names the way iconv does: case and punctuation ignored.
bool SameName(const char* a, const char* b) {
  auto next = [](const char*& p) -> int {
    while (*p == '-' || *p == '_' || *p == '.' || *p == ' ') ++p;
    return *p != '\0' ? (*p >= 'a' && *p <= 'z' ? *p++ - 'a' + 'A' : *p++) : 0;
  };
  for (;;) {
    const int x = next(a);
    const int y = next(b);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// UTF-8 itself, and the ASCII of the C/POSIX locale, which we read as UTF-8.
bool IsUtf8Codeset(const char* codeset) {
  static const char* const kNames[] = {"UTF-8", "ANSI_X3.4-1968", "ASCII", "US-ASCII", ""};
  for (const char* name : kNames) {
    if (SameName(codeset, name)) return true;
  }
  return false;
}

// IsUtf8Codeset for the codeset this thread asked about last, remembered:
// every converted text asks, and the codeset rarely changes.
bool IsUtf8CodesetRemembered(const char* codeset) {
  thread_local char last[64];
  thread_local bool known = false;
  thread_local bool lastIsUtf8 = false;
  const size_t size = std::strlen(codeset) + 1;
  if (known && size <= sizeof last && std::memcmp(last, codeset, size) == 0) return lastIsUtf8;
  const bool isUtf8 = IsUtf8Codeset(codeset);
  known = size <= sizeof last;
  if (known) {
    std::memcpy(last, codeset, size);
    lastIsUtf8 = isUtf8;
  }
  return isUtf8;
}

// Copies well-formed UTF-8 and replaces each maximal subpart of an
// ill-formed sequence by one U+FFFD: overlong forms, surrogates, code points
// past U+10FFFF and cut sequences are all rejected at the first byte that
// cannot continue them.
std::string ValidateUtf8(const unsigned char* text, size_t length) {
  std::string out;
  out.reserve(length + 8);
  size_t i = 0;
  while (i < length) {
    const unsigned char lead = text[i];
    if (lead < 0x80) {
      // A run of ASCII goes over in one piece.
      size_t end = i + 1;
      while (end < length && text[end] < 0x80) ++end;
      out.append(reinterpret_cast<const char*>(text + i), end - i);
      i = end;
      continue;
    }
    size_t need = 0;                        // continuation bytes
    unsigned char low = 0x80, high = 0xBF;  // range of the first of them
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead == 0xE0) {
      need = 2, low = 0xA0;
    } else if (lead == 0xED) {
      need = 2, high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      need = 2;
    } else if (lead == 0xF0) {
      need = 3, low = 0x90;
    } else if (lead == 0xF4) {
      need = 3, high = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      need = 3;
    } else {
      out += kReplacement;  // 80..C1, F5..FF never start a character
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= length) break;
      const unsigned char c = text[i + k];
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) break;
    }
    if (k > need) {
      out.append(reinterpret_cast<const char*>(text + i), need + 1);
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

// One iconv descriptor, opened for the last codeset asked for and kept:
// opening one is costly and a process's codeset rarely changes. iconv_t
// holds conversion state, so conversions take turns.
class Converter {
 public:
  std::string Convert(const char* codeset, const char* text, size_t length) {
    LockGuard lock(m_lock);
    if (!m_open || m_codeset != codeset) Reopen(codeset);
    if (m_descriptor == reinterpret_cast<iconv_t>(-1)) return ReplaceNonAscii(text, length);

    iconv(m_descriptor, nullptr, nullptr, nullptr, nullptr);  // initial shift state
    std::string out;
    out.resize(length * 3 + 16);
    char* input = const_cast<char*>(text);
    size_t inputLeft = length;
    size_t used = 0;
    bool flushing = false;  // all input taken: end the output's shift state
    for (;;) {
      char* output = &out[used];
      size_t outputLeft = out.size() - used;
      const size_t result = flushing
                                ? iconv(m_descriptor, nullptr, nullptr, &output, &outputLeft)
                                : iconv(m_descriptor, &input, &inputLeft, &output, &outputLeft);
      used = out.size() - outputLeft;
      if (result != static_cast<size_t>(-1)) {
        if (flushing) break;
        flushing = true;
      } else if (errno == E2BIG) {
        out.resize(out.size() * 2);
      } else if (!flushing && (errno == EILSEQ || errno == EINVAL) && inputLeft > 0) {
        // An invalid or cut sequence: one U+FFFD for its first byte, then on.
        if (out.size() - used < kReplacementLength) out.resize(out.size() * 2);
        std::memcpy(&out[used], kReplacement, kReplacementLength);
        used += kReplacementLength;
        ++input;
        --inputLeft;
        iconv(m_descriptor, nullptr, nullptr, nullptr, nullptr);
      } else {
        break;
      }
    }
    out.resize(used);
    return out;
  }

 private:
  void Reopen(const char* codeset) {
    if (m_open && m_descriptor != reinterpret_cast<iconv_t>(-1)) iconv_close(m_descriptor);
    m_codeset = codeset;
    m_descriptor = iconv_open("UTF-8", codeset);  // a failure is kept too
    m_open = true;
  }

  // A codeset that iconv does not know: only its ASCII is certain.
  static std::string ReplaceNonAscii(const char* text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
      if (static_cast<unsigned char>(text[i]) < 0x80) {
        out.push_back(text[i]);
      } else {
        out += kReplacement;
      }
    }
    return out;
  }

  RecursiveLock m_lock{ForkRank::kTextConversion};
  bool m_open = false;
  std::string m_codeset;
  iconv_t m_descriptor = reinterpret_cast<iconv_t>(-1);
};

// Lives as long as the process: background threads may convert during exit.
Converter& TheConverter() {
  static Converter* converter = new Converter;
  return *converter;
}
// Made at load: a fork must never find it half made (platform/sync.h).
[[maybe_unused]] const bool g_bConverterMade = (TheConverter(), true);

// The section sign in a codeset other than UTF-8, found by iconv without
// any substitute: a codeset that lacks it gives nothing. The result must
// read back as the sign, so no approximation passes.
std::string FindSectionSign(const char* codeset) {
  const iconv_t descriptor = iconv_open(codeset, "UTF-8");
  if (descriptor == reinterpret_cast<iconv_t>(-1)) return std::string();
  char sign[] = "\xC2\xA7";
  char out[16];
  char* input = sign;
  size_t inputLeft = 2;
  char* output = out;
  size_t outputLeft = sizeof out;
  const bool converted =
      iconv(descriptor, &input, &inputLeft, &output, &outputLeft) != static_cast<size_t>(-1) &&
      iconv(descriptor, nullptr, nullptr, &output, &outputLeft) != static_cast<size_t>(-1) &&
      inputLeft == 0;
  iconv_close(descriptor);
  if (!converted) return std::string();
  std::string bytes(out, static_cast<size_t>(output - out));
  if (ConvertToUtf8(codeset, bytes.data(), bytes.size()) != "\xC2\xA7") return std::string();
  return bytes;
}

}  // namespace

std::string SectionSignIn(const char* codeset) {
  if (codeset == nullptr || IsUtf8CodesetRemembered(codeset)) return "\xC2\xA7";
  // Each thread remembers the answer for the codeset it asked about last: a
  // dictionary asks for every pair it joins.
  thread_local char last[64];
  thread_local bool known = false;
  thread_local std::string sign;
  const size_t size = std::strlen(codeset) + 1;
  if (known && size <= sizeof last && std::memcmp(last, codeset, size) == 0) return sign;
  std::string found = FindSectionSign(codeset);
  known = size <= sizeof last;
  if (known) {
    std::memcpy(last, codeset, size);
    sign = found;
  }
  return found;
}

const char* CurrentCodeset() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr ? codeset : "";
}

std::string ConvertToUtf8(const char* codeset, const char* text, size_t length) {
  if (text == nullptr || length == 0) return std::string();
  if (IsAscii(text, length)) return std::string(text, length);
  if (codeset == nullptr || IsUtf8CodesetRemembered(codeset)) {
    return ValidateUtf8(reinterpret_cast<const unsigned char*>(text), length);
  }
  // iconv's UTF-8 is not always well-formed: some of its decoders (UCS-4,
  // its own names for UTF-8) pass on code points past U+10FFFF, which it
  // writes in the long forms UTF-8 no longer has. Its output is checked like
  // any UTF-8 text.
  const std::string converted = TheConverter().Convert(codeset, text, length);
  return ValidateUtf8(reinterpret_cast<const unsigned char*>(converted.data()), converted.size());
}

}  // namespace etabul::platform
