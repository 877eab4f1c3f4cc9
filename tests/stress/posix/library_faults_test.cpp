// Regression tests for library faults that the stress and fuzz runs found.
#include <gtest/gtest.h>

#include <string>

#include "platform/posix/text_conversion.h"

namespace etabul::platform {
namespace {

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

// Found by text_conversion_fuzz: iconv decoders that give code points past
// U+10FFFF made the conversion write the old 4- to 6-byte forms, which are
// not UTF-8. Every ill-formed byte of what iconv writes becomes U+FFFD.
TEST(LibraryFaultsTest, IconvOutputIsAlwaysWellFormedUtf8) {
  struct Case {
    const char* codeset;
    std::string text;
    std::string utf8;
  };
  const Case cases[] = {
      // U+110000, then U+00E9 (big-endian UCS-4)
      {"UCS-4", std::string("\x00\x11\x00\x00\x00\x00\x00\xE9", 8),
       kBad + kBad + kBad + kBad + "\xC3\xA9"},
      // 0x7FFFFFFF, then U+00E9 (little-endian UCS-4): a 6-byte form
      {"UCS-4LE", std::string("\xFF\xFF\xFF\x7F\xE9\x00\x00\x00", 8),
       kBad + kBad + kBad + kBad + kBad + kBad + "\xC3\xA9"},
      // iconv's own name for UTF-8 lets a 5-byte form through
      {"ISO-10646/UTF8/", "\xFB\xA5\xA5\xA5\xA5\xC3\xA9",
       kBad + kBad + kBad + kBad + kBad + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertToUtf8(c.codeset, c.text.data(), c.text.size()), c.utf8) << c.codeset;
  }
}

}  // namespace
}  // namespace etabul::platform
