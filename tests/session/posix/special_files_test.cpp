// Files of another kind where the library expects a regular file: it never
// blocks on them and takes them for absent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "session/session_fixture.h"
#include "support/posix_process.h"

namespace etabul::testing {
namespace {

class SpecialFilesTest : public SessionTest {};

// A FIFO as the options file: Start neither blocks nor switches logging off.
TEST_F(SpecialFilesTest, OptionsFileThatIsAFifoCountsAsAbsent) {
  WriteOptions("");
  const std::string options = JoinPath(
      JoinPath(JoinPath(fake().dir().path(), "Orlenn"), "WebClient"), "LogServiceOptions.xml");
  std::filesystem::remove(options);
  ASSERT_EQ(mkfifo(options.c_str(), 0600), 0);

  const ETabulContext context = ZeroContext();
  TBL_HSESSION session = nullptr;
  EXPECT_TRUE(ReturnsWithoutBlocking(options, [&] { session = TBL_Init(&context); }))
      << "TBL_Init blocked on the options file";
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->IsLoggingEnabledA());
  TBL_Log(session, 5);
  EXPECT_EQ(TBL_Flush(session), 1);
  TBL_Exit(session);
  EXPECT_EQ(LogRecords(ReadFileBytes(StatsPath(context))).size(), 3u);
}

// Other kinds of entry under the options file's name: logging stays on.
TEST_F(SpecialFilesTest, OptionsFileThatIsNoRegularFileCountsAsAbsent) {
  WriteOptions("");
  const std::string options = JoinPath(
      JoinPath(JoinPath(fake().dir().path(), "Orlenn"), "WebClient"), "LogServiceOptions.xml");
  const std::string off = fake().dir().Join("off.xml");
  WriteFileBytes(off, expect::Bytes{'<', 'I', 's', 'L', 'o', 'g', 'g', 'i', 'n', 'g',
                                    'E', 'n', 'a', 'b', 'l', 'e', 'd', '>', '0', '<'});
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a folder", [&] { std::filesystem::create_directory(options); }},
      {"a character device", [&] { std::filesystem::create_symlink("/dev/null", options); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(options);
    c.make();
    ETabul session;
    session.Start(ZeroContext());
    EXPECT_TRUE(session.IsLoggingEnabledA());
    session.Stop();
  }
  // A link to a regular file is followed, as before.
  std::filesystem::remove_all(options);
  std::filesystem::create_symlink(off, options);
  ETabul session;
  session.Start(ZeroContext());
  EXPECT_FALSE(session.IsLoggingEnabledA());
}

}  // namespace
}  // namespace etabul::testing
