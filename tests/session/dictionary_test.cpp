// ETabulDictionnary: the bytes of its text, the separator per code page,
// and assignment.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session/session_fixture.h"

namespace etabul::testing {
namespace {

std::string TextOf(const ETabulDictionnary& d) {
  return d.Compute() == nullptr ? std::string("<null>") : std::string(d.Compute());
}

// A single-byte code page in which 0xA7 is the section sign (as in
// Windows-1252, whose upper half agrees with Latin-1 for that byte).
class SingleByteCodePageEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  std::string AnsiToUtf8(const char* text, size_t length) override {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  std::string AnsiSectionSign() override { return "\xA7"; }
};

// A UTF-8 code page (Linux by default), reduced to ASCII and two-byte
// sequences: any other byte from 0x80 up, such as a lone 0xA7, is no
// character and becomes U+FFFD.
class Utf8CodePageEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  std::string AnsiToUtf8(const char* text, size_t length) override {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      const unsigned char next = i + 1 < length ? static_cast<unsigned char>(text[i + 1]) : 0;
      if (c < 0x80) {
        out += text[i];
      } else if (c >= 0xC2 && c <= 0xDF && (next & 0xC0) == 0x80) {
        out.append(text + i, 2);
        ++i;
      } else {
        out += "\xEF\xBF\xBD";
      }
    }
    return out;
  }
  std::string AnsiSectionSign() override { return "\xC2\xA7"; }
};

class DictionaryTest : public SessionTest {
 protected:
  DictionaryTest() : m_utf8(&env()), m_scope(&m_utf8) {}

 private:
  Utf8CodePageEnv m_utf8;
  platform::ScopedEnv m_scope;
};

TEST_F(DictionaryTest, TextBytes) {
  // Where the process's code page is UTF-8, the separator carries the
  // section sign in UTF-8.
  struct Case {
    std::vector<std::pair<const char*, const char*>> pairs;
    std::string text;
  };
  const Case cases[] = {
      {{{"a", "1"}}, "a=1"},
      {{{"a", "1"}, {"b", "2"}},
       "a=1\x7C\xC2\xA7"
       "b=2"},
      {{{nullptr, nullptr}}, "="},
      {{{"a", nullptr}}, "a="},
      {{{nullptr, "v"}}, "=v"},
      {{{"a", "1"}, {"a", "2"}},
       "a=1\x7C\xC2\xA7"
       "a=2"},
      {{{"a", "x=y"}}, "a=x=y"},
      {{{"", ""}, {"", ""}}, "=\x7C\xC2\xA7="},
  };
  for (const Case& c : cases) {
    ETabulDictionnary d;
    for (const auto& pair : c.pairs) d.SetValue(pair.first, pair.second);
    EXPECT_EQ(TextOf(d), c.text);
  }
  ETabulDictionnary empty;
  EXPECT_EQ(empty.Compute(), nullptr);
}

TEST_F(DictionaryTest, SingleByteCodePageKeepsTheTwoByteSeparator) {
  SingleByteCodePageEnv cp1252(&env());
  platform::ScopedEnv scope(&cp1252);
  ETabulDictionnary d;
  d.SetValue("a", "1");
  d.SetValue("b", "2");
  EXPECT_EQ(TextOf(d),
            "a=1\x7C\xA7"
            "b=2");
}

TEST_F(DictionaryTest, TheFileCarriesTheSectionSignInUtf8EitherWay) {
  // Both code pages, and the process's own, give "|§" in UTF-8 in the
  // record's text.
  const ETabulContext context = ZeroContext();
  SingleByteCodePageEnv cp1252(&env());
  Utf8CodePageEnv utf8(&env());
  platform::Env* const envs[] = {&cp1252, &utf8, &env()};
  for (platform::Env* codePage : envs) {
    TempDir folder;
    env().SetFolder(folder.path());
    platform::ScopedEnv scope(codePage);
    ETabul session;
    session.Start(context);
    ETabulDictionnary d;
    d.SetValue("k", "v");
    d.SetValue("n", "2");
    session.Log(3, d);
    session.Stop();
    const std::vector<expect::Bytes> records = LogRecords(ReadFileBytes(JoinPath(
        JoinPath(JoinPath(folder.path(), "Orlenn"), "Log"), expect::FileName(context, false))));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1],
              expect::Encode(expect::Log{kT0Offset, 0, 0, 0, 3, 0, 0, "k=v\x7C\xC2\xA7n=2"}));
  }
}

TEST_F(DictionaryTest, Assignment) {
  ETabulDictionnary d1;
  ETabulDictionnary d2;
  d1.SetValue("old", "text");
  d2.SetValue("a", "1");
  d1 = d2;
  EXPECT_EQ(TextOf(d1), "a=1");
  EXPECT_NE(d1.Compute(), d2.Compute());  // a copy of its own
  d2.SetValue("b", "2");
  EXPECT_EQ(TextOf(d1), "a=1");
  d1 = d1;
  EXPECT_EQ(TextOf(d1), "a=1");
  ETabulDictionnary empty;
  d1 = empty;
  EXPECT_EQ(d1.Compute(), nullptr);
  d1.SetValue("c", "3");  // usable again after being emptied
  EXPECT_EQ(TextOf(d1), "c=3");
}

TEST_F(DictionaryTest, AppendingItsOwnText) {
  ETabulDictionnary d;
  d.SetValue("a", "1");
  d.SetValue(d.Compute(), d.Compute());  // reads the old text before freeing it
  EXPECT_EQ(TextOf(d),
            "a=1\x7C\xC2\xA7"
            "a=1=a=1");
}

// The text's length member, read through the layout hosts rely on.
uint32_t LengthOf(const ETabulDictionnary& d) {
  struct Layout {
    char* text;
    uint32_t length;
  };
  static_assert(sizeof(Layout) == sizeof(ETabulDictionnary), "the dictionary's layout");
  Layout layout;
  std::memcpy(&layout, static_cast<const void*>(&d), sizeof layout);
  return layout.length;
}

// Appending does not copy the whole text each time: it moves only when it
// outgrows its room, a number of times that grows with the logarithm of its
// length. Same text and length as ever.
TEST_F(DictionaryTest, AppendingRarelyMovesTheText) {
  ETabulDictionnary d;
  std::string expected;
  const char* last = nullptr;
  int moves = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string key = "key" + std::to_string(i);
    const std::string value(static_cast<size_t>(i % 7), 'v');
    d.SetValue(key.c_str(), value.c_str());
    if (i > 0) expected += "\x7C\xC2\xA7";
    expected += key + "=" + value;
    if (d.Compute() != last) ++moves;
    last = d.Compute();
  }
  EXPECT_EQ(TextOf(d), expected);
  EXPECT_EQ(LengthOf(d), expected.size());
  EXPECT_LE(moves, 40);

  // A copy appends the same way, and its own text stays apart.
  ETabulDictionnary copy;
  copy = d;
  copy.SetValue("last", "1");
  EXPECT_EQ(TextOf(copy), expected + "\x7C\xC2\xA7last=1");
  EXPECT_EQ(LengthOf(copy), expected.size() + 9);
  EXPECT_EQ(TextOf(d), expected);
}

}  // namespace
}  // namespace etabul::testing
