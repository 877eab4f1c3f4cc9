// The options file that can switch logging off for a user account.
#include <gtest/gtest.h>

#include <string>

#include "session/session_fixture.h"

namespace etabul::testing {
namespace {

class LoggingSwitchTest : public SessionTest {
 protected:
  // Whether a session constructed now logs once started.
  bool LogsWhenStarted() {
    ETabul session;
    EXPECT_FALSE(session.IsLoggingEnabledA());  // never before Start
    session.Start(ZeroContext());
    const bool enabled = session.IsLoggingEnabledA();
    session.Stop();
    return enabled;
  }
};

TEST_F(LoggingSwitchTest, NoOptionsFileKeepsLoggingOn) { EXPECT_TRUE(LogsWhenStarted()); }

TEST_F(LoggingSwitchTest, ValuesAndShapesOfTheElement) {
  struct Case {
    const char* content;
    bool enabled;
  };
  const Case cases[] = {
      {"<IsLoggingEnabled>false</IsLoggingEnabled>", false},
      {"<IsLoggingEnabled>true</IsLoggingEnabled>", true},
      {"<IsLoggingEnabled>TRUE</IsLoggingEnabled>", true},
      {"<IsLoggingEnabled>Yes</IsLoggingEnabled>", true},
      {"<IsLoggingEnabled>OUI</IsLoggingEnabled>", true},
      {"<IsLoggingEnabled>oK</IsLoggingEnabled>", true},
      {"<IsLoggingEnabled>1</IsLoggingEnabled>", true},
      {"<IsLoggingEnabled>0</IsLoggingEnabled>", false},
      {"<IsLoggingEnabled>truex</IsLoggingEnabled>", false},
      {"<?xml version=\"1.0\"?>\r\n<Options>\r\n  <IsLoggingEnabled \t\r\n>\r\n\t yes \t\r\n"
       "</IsLoggingEnabled>\r\n</Options>\r\n",
       true},
      {"<IsLoggingEnabled>tr ue</IsLoggingEnabled>", false},  // inner space stays
      {"<IsLoggingEnabled></IsLoggingEnabled>", false},
      {"<IsLoggingEnabled> \t\r\n </IsLoggingEnabled>", false},
      {"<IsLoggingEnabled\f>false</IsLoggingEnabled>", true},   // form feed is no white space
      {"<IsLoggingEnabled>\ffalse</IsLoggingEnabled>", false},  // nor here: value \ffalse
      // The name followed by anything but white space and ">": left on.
      {"<Options IsLoggingEnabled=\"false\"/>", true},
      {"<IsLoggingEnabled value=\"x\">false</IsLoggingEnabled>", true},
      {"<IsLoggingEnabledX>false</IsLoggingEnabledX>", true},
      // Only the first occurrence counts, whatever the later ones say.
      {"<IsLoggingEnabled>yes</IsLoggingEnabled><IsLoggingEnabled>no</IsLoggingEnabled>", true},
      {"<IsLoggingEnabled>no</IsLoggingEnabled><IsLoggingEnabled>yes</IsLoggingEnabled>", false},
      {"<a IsLoggingEnabled=\"no\"/><IsLoggingEnabled>no</IsLoggingEnabled>", true},
      // The name is case-sensitive.
      {"<isloggingenabled>false</isloggingenabled>", true},
      // No "<" after the value, or nothing after the name.
      {"<IsLoggingEnabled>false", true},
      {"<IsLoggingEnabled>", true},
      {"IsLoggingEnabled", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteOptions(c.content);
    EXPECT_EQ(LogsWhenStarted(), c.enabled);
  }
}

TEST_F(LoggingSwitchTest, TheTextEndsAtItsFirstZeroByte) {
  // Binary content: the text ends at the leading zero byte, so the element
  // after it is not seen and logging stays on.
  const char binary[] = "\x00\xFF\x01<\x00>IsLogging\x00<IsLoggingEnabled>false</IsLoggingEnabled>";
  WriteOptions(std::string(binary, sizeof binary - 1));
  EXPECT_TRUE(LogsWhenStarted());

  // A zero byte inside the value: no "<" follows within the text.
  const char zeroInValue[] = "<IsLoggingEnabled>false\x00x</IsLoggingEnabled>";
  WriteOptions(std::string(zeroInValue, sizeof zeroInValue - 1));
  EXPECT_TRUE(LogsWhenStarted());

  // Bytes of any value before the element are just text.
  WriteOptions("\xFF\xFE\x80<a>\x01<IsLoggingEnabled>false</IsLoggingEnabled>");
  EXPECT_FALSE(LogsWhenStarted());

  // A huge file is read only up to its first MiB: an element beyond that
  // is not seen, one within it counts.
  std::string huge(1024 * 1024, 'x');
  WriteOptions(huge + "<IsLoggingEnabled>false</IsLoggingEnabled>");
  EXPECT_TRUE(LogsWhenStarted());
  WriteOptions("<IsLoggingEnabled>false</IsLoggingEnabled>" + huge + huge);
  EXPECT_FALSE(LogsWhenStarted());
}

TEST_F(LoggingSwitchTest, FolderCases) {
  WriteOptions("<IsLoggingEnabled>false</IsLoggingEnabled>");
  // A trailing separator on the folder is removed before the names are added.
  env().SetFolder(fake().dir().path() + platform::kPathSeparator);
  EXPECT_FALSE(LogsWhenStarted());
  // An unknown folder names no file at all.
  env().SetFolder("");
  {
    ETabul session;
    EXPECT_FALSE(session.IsLoggingEnabledA());
    session.ForceDisableLogging();  // and the switch still works
  }
  ETabul unknown;
  env().SetFolder(fake().dir().path());
  unknown.Start(ZeroContext());
  EXPECT_TRUE(unknown.IsLoggingEnabledA());  // the folder was unknown at construction
  unknown.Stop();
}

TEST_F(LoggingSwitchTest, OptionsAreReadAtConstructionOnly) {
  ETabul session;  // no file yet: on
  WriteOptions("<IsLoggingEnabled>false</IsLoggingEnabled>");
  session.Start(ZeroContext());
  EXPECT_TRUE(session.IsLoggingEnabledA());
  session.Stop();
  EXPECT_FALSE(LogsWhenStarted());  // a new object reads the new file
}

TEST_F(LoggingSwitchTest, AFolderInPlaceOfTheFileKeepsLoggingOn) {
  std::filesystem::create_directories(JoinPath(
      JoinPath(JoinPath(fake().dir().path(), "Orlenn"), "WebClient"), "LogServiceOptions.xml"));
  EXPECT_TRUE(LogsWhenStarted());
}

}  // namespace
}  // namespace etabul::testing
