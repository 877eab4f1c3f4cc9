#include "platform/posix/text_conversion.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/env.h"

namespace etabul::platform {
namespace {

std::string Convert(const char* codeset, const std::string& bytes) {
  return ConvertToUtf8(codeset, bytes.data(), bytes.size());
}

TEST(TextConversionTest, Table) {
  struct Case {
    const char* codeset;
    std::string input;
    std::string utf8;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"CP1252", "\xE9", "\xC3\xA9"},
      {"CP1252", "\xA7", "\xC2\xA7"},
      {"CP1252", "\x80", "\xE2\x82\xAC"},
      {"CP1252", "caf\xE9 |\xA7", "caf\xC3\xA9 |\xC2\xA7"},
      {"CP1252", "\x81", fffd},  // a hole of the code page
      // Two double-byte characters (hiragana a, kanji "day"), nothing after.
      {"CP932", "\x82\xA0\x93\xFA", "\xE3\x81\x82\xE6\x97\xA5"},
      {"CP932", "A\x82\xA0", "A\xE3\x81\x82"},
      {"CP932", "\x82", fffd},  // a lead byte cut off at the end
      {"UTF-8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"UTF-8", "\xE9", fffd},
      {"UTF-8", "a\x80z", "a" + fffd + "z"},
      {"UTF-8", "\xC0\xAF", fffd + fffd},                        // overlong "/"
      {"UTF-8", "\xE0\x80\xAF", fffd + fffd + fffd},             // overlong, three bytes
      {"UTF-8", "\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"UTF-8", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"UTF-8", "\xF5\x80", fffd + fffd},
      {"UTF-8", "\xE2\x82", fffd},         // cut at the end: one maximal subpart
      {"UTF-8", "\xE2\x82z", fffd + "z"},  // cut before an ASCII byte
      {"UTF-8", "\xF0\x9F\x98", fffd},
      {"ANSI_X3.4-1968", "\xC3\xA9\xFF", "\xC3\xA9" + fffd},  // the C locale reads as UTF-8
      {"CP1252", "plain ASCII ~", "plain ASCII ~"},
      {"CP932", "back\\slash", "back\\slash"},
      {"NO-SUCH-CODESET", "x\xE9", "x" + fffd},
      {"CP1252", "", ""},
      {"UTF-8", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Convert(c.codeset, c.input), c.utf8)
        << c.codeset << " " << ::testing::PrintToString(c.input);
  }
}

TEST(TextConversionTest, EmbeddedZerosAndSwitchingCodesets) {
  const std::string withZero("a\0b", 3);
  EXPECT_EQ(Convert("CP1252", withZero), withZero);
  // The cached converter follows the codeset it is asked for.
  EXPECT_EQ(Convert("CP1252", "\xE9"), "\xC3\xA9");
  EXPECT_EQ(Convert("CP932", "\x82\xA0"), "\xE3\x81\x82");
  EXPECT_EQ(Convert("CP1252", "\x82\xA0"), "\xE2\x80\x9A\xC2\xA0");
  EXPECT_EQ(ConvertToUtf8("CP1252", nullptr, 5), "");
}

// Long texts take the iconv output buffer past its first size.
TEST(TextConversionTest, LongText) {
  const std::string input(10000, '\x80');
  std::string expected;
  for (int i = 0; i < 10000; ++i) expected += "\xE2\x82\xAC";
  EXPECT_EQ(Convert("CP1252", input), expected);
}

// The section sign as each codeset spells it; none where it has none.
TEST(TextConversionTest, SectionSignOfACodeset) {
  struct Case {
    const char* codeset;
    std::string sign;
  };
  const Case cases[] = {
      {"CP1252", "\xA7"},  {"ISO-8859-1", "\xA7"}, {"ISO-8859-5", "\xFD"},
      {"GBK", "\xA1\xEC"}, {"UTF-8", "\xC2\xA7"},  {"ANSI_X3.4-1968", "\xC2\xA7"},
      {"TIS-620", ""},     {"KOI8-R", ""},         {"no such codeset", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SectionSignIn(c.codeset), c.sign) << c.codeset;
    EXPECT_EQ(SectionSignIn(c.codeset), c.sign) << c.codeset << " (remembered)";
  }
}

// The process starts in the C locale, whose ASCII is read as UTF-8.
TEST(TextConversionTest, AnsiOfTheCLocaleIsUtf8) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  const std::string text = "caf\xC3\xA9 \xE9";
  EXPECT_EQ(Env::Default()->AnsiToUtf8(text.data(), text.size()), "caf\xC3\xA9 \xEF\xBF\xBD");
}

}  // namespace
}  // namespace etabul::platform
