// Snapshots: the weekly check, values kept until a flush or the last
// Release, the 32-bit value field, the shared slot, and the flat functions.
#include <gtest/gtest.h>

#include "ETabul.h"
#include "snapshot/snapshot_fixture.h"

namespace etabul::testing {
namespace {

using SnapshotAlloc = SnapshotTest;

// Writes one value to this week's file through a snapshot of its own.
void WriteThisWeeksFile(ETabul& session) {
  // Forced, so the helper works whether or not this week's file already exists. A failed ASSERT
  // here leaves only this helper, not the calling test, so callers still have to check that the
  // file is there.
  ETabulSnapshot* snapshot = session.AllocSnapshot(true);
  ASSERT_NE(snapshot, nullptr);
  snapshot->SetValue("seed", 1);
  snapshot->Flush();
  EXPECT_EQ(snapshot->Release(), 0u);
}

TEST_F(SnapshotAlloc, RefusedOnceThisWeeksFileExistsUnlessForced) {
  // No file yet: the check looks at the file, not at the snapshots alive.
  ETabulSnapshot* first = m_session.AllocSnapshot(false);
  ETabulSnapshot* second = m_session.AllocSnapshot(false);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // Neither snapshot was given a value, so these releases leave nothing to write. A file created
  // here would make the unforced AllocSnapshotThread below return null.
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(second->Release(), 0u);
  ETabulSnapshotThread* thread = m_session.AllocSnapshotThread(false);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->Release(), 0u);

  WriteThisWeeksFile(m_session);
  const std::vector<std::string> files = WeeklyFiles();
  // Fatal because files[0] is read next. The name starts with the context's number and code, 4711
  // and AB12, and ends with year and week: 14 February 2017 gives 201707.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].substr(0, 10), "4711_AB12_");
  EXPECT_EQ(files[0].substr(files[0].size() - 11), "_201707.log");

  EXPECT_EQ(m_session.AllocSnapshot(false), nullptr);
  EXPECT_EQ(m_session.AllocSnapshotThread(false), nullptr);
  ETabulSnapshot* forced = m_session.AllocSnapshot(true);
  ASSERT_NE(forced, nullptr);
  EXPECT_EQ(forced->Release(), 0u);
  ETabulSnapshotThread* forcedThread = m_session.AllocSnapshotThread(true);
  ASSERT_NE(forcedThread, nullptr);
  EXPECT_EQ(forcedThread->Release(), 0u);

