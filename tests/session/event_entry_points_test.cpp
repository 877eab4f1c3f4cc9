// The event entry points: what every overload queues, the gate, and the
// flush of a failed Assert.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "files/write_queue.h"
#include "session/session_fixture.h"

namespace etabul::testing {
namespace {

using expect::Bytes;
using expect::Encode;

// Drives a session through its C++ logging calls and checks the bytes that reach its files. Calls
// queue records in separate slots for events, errors and snapshots, and repeated counter calls
// merge while their record is still pending. A flush, a failed assertion, a full batch or a stop
// then writes them out. Start comes first because it queues the record with id -1; Stop adds the
// one with id -16, so pending counts are read before it.
class EntryPointsTest : public SessionTest {};

TEST_F(EntryPointsTest, EveryOverloadQueuesItsRecord) {
  const ETabulContext context = FullContext();
  const uint16_t key = expect::Key(context);
  TestSession session;
  session.Start(context);

  const ETabulDate date = MakeDate(2017, 1, 2, 3, 4, 5);
  const uint32_t d = expect::Offset(2017, 1, 2, 3, 4, 5);
  // Spans are stored in 16 bits, so -2 appears as 0xFFFE (65536 - 2) in records 13 and 14.
  const ETabulTimeSpanSet spans(ETabulTimeSpan(10), ETabulTimeSpan(-2), ETabulTimeSpan(30));
  ETabulDictionnary values;
  values.SetValue("k", "v");

  session.Log(10);
  session.Log(11, "text");
  session.Log(12, values);
  session.Log(date, spans, 13, "dated");
  session.Log(date, spans, 14, values);
  session.IncCounter(20);
  session.IncCounter(21, "c");
  session.IncCounter(22, values);
  session.IncCounter(23, 7u, "seven");
  session.IncCounter(24, 4294967295u, values);
  // Merged into the pending records of the same id, texts replaced.
  session.IncCounter(20);
  session.IncCounter(20);
  // Adds 3 to the pending 7, so record 23 carries 10, and the null text replaces "seven" with an
  // empty one.
  session.IncCounter(23, 3u, static_cast<const char*>(nullptr));
  values.SetValue("later", "x");  // the queued records keep their copies
  // The start record, five logs and five counter ids make 11; the three repeated increments add no
  // record.
  EXPECT_EQ(session.Stats()->PendingCount(), 11u);
  session.Stop();

  const std::string kv = "k=v";
  const std::vector<Bytes> records = {
      Encode(expect::Log{kT0Offset, 0, 0, 0, -1, 0, key, ""}),
      Encode(expect::Log{kT0Offset, 0, 0, 0, 10, 0, key, ""}),
      Encode(expect::Log{kT0Offset, 0, 0, 0, 11, 0, key, "text"}),
      Encode(expect::Log{kT0Offset, 0, 0, 0, 12, 0, key, kv}),
      Encode(expect::Log{d, 10, 0xFFFE, 30, 13, 0, key, "dated"}),
      Encode(expect::Log{d, 10, 0xFFFE, 30, 14, 0, key, kv}),
      Encode(expect::Log{kT0Offset, 0, 0, 0, 20, 3, key, ""}),
      Encode(expect::Log{kT0Offset, 0, 0, 0, 21, 1, key, "c"}),
      Encode(expect::Log{kT0Offset, 0, 0, 0, 22, 1, key, kv}),
      Encode(expect::Log{kT0Offset, 0, 0, 0, 23, 10, key, ""}),
      Encode(expect::Log{kT0Offset, 0, 0, 0, 24, 4294967295u, key, kv}),
      Encode(expect::Log{kT0Offset, 0, 0, 0, -16, 0, key, ""}),
  };
  // Comparing the whole file also fixes the order: a merged counter keeps the place of its first
  // increment, so 20 stays ahead of 21.
  EXPECT_EQ(ReadFileBytes(StatsPath(context)),
            expect::File(expect::HeaderIdentity(context, false, FullContextDate7()), records));
}

TEST_F(EntryPointsTest, FailedAssertWritesEverySlot) {
  const ETabulContext context = ZeroContext();
  TestSession session;
  session.Start(context);
  session.Log(5);
  // Leaves something pending in the snapshot slot too, so that its zero count below proves a
  // write.
  session.Snapshot()->SetValue("v", 1);

  session.Assert(true, 1, "fine");  // a true condition records nothing
  EXPECT_EQ(session.Errors()->PendingCount(), 0u);
  EXPECT_EQ(session.Stats()->PendingCount(), 2u);
  EXPECT_TRUE(ListFiles(fake().LogFolder()).empty());

  // Moves the clock past the start time, so the error records must carry the time of the
  // assertion.
  env().SetLocalTime(MakeDate(2016, 3, 14, 12, 40, 0));
  const unsigned char data[] = {1, 2, 3};
  session.Assert(false, 0x12345, "one", "two", "three", sizeof data, data);
  session.Assert(false, 9, "short");
  EXPECT_EQ(session.Stats()->PendingCount(), 0u);
  EXPECT_EQ(session.Errors()->PendingCount(), 0u);
  EXPECT_EQ(session.Snapshot()->PendingCount(), 0u);
  EXPECT_EQ(ListFiles(fake().WeeklyFolder()).size(), 1u);
  // The start record and event 5. This is read before Stop, which would append a third record.
  EXPECT_EQ(LogRecords(ReadFileBytes(StatsPath(context))).size(), 2u);

  const uint32_t t = expect::Offset(2016, 3, 14, 12, 40, 0);
  EXPECT_EQ(ReadFileBytes(ErrorsPath(context)),
            expect::File(expect::HeaderIdentity(context, true, 0),
                         {Encode(expect::Error{t, 0x12345, "one", "two", "three", {1, 2, 3}}),
                          Encode(expect::Error{t, 9, "short", "", "", {}})}));
  session.Stop();
}

TEST_F(EntryPointsTest, FailedAssertWhoseFlushFailsKeepsTheRecords) {
  TestSession session;
  session.Start(ZeroContext());
  env().FailOpen(1, true);
  // The start record and this error wait in different slots, which gives two sealed writes.
  session.Assert(false, 1, "x");
  // Sealed, and waiting in the queue for the next try.
  EXPECT_EQ(WaitingWriteCount(), 2u);
  env().FailOpen(0);
  EXPECT_TRUE(session.Flush());
  EXPECT_EQ(session.Errors()->PendingCount(), 0u);
  session.Stop();
}

TEST_F(EntryPointsTest, SeveralThreadsLogIntoOneSession) {
  const ETabulContext context = ZeroContext();
  TestSession session;
  session.Start(context);
  const int kThreads = 4;
  const int kEvents = 120;  // enough to cross the threshold several times
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&session, t] {
      for (int i = 0; i < kEvents; ++i) {
        session.Log(t, "event");
        session.IncCounter(100 + t);
        // Runs at i = 0, 40 and 80, so explicit flushes cut batches while other threads are still
        // adding.
        if (i % 40 == 0) session.Flush();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(session.Stop());
  // The file is complete only once the background writes are done, so reading it earlier could
  // miss records.
  ASSERT_TRUE(WaitForBackgroundWrites(10000));

  // Every log event is there once; each counter's records add up to its
  // increments, however the batches were cut.
  std::vector<int> logs(kThreads, 0);
  std::vector<uint32_t> counts(kThreads, 0);
  int starts = 0;
  int ends = 0;
  for (const Bytes& r : LogRecords(ReadFileBytes(StatsPath(context)))) {
    int32_t id = 0;
    uint32_t value = 0;
    // The id follows a 4-byte time and three 2-byte spans, hence offset 10; the 4-byte counter
    // value comes next, at 14.
    std::memcpy(&id, &r[10], 4);
    std::memcpy(&value, &r[14], 4);
    if (id == -1) ++starts;
    if (id == -16) ++ends;
    if (id >= 0 && id < kThreads) ++logs[id];
    // An increment after a cut opens a new record, so values are summed: 50, 30 and 40 would still
    // give 120.
    if (id >= 100 && id < 100 + kThreads) counts[id - 100] += value;
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(logs[t], kEvents);
    EXPECT_EQ(counts[t], static_cast<uint32_t>(kEvents));
  }
}

}  // namespace
}  // namespace etabul::testing
