// ETabul's lifecycle: Start, Stop, Flush, the session length, what needs a
// started session, destruction and assignment.
#include <gtest/gtest.h>

#include "session/session_fixture.h"

namespace etabul::testing {
namespace {

using expect::Bytes;
using expect::Encode;

class LifecycleTest : public SessionTest {};

TEST_F(LifecycleTest, NotStartedSessionDoesNothing) {
  TestSession session;
  EXPECT_TRUE(session.Stop());  // never started
  EXPECT_TRUE(session.Flush());
  EXPECT_FALSE(session.IsLoggingEnabledA());
  EXPECT_EQ(session.Stats(), nullptr);
  EXPECT_EQ(session.Errors(), nullptr);
  EXPECT_EQ(session.Snapshot(), nullptr);
  // None of these may crash or create anything.
  session.Log(1, "x");
  session.IncCounter(2);
  session.Assert(false, 3, "x");
  session.ResetDB("other", nullptr);
  const ETabulContext other = FullContext();
  session.ResetContext(other);
  EXPECT_FALSE(PathExists(fake().LogFolder()));

  // The next Start uses its own context, not what was passed before.
  const ETabulContext zero = ZeroContext();
  ASSERT_TRUE(session.Start(zero));
  EXPECT_TRUE(session.IsLoggingEnabledA());
  EXPECT_TRUE(session.Stop());
  EXPECT_FALSE(session.IsLoggingEnabledA());
  EXPECT_EQ(ListFiles(fake().LogFolder()), std::vector<std::string>{expect::FileName(zero, false)});

  // After Stop: back to doing nothing.
  session.Log(4);
  EXPECT_EQ(session.Stats(), nullptr);
  EXPECT_TRUE(session.Stop());
}

TEST_F(LifecycleTest, StartWritesStartAndEndRecordsWithTheStartDate) {
  const ETabulContext context = FullContext();
  const uint16_t key = expect::Key(context);
  TestSession session;
  ASSERT_TRUE(session.Start(context));
  ASSERT_NE(session.Stats(), nullptr);
  EXPECT_EQ(session.Stats()->PendingCount(), 1u);
  EXPECT_EQ(session.Errors()->PendingCount(), 0u);
  EXPECT_EQ(session.Snapshot()->PendingCount(), 0u);
  EXPECT_TRUE(PathExists(fake().WeeklyFolder()));

  // Stop happens later: the end record still carries the start's date.
  env().SetLocalTime(MakeDate(2016, 3, 14, 13, 0, 0));
  env().AdvanceTicks(90500);
  EXPECT_TRUE(session.Stop());

  const Bytes file = ReadFileBytes(StatsPath(context));
  const Bytes expected = expect::File(expect::HeaderIdentity(context, false, FullContextDate7()),
                                      {Encode(expect::Log{kT0Offset, 0, 0, 0, -1, 0, key, ""}),
                                       Encode(expect::Log{kT0Offset, 90, 0, 0, -16, 0, key, ""})});
  EXPECT_EQ(file, expected);
  // Nothing was queued on the other slots, so no other file exists.
  EXPECT_FALSE(PathExists(ErrorsPath(context)));
  EXPECT_TRUE(ListFiles(fake().WeeklyFolder()).empty());
}

TEST_F(LifecycleTest, StartTwiceEndsTheFirstSessionFirst) {
  const ETabulContext context = ZeroContext();
  TestSession session;
  ASSERT_TRUE(session.Start(context));
  env().SetLocalTime(MakeDate(2016, 3, 14, 12, 35, 0));
  env().AdvanceTicks(4000);
  ASSERT_TRUE(session.Start(context));

  // The first session is written (start, end with its own date and 4 s);
  // the new one has only its start record pending.
  const uint32_t t1 = expect::Offset(2016, 3, 14, 12, 35, 0);
  std::vector<Bytes> records = {Encode(expect::Log{kT0Offset, 0, 0, 0, -1, 0, 0, ""}),
                                Encode(expect::Log{kT0Offset, 4, 0, 0, -16, 0, 0, ""})};
  const Bytes identity = expect::HeaderIdentity(context, false, 0);
  EXPECT_EQ(ReadFileBytes(StatsPath(context)), expect::File(identity, records));
  EXPECT_EQ(session.Stats()->PendingCount(), 1u);

  env().AdvanceTicks(2000);
  EXPECT_TRUE(session.Stop());
  records.push_back(Encode(expect::Log{t1, 0, 0, 0, -1, 0, 0, ""}));
  records.push_back(Encode(expect::Log{t1, 2, 0, 0, -16, 0, 0, ""}));
  EXPECT_EQ(ReadFileBytes(StatsPath(context)), expect::File(identity, records));
}

TEST_F(LifecycleTest, SessionLengthInSecondsThenHours) {
  struct Case {
    uint32_t startTicks;
    uint32_t elapsedMs;
    uint16_t usage;  // the 16-bit span as stored
  };
  const Case cases[] = {
      {1000, 900, 0},                      // 0.9 s
      {1000, 7199900, 7199},               // 7199.9 s
      {1000, 7200000, 0xFFFE},             // exactly 7200 s: 2 hours
      {1000, 10799000, 0xFFFE},            // 10799 s: still 2 hours
      {1000, 10800000, 0xFFFD},            // 3 hours
      {0xFFFFFFFFu - 499, 5500, 5},        // the tick count wraps in between
      {0x80000000u, 0xFFFFFFFFu, 0xFB57},  // the longest: 1193 hours
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsedMs);
    TempDir folder;
    env().SetFolder(folder.path());
    env().SetTicks(c.startTicks);
    TestSession session;
    session.Start(ZeroContext());
    env().AdvanceTicks(c.elapsedMs);
    ASSERT_TRUE(session.Stop());
    const std::string path = JoinPath(JoinPath(JoinPath(folder.path(), "Orlenn"), "Log"),
                                      expect::FileName(ZeroContext(), false));
    const std::vector<Bytes> records = LogRecords(ReadFileBytes(path));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], Encode(expect::Log{kT0Offset, c.usage, 0, 0, -16, 0, 0, ""}));
  }
}

