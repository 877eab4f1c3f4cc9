// The options file on Windows is read as the C runtime reads a text
// stream: a CTRL+Z ends the text, CR LF is a line end.
#include <gtest/gtest.h>

#include <string>

#include "session/session_fixture.h"

namespace etabul::testing {
namespace {

class OptionsTextStreamTest : public SessionTest {};

TEST_F(OptionsTextStreamTest, ControlZEndsTheText) {
  struct Case {
    std::string content;
    bool enabled;
  };
  const Case cases[] = {
      // Nothing before the CTRL+Z: an empty file, logging on.
      {"\x1A<IsLoggingEnabled>false</IsLoggingEnabled>", true},
      // The text ends before the "<" after the value: nothing decided.
      {"<IsLoggingEnabled>false\x1A</IsLoggingEnabled>", true},
      {"<IsLoggingEnabled>false</IsLoggingEnabled>\x1A<IsLoggingEnabled>", false},
      {"<IsLoggingEnabled>\r\nno\r\n</IsLoggingEnabled>\r\n\x1A", false},
      {"<?xml version=\"1.0\"?>\r\n<IsLoggingEnabled>\r\n yes\r\n</IsLoggingEnabled>\r\n", true},
      {"<IsLoggingEnabled>\rno\r</IsLoggingEnabled>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteOptions(c.content);
    ETabul session;
    session.Start(ZeroContext());
    EXPECT_EQ(session.IsLoggingEnabledA(), c.enabled);
    session.Stop();
  }
}

}  // namespace
}  // namespace etabul::testing
