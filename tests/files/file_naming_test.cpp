/*
 * Fixes the paths that BuildFileName makes: the folder, the number, the code, the MD5 of the
 * identity text, a year and week for weekly files, and the extension. The tests start from the
 * example context, change one part and compare the result with a literal name or with the
 * unchanged context's path. The fake Env is set up first in each test, because the weekly name
 * depends on its clock.
 */
#include "files/file_naming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/files_fixture.h"

namespace etabul::testing {
namespace {

// The GUID comes first, then the version padded to widths 2, 2, 2 and 5, then the database id. The
// id's bytes 01 to 10 appear as two halves of eight, each written backwards.
const char kExampleIdentity[] =
    "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0_07.02.00.01234_0807060504030201100f0e0d0c0b0a09";
// MD5 of the example's identity text.
const char kExampleDigest[] = "967b96442db51ceca7a1ba80d44e5867";

std::string Name(const ETabulContext& context, int errors, int weekly,
                 const std::string& folder = "dir") {
  std::vector<char> path(4096);
  BuildFileName(context, folder.c_str(), errors, weekly, path.data(), path.size());
  return path.data();
}

// Leaves the separator to JoinPath, so the expected names need not spell one out.
std::string InFolder(const std::string& name) { return JoinPath("dir", name); }

TEST(FileNaming, WorkedExampleGivesItsIdentityTextAndName) {
  ScopedFakeEnv fake;
  ETabulContext context = ExampleContext();
  EXPECT_EQ(IdentityText(context), kExampleIdentity);
  EXPECT_EQ(Name(context, 0, 0), InFolder(std::string("4711_AB12_") + kExampleDigest + ".log"));
  EXPECT_EQ(Name(context, 1, 0), InFolder(std::string("4711_AB12_") + kExampleDigest + ".error"));
}

TEST(FileNaming, NumberAndCodeInTheName) {
  ScopedFakeEnv fake;
  // The cut at 13 counts raw characters, not escaped ones: the eight special characters below
  // become 24 and all stay. The percent sign is escaped too, so the codes "a/b" and "a%2Fb" give
  // different names.
  struct Case {
    int64_t number;
    std::string code;  // up to 16 raw bytes
    std::string prefix;
  } cases[] = {
      {4711, "AB12", "4711_AB12_"},
      {0, "AB12", "_AB12_"},
      {4711, "", "4711__"},
      {0, "", "__"},
      {-5, "X", "-5_X_"},
      {9999999999, "Z", "9999999999_Z_"},
      // Longer than 13 characters, or without a NUL in its 16 bytes: cut.
      {1, std::string("ABCDEFGHIJKLMNOP", 16), "1_ABCDEFGHIJKLM_"},
      // Bytes that could leave the folder or break a name are escaped.
      {1, "a/b", "1_a%2Fb_"},
      {1, "..", "1_.._"},
      {1, "../../x", "1_..%2F..%2Fx_"},
      {1, "..\\x", "1_..%5Cx_"},
      {1, "<>:\"|?*%", "1_%3C%3E%3A%22%7C%3F%2A%25_"},
      {1, "\x01\t\x7f", "1_%01%09%7F_"},
  };
  for (const Case& c : cases) {
    ETabulContext context = ExampleContext();
    context.nIdNumber = c.number;
    SetCode(&context, c.code);
    // The digest stays that of the example, since number and code are not part of the identity
    // text.
    EXPECT_EQ(Name(context, 0, 0), InFolder(c.prefix + kExampleDigest + ".log")) << c.prefix;
  }
}

TEST(FileNaming, WeeklyNameCarriesTheCurrentYearAndWeek) {
  ScopedFakeEnv fake;
  ETabulContext context = ExampleContext();
  // These are not ISO weeks: 31 December 2017 lies in ISO week 52 but counts here as 53, and 1
  // January starts again at 01.
  struct Case {
    ETabulDate now;
    const char* suffix;
  } cases[] = {
      {MakeDate(2017, 2, 12, 10), "_201707"},
      {MakeDate(2017, 12, 31, 23, 59, 59), "_201753"},
      {MakeDate(2018, 1, 1), "_201801"},
  };
  for (const Case& c : cases) {
    // The clock must be set before the name is built, as the week is read during that call.
    fake.env().SetLocalTime(c.now);
    EXPECT_EQ(Name(context, 0, 1),
              InFolder(std::string("4711_AB12_") + kExampleDigest + c.suffix + ".log"));
  }
}

TEST(FileNaming, VersionDigitsArePaddedButNeverCut) {
  ScopedFakeEnv fake;
  struct Case {
    uint32_t version[4];
    const char* text;
  } cases[] = {
      {{1, 2, 3, 4}, "_01.02.03.00004_"},
      {{100, 0, 0, 123456}, "_100.00.00.123456_"},
      {{4294967295u, 0, 0, 0}, "_4294967295.00.00.00000_"},
  };
  for (const Case& c : cases) {
    ETabulContext context = ExampleContext();
    for (int i = 0; i < 4; ++i) context.adwVersion[i] = c.version[i];
    std::string identity = IdentityText(context);
    // The GUID text takes 36 characters, so the version starts there. The widths are minimums: a
    // first part of 100 keeps its three digits.
    EXPECT_EQ(identity.substr(36, std::string(c.text).size()), c.text);
    EXPECT_EQ(identity.substr(0, 36), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  }
}

TEST(FileNaming, OnlyTheIdentityFieldsChangeThePath) {
  ScopedFakeEnv fake;
  ETabulContext base = ExampleContext();
  ETabulContext other = base;
  // None of the fields changed here may reach the name, or a host that alters one would start a
  // new file.
  std::strcpy(other.szDatabaseName, "another database");
  SetOrigin(&other, "another origin");
  other.dwInfo1 = 9;
  other.bInfo3 = true;
  other.dateInfo7 = MakeDate(2020, 1, 1);
  other.cbSize = 0;
  EXPECT_EQ(Name(other, 0, 0), Name(base, 0, 0));

  ETabulContext database = base;
  // One flipped bit in the last byte is enough to show that the id counts to its end.
  database.abDatabaseId[15] ^= 1;
  ETabulContext version = base;
  version.adwVersion[2] = 1;
  ETabulContext guid = base;
  reinterpret_cast<unsigned char*>(&guid)[offsetof(ETabulContext, guidApplication)] ^= 1;
  for (const ETabulContext* changed : {&database, &version, &guid}) {
    EXPECT_NE(Name(*changed, 0, 0), Name(base, 0, 0));
  }
}

TEST(FileNaming, APathThatDoesNotFitIsLeftEmpty) {
  ScopedFakeEnv fake;
  ETabulContext context = ExampleContext();
  std::string full = Name(context, 0, 0);
  // Room for the path and its zero, and not a byte more. The filling of 'x' keeps an untouched
  // buffer from passing for a result.
  std::vector<char> path(full.size() + 1, 'x');
  BuildFileName(context, "dir", 0, 0, path.data(), path.size());
  EXPECT_EQ(std::string(path.data()), full);
  // One byte short gives an empty path instead of a cut one, which would name a different file.
  BuildFileName(context, "dir", 0, 0, path.data(), path.size() - 1);
  EXPECT_EQ(path[0], '\0');

  // No folder: no name either, rather than a path relative to anywhere.
  EXPECT_EQ(Name(context, 0, 0, ""), "");
  BuildFileName(context, nullptr, 0, 0, path.data(), path.size());
  EXPECT_EQ(path[0], '\0');
}

}  // namespace
}  // namespace etabul::testing
