// The files table's row, shared by the loaders: a value per column for a
// good, an empty, a damaged and a foreign file, texts where the column is a
// text, all of them valid UTF-8.
#include "file_columns.h"

#include <gtest/gtest.h>

#include "dump_fixture.h"
#include "dump_format.h"
#include "support/file_bytes.h"
#include "support/file_names.h"

namespace etabul::testing {
namespace {

TEST(FileColumnsTest, EveryFileHasOneValueOfItsTypePerColumn) {
  ScopedFakeEnv env;
  env.env().SetLocalTime(MakeDate(2016, 3, 14, 12, 34, 56));
  {
    ETabul session;
    ASSERT_TRUE(session.Start(DumpContext()));
    session.Log(7, "abc");
    ASSERT_TRUE(session.Stop());
  }
  const std::string good = OnlyFile(env.LogFolder(), ".log");
  Bytes bytes = ReadFileBytes(good);
  Bytes damaged = bytes;
  damaged[160] ^= 0x10;
  WriteFileBytes(env.dir().Join("damaged.log"), damaged);
  WriteFileBytes(env.dir().Join("empty.log"), Bytes());
  // A foreign file, its name not UTF-8 where names can be such bytes (the
  // test writes names in the ANSI code page on Windows: ASCII there).
  const std::string foreign =
      env.dir().Join(etabul::test::kFileNamesAreBytes ? "caf\xe9.log" : "cafe.log");
  WriteFileBytes(foreign, Bytes{9, 1, 2});
  const std::vector<dump::FileColumn>& columns = dump::FileColumns();
  for (const std::string& path :
       {good, env.dir().Join("damaged.log"), env.dir().Join("empty.log"), foreign}) {
    SCOPED_TRACE(path);
    dump::LogFile file;
    std::string error;
    ASSERT_TRUE(dump::ReadLogFile(path, &file, &error)) << error;
    const std::vector<dump::ColumnValue> row = dump::FileRow(file);
    ASSERT_EQ(row.size(), columns.size());
    for (size_t i = 0; i < row.size(); ++i) {
      const bool text =
          columns[i].type == dump::ColumnType::kText || columns[i].type == dump::ColumnType::kDate;
      if (row[i].null) continue;
      if (text) {
        EXPECT_TRUE(dump::IsValidUtf8(row[i].text)) << columns[i].name;
      } else {
        EXPECT_TRUE(row[i].text.empty()) << columns[i].name;
      }
    }
    EXPECT_FALSE(row[0].null);  // path
    EXPECT_EQ(std::string(columns[2].name), "verified");
    EXPECT_EQ(row[2].number, file.Verified() ? 1 : 0);
    EXPECT_EQ(std::string(columns.back().name), "loaded_crc");
    EXPECT_EQ(row.back().null, !file.Verified() || !file.KnownFormat());
  }
}

}  // namespace
}  // namespace etabul::testing
