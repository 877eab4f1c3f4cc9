// The flat TBL_ functions: a scripted host whose files are checked byte by
// byte, context adaptation by the size field, and null handles.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "session/session_fixture.h"

namespace etabul::testing {
namespace {

using expect::Bytes;
using expect::Encode;

class FlatFunctionsTest : public SessionTest {};

TEST_F(FlatFunctionsTest, ScriptedHostWritesExactlyTheExpectedFiles) {
  const ETabulContext context = FullContext();
  const uint16_t key = expect::Key(context);
  ASSERT_EQ(key, 29311);  // the MD5 of "abc" ends with 7f 72

  TBL_HSESSION session = TBL_Init(&context);
  ASSERT_NE(session, nullptr);

  TBL_Log(session, 7);
  env().SetLocalTime(MakeDate(2016, 3, 14, 12, 35, 0));
  const uint32_t t1 = expect::Offset(2016, 3, 14, 12, 35, 0);
  TBL_LogArgs(session, 8, "hello");
  TBL_HDICTIONNARY values = TBL_AllocDictionnary();
  TBL_SetValue(values, "a", "1");
  TBL_SetValue(values, "b", "2");
  TBL_LogDictionnary(session, 9, values);
  const ETabulDate date = MakeDate(2017, 12, 31, 23, 59, 59);
  const uint32_t d = expect::Offset(2017, 12, 31, 23, 59, 59);
  TBL_LogDurationsArgs(session, &date, 10, 20, 30, 10, "durations");
  TBL_LogDurationsDictionnary(session, &date, 1, -2, 3, 11, values);
  TBL_LogDateArgs(session, &date, -3, 12, "three hours");
  TBL_LogDateDictionnary(session, &date, 7199, 13, values);
  TBL_IncCounterArgs(session, 14, nullptr);
  TBL_IncCounterArgs(session, 14, nullptr);
  TBL_IncCounterDictionnary(session, 14, values);
  TBL_IncCounterValueArgs(session, 15, 2, "t1");
  TBL_IncCounterValueArgs(session, 15, 3, "t2");
  TBL_IncCounterValueDictionnary(session, 16, 4294967295u, values);
  TBL_IncCounterValueArgs(session, 16, 2, nullptr);  // wraps to 1
  TBL_Assert(session, 5, 1, "true: nothing");
  TBL_AssertFile(session, 1, 2, "a", "b", "c", 0, nullptr);
  EXPECT_TRUE(ListFiles(fake().LogFolder()).empty());

  // A failed assertion writes both slots at once.
  env().SetLocalTime(MakeDate(2016, 3, 14, 12, 36, 0));
  const uint32_t t2 = expect::Offset(2016, 3, 14, 12, 36, 0);
  const unsigned char data[] = {0x00, 0xFF, 0x10, 0x20};
  TBL_AssertFile(session, 0, 0x12345, "first", "second", "third", sizeof data, data);
  TBL_Assert(session, 0, -2, "short");

  TBL_Log(session, 17);
  TBL_FreeDictionnary(values);
  env().AdvanceTicks(90999);
  TBL_Exit(session);

  const std::string ab =
      "a=1\x7C\xC2\xA7"
      "b=2";
  const std::vector<Bytes> stats = {
      Encode(expect::Log{kT0Offset, 0, 0, 0, -1, 0, key, ""}),
      Encode(expect::Log{kT0Offset, 0, 0, 0, 7, 0, key, ""}),
      Encode(expect::Log{t1, 0, 0, 0, 8, 0, key, "hello"}),
      Encode(expect::Log{t1, 0, 0, 0, 9, 0, key, ab}),
      Encode(expect::Log{d, 10, 20, 30, 10, 0, key, "durations"}),
      Encode(expect::Log{d, 1, 0xFFFE, 3, 11, 0, key, ab}),
      Encode(expect::Log{d, 0xFFFD, 0, 0, 12, 0, key, "three hours"}),
      Encode(expect::Log{d, 7199, 0, 0, 13, 0, key, ab}),
      Encode(expect::Log{t1, 0, 0, 0, 14, 3, key, ab}),
      Encode(expect::Log{t1, 0, 0, 0, 15, 5, key, "t2"}),
      Encode(expect::Log{t1, 0, 0, 0, 16, 1, key, ""}),
      // Second batch, at the end of the session.
      Encode(expect::Log{t2, 0, 0, 0, 17, 0, key, ""}),
      Encode(expect::Log{kT0Offset, 90, 0, 0, -16, 0, key, ""}),
  };
  const std::vector<Bytes> errors = {
      Encode(expect::Error{t2, 0x12345, "first", "second", "third", {0x00, 0xFF, 0x10, 0x20}}),
      Encode(expect::Error{t2, -2, "short", "", "", {}}),
  };
  EXPECT_EQ(ListFiles(fake().LogFolder()),
            (std::vector<std::string>{expect::FileName(context, true),
                                      expect::FileName(context, false)}));
  EXPECT_EQ(ReadFileBytes(StatsPath(context)),
            expect::File(expect::HeaderIdentity(context, false, FullContextDate7()), stats));
  EXPECT_EQ(ReadFileBytes(ErrorsPath(context)),
            expect::File(expect::HeaderIdentity(context, true, FullContextDate7()), errors));
  EXPECT_TRUE(ListFiles(fake().WeeklyFolder()).empty());
  // The name rule itself, spelled out once for this identity.
  EXPECT_EQ(expect::FileName(context, false).substr(0, 10), "4711_AB12_");
}

// What a session's files show of the context it was given: the name and
// the header, from the record as adapted by the size field.
class ContextAdaptationTest : public FlatFunctionsTest {
 protected:
  void ExpectSessionContext(const ETabulContext* given, const ETabulContext& adapted,
                            uint32_t date7) {
    TempDir folder;
    env().SetFolder(folder.path());
    TBL_HSESSION session = TBL_Init(given);
    ASSERT_NE(session, nullptr);
    TBL_Exit(session);
    const std::string path = JoinPath(JoinPath(JoinPath(folder.path(), "Orlenn"), "Log"),
                                      expect::FileName(adapted, false));
    const uint16_t key = expect::Key(adapted);
    EXPECT_EQ(ReadFileBytes(path),
              expect::File(expect::HeaderIdentity(adapted, false, date7),
                           {Encode(expect::Log{kT0Offset, 0, 0, 0, -1, 0, key, ""}),
                            Encode(expect::Log{kT0Offset, 0, 0, 0, -16, 0, key, ""})}));
  }
};

TEST_F(ContextAdaptationTest, SizeFieldDecidesWhatIsRead) {
  const ETabulContext full = FullContext();

  // 100 bytes: the caller's first 100, zeros after them (origin, database).
  {
    ETabulContext given = full;
    given.cbSize = 100;
    ETabulContext adapted = full;
    std::memset(reinterpret_cast<unsigned char*>(&adapted) + 100, 0, sizeof adapted - 100);
    ASSERT_EQ(expect::Key(adapted), 0);
    ExpectSessionContext(&given, adapted, FullContextDate7());
  }
  // The full size and a larger one read exactly 446 bytes. The record sits
  // in a block of exactly 446 bytes, so a read beyond it shows under ASan.
  for (uint32_t size : {446u, 447u, 5000u, 0xFFFFFFFFu}) {
    std::unique_ptr<unsigned char[]> block(new unsigned char[sizeof(ETabulContext)]);
    std::memcpy(block.get(), &full, sizeof full);
    std::memcpy(block.get(), &size, 4);
    ExpectSessionContext(reinterpret_cast<const ETabulContext*>(block.get()), full,
                         FullContextDate7());
  }
  // Size 0 (in a block that holds only the size field) and a null record:
  // nothing beyond the size field is read, every field is zero.
  {
    std::unique_ptr<unsigned char[]> block(new unsigned char[4]());
    ExpectSessionContext(reinterpret_cast<const ETabulContext*>(block.get()), ZeroContext(), 0);
    ExpectSessionContext(nullptr, ZeroContext(), 0);
  }
}

TEST_F(ContextAdaptationTest, ResetAdaptsTooAndMovesLaterWrites) {
  const ETabulContext first = FullContext();
  TBL_HSESSION session = TBL_Init(&first);
  TBL_Log(session, 1);
  ETabulContext second = FullContext();
  second.cbSize = 100;  // database id and origin are dropped
  EXPECT_EQ(TBL_Reset(session, &second), 1);
  EXPECT_EQ(LogRecords(ReadFileBytes(StatsPath(first))).size(), 2u);
  TBL_Log(session, 2);
  EXPECT_EQ(TBL_Reset(session, nullptr), 1);  // a null record counts as size 0
  TBL_Log(session, 3);
  unsigned char id[16] = {0xAA};
  EXPECT_EQ(TBL_ResetDB(session, "db", id), 1);
  EXPECT_EQ(TBL_ResetDB(session, nullptr, nullptr), 1);
  TBL_Exit(session);

  ETabulContext adapted = FullContext();
  std::memset(reinterpret_cast<unsigned char*>(&adapted) + 100, 0, sizeof adapted - 100);
  EXPECT_EQ(LogRecords(ReadFileBytes(StatsPath(adapted))).size(), 1u);
  // Null record, then a database id of AA, then back to zeros: the same
  // zero identity file gets record 3 and the end record.
  EXPECT_EQ(LogRecords(ReadFileBytes(StatsPath(ZeroContext()))).size(), 2u);
}

TEST_F(FlatFunctionsTest, NullHandlesDoNothing) {
  const ETabulContext context = ZeroContext();
  TBL_Exit(nullptr);
  EXPECT_EQ(TBL_Flush(nullptr), 0);
  EXPECT_EQ(TBL_Reset(nullptr, &context), 0);
  EXPECT_EQ(TBL_ResetDB(nullptr, "db", nullptr), 0);
  const ETabulDate date = MakeDate(2017, 1, 1);
  TBL_Log(nullptr, 1);
  TBL_LogArgs(nullptr, 1, "x");
  TBL_LogDictionnary(nullptr, 1, nullptr);
  TBL_LogDateArgs(nullptr, &date, 0, 1, "x");
  TBL_LogDateDictionnary(nullptr, &date, 0, 1, nullptr);
  TBL_LogDurationsArgs(nullptr, &date, 0, 0, 0, 1, "x");
  TBL_LogDurationsDictionnary(nullptr, &date, 0, 0, 0, 1, nullptr);
  TBL_IncCounterArgs(nullptr, 1, "x");
  TBL_IncCounterDictionnary(nullptr, 1, nullptr);
  TBL_IncCounterValueArgs(nullptr, 1, 2, "x");
  TBL_IncCounterValueDictionnary(nullptr, 1, 2, nullptr);
  TBL_Assert(nullptr, 0, 1, "x");
  TBL_AssertFile(nullptr, 0, 1, "a", "b", "c", 0, nullptr);
  TBL_SetValue(nullptr, "k", "v");
  TBL_FreeDictionnary(nullptr);
  EXPECT_FALSE(PathExists(fake().LogFolder()));

  // A null date is the no-date value, and a null data block with a size is
  // an empty block.
  TBL_HSESSION session = TBL_Init(&context);
  TBL_LogDateArgs(session, nullptr, 5, 2, "undated");
  TBL_AssertFile(session, 0, 4, nullptr, nullptr, nullptr, 100, nullptr);
  TBL_Exit(session);
  EXPECT_EQ(ReadFileBytes(StatsPath(context)),
            expect::File(expect::HeaderIdentity(context, false, 0),
                         {Encode(expect::Log{kT0Offset, 0, 0, 0, -1, 0, 0, ""}),
                          Encode(expect::Log{0, 5, 0, 0, 2, 0, 0, "undated"}),
                          Encode(expect::Log{kT0Offset, 0, 0, 0, -16, 0, 0, ""})}));
  EXPECT_EQ(ReadFileBytes(ErrorsPath(context)),
            expect::File(expect::HeaderIdentity(context, true, 0),
                         {Encode(expect::Error{kT0Offset, 4, "", "", "", {}})}));
}

// A null dictionary handle makes the call do nothing, like any null
// handle: no record, and no counter merged into a pending one.
TEST_F(FlatFunctionsTest, NullDictionaryMakesTheCallDoNothing) {
  const ETabulContext context = ZeroContext();
  const ETabulDate date = MakeDate(2017, 1, 1);
  struct Case {
    const char* name;
    void (*call)(TBL_HSESSION session, const ETabulDate* date);
  };
  const Case cases[] = {
      {"TBL_LogDictionnary",
       [](TBL_HSESSION s, const ETabulDate*) { TBL_LogDictionnary(s, 3, nullptr); }},
      {"TBL_LogDateDictionnary",
       [](TBL_HSESSION s, const ETabulDate* d) { TBL_LogDateDictionnary(s, d, 1, 3, nullptr); }},
      {"TBL_LogDurationsDictionnary",
       [](TBL_HSESSION s, const ETabulDate* d) {
         TBL_LogDurationsDictionnary(s, d, 1, 2, 3, 3, nullptr);
       }},
      {"TBL_IncCounterDictionnary",
       [](TBL_HSESSION s, const ETabulDate*) { TBL_IncCounterDictionnary(s, 3, nullptr); }},
      {"TBL_IncCounterValueDictionnary",
       [](TBL_HSESSION s, const ETabulDate*) { TBL_IncCounterValueDictionnary(s, 3, 5, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    env().SetFolder(folder.path());
    TBL_HSESSION session = TBL_Init(&context);
    TBL_IncCounterArgs(session, 3, "pending");
    c.call(session, &date);
    EXPECT_EQ(TBL_Flush(session), 1);
    TBL_Exit(session);
    const std::string path = JoinPath(JoinPath(JoinPath(folder.path(), "Orlenn"), "Log"),
                                      expect::FileName(context, false));
    const std::vector<expect::Bytes> records = LogRecords(ReadFileBytes(path));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1], Encode(expect::Log{kT0Offset, 0, 0, 0, 3, 1, 0, "pending"}));
  }
}

TEST_F(FlatFunctionsTest, LoggingOffStillGivesAHandle) {
  WriteOptions("<IsLoggingEnabled>no</IsLoggingEnabled>");
  const ETabulContext context = ZeroContext();
  TBL_HSESSION session = TBL_Init(&context);
  ASSERT_NE(session, nullptr);
  TBL_Log(session, 1);
  TBL_Assert(session, 0, 2, "x");
  EXPECT_EQ(TBL_Flush(session), 1);
  TBL_Exit(session);
  EXPECT_TRUE(ListFiles(fake().LogFolder()).empty());
}

TEST_F(FlatFunctionsTest, FlushReportsAFailedWrite) {
  const ETabulContext context = ZeroContext();
  TBL_HSESSION session = TBL_Init(&context);
  env().FailOpen(1);
  EXPECT_EQ(TBL_Flush(session), 0);
  EXPECT_EQ(TBL_Flush(session), 1);  // the record was kept and written now
  TBL_Exit(session);
  EXPECT_EQ(LogRecords(ReadFileBytes(StatsPath(context))).size(), 2u);
}

}  // namespace
}  // namespace etabul::testing
