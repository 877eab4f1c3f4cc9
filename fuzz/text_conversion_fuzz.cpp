// The POSIX text conversion: any bytes in any code page. The first byte
// picks a codeset from a list, or (255) takes the codeset's name from the
// input up to the first zero byte. Whatever comes in, what comes out is
// well-formed UTF-8; ASCII comes out as it went in, UTF-8 that is already
// well-formed too, and ISO-8859-1 byte for byte as its own code points.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "platform/posix/text_conversion.h"

namespace {

const char* const kCodesets[] = {
    "UTF-8",       "utf8",        "ANSI_X3.4-1968", "",           "ASCII",
    "CP1252",      "ISO-8859-1",  "ISO-8859-15",    "CP1250",     "CP1251",
    "KOI8-R",      "CP437",       "CP850",          "SHIFT_JIS",  "EUC-JP",
    "GB18030",     "GBK",         "BIG5",           "BIG5-HKSCS", "EUC-KR",
    "ISO-2022-JP", "ISO-2022-KR", "UTF-7",          "UTF-16",     "UTF-16LE",
    "UCS-2",       "UTF-32",      "TIS-620",        "VISCII",     "EBCDIC-US",
    "ARMSCII-8",   "CP932",       "CP949",          "CP1258",     "no-such-codeset"};
const size_t kCodesetCount = sizeof kCodesets / sizeof kCodesets[0];

bool IsAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string Latin1ToUtf8(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using etabul::fuzz::Check;
  if (size == 0) return 0;
  std::string codeset;
  std::string text;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const size_t restSize = size - 1;
  if (data[0] == 255) {
    const void* zero = std::memchr(rest, 0, restSize);
    const size_t nameLength = zero ? static_cast<const char*>(zero) - rest : restSize;
    codeset.assign(rest, nameLength);
    if (nameLength < restSize) text.assign(rest + nameLength + 1, restSize - nameLength - 1);
  } else {
    codeset = kCodesets[data[0] % kCodesetCount];
    text.assign(rest, restSize);
  }

  const std::string out =
      etabul::platform::ConvertToUtf8(codeset.c_str(), text.data(), text.size());
  Check(etabul::fuzz::IsUtf8(out), "the output is well-formed UTF-8");
  if (IsAscii(text)) Check(out == text, "ASCII comes out unchanged");
  if (codeset == "UTF-8" && etabul::fuzz::IsUtf8(text)) {
    Check(out == text, "well-formed UTF-8 comes out unchanged");
  }
  if (codeset == "ISO-8859-1") Check(out == Latin1ToUtf8(text), "ISO-8859-1 byte for byte");
  return 0;
}
