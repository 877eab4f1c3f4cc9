// The dictionary separator in the code page of the process's locale: "|"
// and that code page's own section sign, so that the file carries "|§" in
// UTF-8; only a code page without a section sign gets the bytes 7C A7.
// The locales are made for the test (localedef into a folder of its own,
// found through LOCPATH), so the machine needs none installed.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "session/session_fixture.h"

namespace etabul::testing {
namespace {

// Makes the locales in a scratch folder and switches LC_CTYPE between them;
// the C locale and LOCPATH as they were come back at the end.
class TestLocales {
 public:
  TestLocales() {
    const char* old = std::getenv("LOCPATH");
    if (old != nullptr) m_oldLocPath = old;
    setenv("LOCPATH", m_dir.path().c_str(), 1);
  }
  ~TestLocales() {
    std::setlocale(LC_CTYPE, "C");
    if (m_oldLocPath) {
      setenv("LOCPATH", m_oldLocPath->c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
  }
  // Makes name (language_TERRITORY.charmap) from the system's sources.
  bool Make(const std::string& source, const std::string& charmap) {
    const std::string name = source + "." + charmap;
    const std::string command =
        "localedef -i " + source + " -f " + charmap + " '" + m_dir.Join(name) + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 && Use(name);
  }
  bool Use(const std::string& name) { return std::setlocale(LC_CTYPE, name.c_str()) != nullptr; }

 private:
  TempDir m_dir;
  std::optional<std::string> m_oldLocPath;
};

class CodePageSeparatorTest : public SessionTest {};

TEST_F(CodePageSeparatorTest, SeparatorIsTheSectionSignOfTheCodePage) {
  struct Case {
    const char* source;   // locale source, or null for a locale that needs none
    const char* charmap;  // or the locale's name
    std::string separator;
    std::string inFile;  // the separator in the file, in UTF-8
  };
  const Case cases[] = {
      {"ru_RU", "ISO-8859-5", "\x7C\xFD", "\x7C\xC2\xA7"},
      {"zh_CN", "GBK", "\x7C\xA1\xEC", "\x7C\xC2\xA7"},
      {"de_DE", "CP1252", "\x7C\xA7", "\x7C\xC2\xA7"},
      {"de_DE", "ISO-8859-1", "\x7C\xA7", "\x7C\xC2\xA7"},
      // Thai has no section sign: the two bytes stay, and read as Thai.
      {"th_TH", "TIS-620", "\x7C\xA7", "\x7C\xE0\xB8\x87"},
      {nullptr, "C.UTF-8", "\x7C\xC2\xA7", "\x7C\xC2\xA7"},
      {nullptr, "C", "\x7C\xC2\xA7", "\x7C\xC2\xA7"},
  };
  TestLocales locales;
  if (!locales.Make("ru_RU", "ISO-8859-5")) {
    GTEST_SKIP() << "localedef cannot make the test locales (Debian package locales)";
  }
  const ETabulContext context = ZeroContext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charmap);
    ASSERT_TRUE(c.source != nullptr ? locales.Make(c.source, c.charmap) : locales.Use(c.charmap));
    ETabulDictionnary d;
    d.SetValue("a", "1");
    d.SetValue("b", "2");
    ASSERT_NE(d.Compute(), nullptr);
    EXPECT_EQ(std::string(d.Compute()), "a=1" + c.separator + "b=2");

    TempDir folder;
    env().SetFolder(folder.path());
    ETabul session;
    session.Start(context);
    session.Log(3, d);
    session.Stop();
    const std::vector<expect::Bytes> records = LogRecords(ReadFileBytes(JoinPath(
        JoinPath(JoinPath(folder.path(), "Orlenn"), "Log"), expect::FileName(context, false))));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1],
              expect::Encode(expect::Log{kT0Offset, 0, 0, 0, 3, 0, 0, "a=1" + c.inFile + "b=2"}));
  }
}

}  // namespace
}  // namespace etabul::testing