  // A week later the file of the new week is looked for.
  env().SetLocalTime(MakeDate(2017, 2, 21, 9, 0, 0));
  // Seven days on is week 8, so the week 7 file written above no longer causes a refusal, even
  // without force.
  ETabulSnapshot* nextWeek = m_session.AllocSnapshot(false);
  ASSERT_NE(nextWeek, nullptr);
  EXPECT_EQ(nextWeek->Release(), 0u);
}

TEST_F(SnapshotAlloc, NullWhenNotStartedOrLoggingOffEvenWhenForced) {
  ETabul notStarted;
  ETabul off;
  off.Start(m_context);
  off.ForceDisableLogging();
  for (ETabul* session : {&notStarted, &off}) {
    for (bool force : {false, true}) {
      EXPECT_EQ(session->AllocSnapshot(force), nullptr) << force;
      EXPECT_EQ(session->AllocSnapshotThread(force), nullptr) << force;
    }
  }
  off.Stop();
  // The fixture's destructor calls Stop on this session again, so a second Stop has to be
  // harmless.
  m_session.Stop();
  EXPECT_EQ(m_session.AllocSnapshot(true), nullptr);
}

TEST_F(SnapshotAlloc, ValuesWaitForAFlushAndKeepTheirLow32Bits) {
  ETabulSnapshot* snapshot = m_session.AllocSnapshot(false);
  ASSERT_NE(snapshot, nullptr);
  // 2^32 + 7 is 4294967303; the record's value field has 32 bits, so 7 is what remains.
  // 4294967295, or 2^32 - 1, is the largest value that survives whole, and a null name is stored
  // as an empty text.
  snapshot->SetValue("wrapped", (uint64_t{1} << 32) + 7);
  snapshot->SetValue("largest", 4294967295u);
  snapshot->SetValue(nullptr, 3);
  EXPECT_TRUE(WeeklyFiles().empty());
  EXPECT_EQ(m_watch.started(), 0u);

  snapshot->Flush();
  EXPECT_EQ(WeeklyValues(), (Values{{"wrapped", 7}, {"largest", 4294967295u}, {"", 3}}));
  // Nothing pending any more: the last Release starts no write.
  EXPECT_EQ(snapshot->Release(), 0u);
  // No WaitIdle is needed before this check: a thread started by Release would be counted before
  // Release returned.
  EXPECT_EQ(m_watch.started(), 0u);
}

TEST_F(SnapshotAlloc, TheLastReleaseHandsPendingValuesToOneBackgroundWrite) {
  ETabulSnapshot* snapshot = m_session.AllocSnapshot(false);
  ASSERT_NE(snapshot, nullptr);
  snapshot->SetValue("kept", 42);
  EXPECT_EQ(snapshot->AddRef(), 2u);
  // Not the last reference, so the value stays pending and no thread starts. The next Release
  // drops the count to 0 and starts the write.
  EXPECT_EQ(snapshot->Release(), 1u);
  EXPECT_EQ(m_watch.started(), 0u);
  EXPECT_EQ(snapshot->Release(), 0u);
  // The write runs on its own thread, so the file can be read only after it has ended.
  m_watch.WaitIdle();
  EXPECT_EQ(m_watch.started(), 1u);
  EXPECT_EQ(WeeklyValues(), (Values{{"kept", 42}}));
}

TEST_F(SnapshotAlloc, TwoSnapshotsShareTheSlot) {
  ETabulSnapshot* a = m_session.AllocSnapshot(false);
  ETabulSnapshot* b = m_session.AllocSnapshot(false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a->SetValue("from a", 1);
  b->SetValue("from b", 2);
  // Flushing b also writes the value set through a, in the order the values were set. Nothing is
  // then pending for either release, hence no background write.
  b->Flush();
  EXPECT_EQ(WeeklyValues(), (Values{{"from a", 1}, {"from b", 2}}));
  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(b->Release(), 0u);
  EXPECT_EQ(m_watch.started(), 0u);
}

TEST_F(SnapshotAlloc, AFailedFlushKeepsTheValuesForTheLastRelease) {
  ETabulSnapshot* snapshot = m_session.AllocSnapshot(false);
  ASSERT_NE(snapshot, nullptr);
  snapshot->SetValue("retried", 5);
  // The injected failure must be used up by the Flush, since the background write started by the
  // last Release is expected to open the file.
  env().FailOpen(1);
  snapshot->Flush();
  EXPECT_TRUE(WeeklyFiles().empty());
  EXPECT_EQ(snapshot->Release(), 0u);
  m_watch.WaitIdle();
  EXPECT_EQ(WeeklyValues(), (Values{{"retried", 5}}));
}

TEST_F(SnapshotAlloc, FlatFunctionsWrapTheSnapshot) {
  // A null handle does nothing.
  EXPECT_EQ(TBL_AllocSnapshot(nullptr, 1), nullptr);
  TBL_SetSnapshotValue(nullptr, "x", 1);
  EXPECT_EQ(TBL_FreeSnapshot(nullptr), 0u);

  TBL_HSNAPSHOT snapshot = TBL_AllocSnapshot(&m_session, 0);
  ASSERT_NE(snapshot, nullptr);
  TBL_SetSnapshotValue(snapshot, "max", 4294967295u);
  // The handle is the snapshot pointer itself, so AddRef works on it directly. Each
  // TBL_FreeSnapshot gives back one reference and returns the count left: 1, then 0.
  snapshot->AddRef();
  EXPECT_EQ(TBL_FreeSnapshot(snapshot), 1u);
  EXPECT_EQ(TBL_FreeSnapshot(snapshot), 0u);
  // Flush is never called here; the value reaches the file through the background write of the
  // last free.
  m_watch.WaitIdle();
  EXPECT_EQ(WeeklyValues(), (Values{{"max", 4294967295u}}));

  // The file exists now: only a non-zero force gets a snapshot.
  EXPECT_EQ(TBL_AllocSnapshot(&m_session, 0), nullptr);
  // 2 rather than 1, to show that force is not compared with 1.
  TBL_HSNAPSHOT forced = TBL_AllocSnapshot(&m_session, 2);
  ASSERT_NE(forced, nullptr);
  EXPECT_EQ(TBL_FreeSnapshot(forced), 0u);
}

}  // namespace
}  // namespace etabul::testing
