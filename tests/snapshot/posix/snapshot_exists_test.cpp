// The weekly check on POSIX: an entry of any kind under this week's name
// counts as this week's file, as FindFirstFileA finds the entry itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ETabul.h"
#include "snapshot/snapshot_fixture.h"

namespace etabul::testing {
namespace {

using SnapshotExists = SnapshotTest;

TEST_F(SnapshotExists, AnyEntryUnderThisWeeksNameCounts) {
  ETabulSnapshot* seed = m_session.AllocSnapshot(true);
  ASSERT_NE(seed, nullptr);
  seed->SetValue("seed", 1);
  seed->Flush();
  EXPECT_EQ(seed->Release(), 0u);
  const std::string path = WeeklyFile();
  ASSERT_FALSE(path.empty());

  struct Case {
    const char* name;
    // Returns 0 on success, as symlink, mkfifo and mkdir do; only the link case uses the second
    // path.
    int (*make)(const std::string& path, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"a dangling link",
       [](const std::string& p, const std::string& e) { return symlink(e.c_str(), p.c_str()); }},
      {"a FIFO", [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0600); }},
      {"a folder", [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frees the name first, since each maker fails with EEXIST on a taken one: the seed's file
    // goes in the first round, the link in the second, the FIFO in the third.
    std::remove(path.c_str());
    // Nothing here creates the ".gone" target, so a check that followed the link would find no
    // file.
    ASSERT_EQ(c.make(path, path + ".gone"), 0);
    EXPECT_EQ(m_session.AllocSnapshot(false), nullptr);
    ETabulSnapshot* forced = m_session.AllocSnapshot(true);
    ASSERT_NE(forced, nullptr);
    EXPECT_EQ(forced->Release(), 0u);
  }
  // On POSIX, remove also deletes the last case's folder, if empty. The unforced call then
  // succeeds, which ties the refusals above to the entry.
  std::remove(path.c_str());
  ETabulSnapshot* none = m_session.AllocSnapshot(false);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->Release(), 0u);
}

}  // namespace
}  // namespace etabul::testing