TEST_F(LifecycleTest, LoggingOffStillCreatesSlotsButQueuesNothing) {
  WriteOptions("<IsLoggingEnabled>false</IsLoggingEnabled>");
  TestSession session;
  ASSERT_TRUE(session.Start(ZeroContext()));
  EXPECT_FALSE(session.IsLoggingEnabledA());
  ASSERT_NE(session.Stats(), nullptr);
  EXPECT_TRUE(PathExists(fake().WeeklyFolder()));
  EXPECT_EQ(session.Stats()->PendingCount(), 0u);
  session.Log(1);
  session.IncCounter(2);
  session.Assert(false, 3, "x");
  EXPECT_EQ(session.Stats()->PendingCount(), 0u);
  EXPECT_EQ(session.Errors()->PendingCount(), 0u);
  EXPECT_TRUE(session.Flush());
  EXPECT_TRUE(session.Stop());
  EXPECT_TRUE(ListFiles(fake().LogFolder()).empty());
}

TEST_F(LifecycleTest, ForceDisableLoggingDropsWhatIsPending) {
  TestSession session;
  session.Start(ZeroContext());
  session.Log(1);
  session.Log(2);
  EXPECT_EQ(session.Stats()->PendingCount(), 3u);
  session.ForceDisableLogging();
  EXPECT_FALSE(session.IsLoggingEnabledA());
  session.Log(3);
  EXPECT_EQ(session.Stats()->PendingCount(), 3u);
  // No end record, no flush: nothing reaches the disk.
  EXPECT_TRUE(session.Stop());
  EXPECT_TRUE(ListFiles(fake().LogFolder()).empty());

  // It stays off for the object's life.
  session.Start(ZeroContext());
  EXPECT_FALSE(session.IsLoggingEnabledA());
  EXPECT_EQ(session.Stats()->PendingCount(), 0u);
  EXPECT_TRUE(session.Stop());
  EXPECT_TRUE(ListFiles(fake().LogFolder()).empty());
}

TEST_F(LifecycleTest, AFailingSlotDoesNotStopTheOthersFromFlushing) {
  const ETabulContext context = ZeroContext();
  TestSession session;
  session.Start(context);  // the start record waits on the statistics slot
  session.Errors()->Assert(1, "e", nullptr, nullptr, 0, nullptr);
  session.Snapshot()->SetValue("v", 7);

  env().FailOpen(1);  // the statistics slot is written first and fails
  EXPECT_FALSE(session.Flush());
  EXPECT_EQ(WaitingWriteCount(), 1u);  // the statistics batch, for the next try
  EXPECT_FALSE(PathExists(StatsPath(context)));
  EXPECT_TRUE(PathExists(ErrorsPath(context)));
  EXPECT_EQ(ListFiles(fake().WeeklyFolder()).size(), 1u);

  EXPECT_TRUE(session.Flush());  // tried again, now it works
  EXPECT_EQ(session.Stats()->PendingCount(), 0u);
  EXPECT_TRUE(PathExists(StatsPath(context)));

  // A Stop whose flush fails reports it and still ends the session.
  session.Log(5);
  env().FailOpen(1, true);
  EXPECT_FALSE(session.Stop());
  EXPECT_EQ(session.Stats(), nullptr);
  EXPECT_FALSE(session.IsLoggingEnabledA());
}

TEST_F(LifecycleTest, DestroyingAStartedSessionWritesNothing) {
  {
    ETabul session;
    session.Start(ZeroContext());
    session.Log(1);
  }
  EXPECT_TRUE(ListFiles(fake().LogFolder()).empty());
}

TEST_F(LifecycleTest, ResetContextAndResetDBMoveLaterWritesToTheNewIdentity) {
  const ETabulContext first = ZeroContext();
  ETabulContext second = FullContext();
  TestSession session;
  session.Start(first);
  session.Log(1);
  session.ResetContext(second);  // what was queued goes to the old identity
  EXPECT_EQ(LogRecords(ReadFileBytes(StatsPath(first))).size(), 2u);
  session.Log(2);

  unsigned char id[16] = {9, 9, 9};
  session.ResetDB("renamed", id);
  EXPECT_EQ(LogRecords(ReadFileBytes(StatsPath(second))).size(), 1u);
  session.Stop();
  std::memcpy(second.abDatabaseId, id, 16);
  // The end record went to the file of the new database id (header of the
  // context at that time).
  EXPECT_EQ(
      ReadFileBytes(StatsPath(second)),
      expect::File(expect::HeaderIdentity(second, false, FullContextDate7()),
                   {Encode(expect::Log{kT0Offset, 0, 0, 0, -16, 0, expect::Key(second), ""})}));
}

TEST_F(LifecycleTest, AssignmentNeverSharesSlots) {
  TestSession started;
  started.Start(ZeroContext());
  CTabulFile* const slot = started.Stats();

  TestSession fresh;
  fresh = started;  // the source holds slots: the target is left unchanged
  EXPECT_EQ(fresh.Stats(), nullptr);
  EXPECT_FALSE(fresh.IsLoggingEnabledA());

  TestSession disabled;
  disabled.ForceDisableLogging();
  started = disabled;  // the target holds slots: unchanged too
  EXPECT_EQ(started.Stats(), slot);
  EXPECT_TRUE(started.IsLoggingEnabledA());

  fresh = disabled;  // neither holds slots: flags are copied
  fresh.Start(ZeroContext());
  EXPECT_FALSE(fresh.IsLoggingEnabledA());
  fresh.Stop();

  started = started;  // self-assignment keeps everything
  EXPECT_EQ(started.Stats(), slot);
  EXPECT_TRUE(started.Stop());
}

}  // namespace
}  // namespace etabul::testing
