/*
 * Exercises CTabulFile slots from a logged record to the bytes on disk, inside a fake environment
 * that supplies the folder, the clock, the size cap and failures on demand. A record first lands
 * in the slot's own buffer. Sealing moves that whole buffer as one batch to the write queue, and a
 * flush or a background thread then writes the waiting batches in order. The tests set the cap and
 * the context before they build a slot, and they wait for background writes before they read a
 * file that a thread may still be writing.
 */
#include "files/log_slot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/file_format.h"
#include "files/files_fixture.h"
#include "files/write_queue.h"

namespace etabul::testing {
namespace {

namespace fs = std::filesystem;

// Used as the record threshold of the weekly slot, so high that the 200 values queued in one test
// start no thread.
const uint32_t kNever = 0xFFFFFFFFu;

class LogSlotTest : public ::testing::Test {
 protected:
  // The last argument is the number of pending records that starts a background write. The second
  // one selects the errors slot and the third the weekly one. Each call reads the fixture's
  // context as it is then, so a test changes the context first.
  std::unique_ptr<CTabulFile> Stats() { return std::make_unique<CTabulFile>(context, 0, 0, 50); }
  std::unique_ptr<CTabulFile> Errors() { return std::make_unique<CTabulFile>(context, 1, 0, 50); }
  std::unique_ptr<CTabulFile> Weekly() {
    return std::make_unique<CTabulFile>(context, 0, 1, kNever);
  }
  // Null text keeps each of these records at 21 bytes: 20 fixed ones and one length byte of 0. The
  // ids run from first to first + count - 1, which lets the tests check order and completeness
  // with Range.
  void LogMany(CTabulFile* slot, int first, int count) {
    for (int id = first; id < first + count; ++id) slot->Log(id, date, spans, nullptr);
  }
  std::vector<int32_t> IdsInFile(const std::string& path) {
    std::vector<int32_t> ids;
    for (const LogEntry& e : ReadLogFile(path)) ids.push_back(e.id);
    return ids;
  }
  static std::vector<int32_t> Range(int first, int count) {
    std::vector<int32_t> ids;
    for (int id = first; id < first + count; ++id) ids.push_back(id);
    return ids;
  }
  // The ids of the slot's pending log records, decoded from its buffer.
  std::vector<int32_t> PendingIds(CTabulFile* slot) {
    const std::vector<unsigned char> bytes = slot->PendingBytes();
    std::vector<int32_t> ids;
    // The comparison is strict because at least one length byte follows the fixed part. A lone
    // record without text has 21 bytes, and 0 + 20 < 21 lets it in.
    for (size_t at = 0; at + format::kLogFixedSize < bytes.size();) {
      ids.push_back(static_cast<int32_t>(DecodeFixed32(&bytes[at + format::kLogIdOffset])));
      uint32_t length = 0;
      size_t used = 0;
      at += format::kLogFixedSize;
      // The end pointer keeps the decoder inside the buffer. If the length cannot be decoded, the
      // start of the next record is unknown, so the loop stops with the ids found so far.
      if (DecodeLeb128(&bytes[at], bytes.data() + bytes.size(), &length, &used) !=
          Leb128Status::kOk) {
        break;
      }
      // Skips the length bytes and the text they announce. A 3-byte text moves on by 1 + 3, to the
      // date of the next record.
      at += used + length;
    }
    return ids;
  }

  // Declared first, so it is destroyed last. The slots are locals of the test bodies and are gone
  // before it.
  ScopedFakeEnv fake;
  ETabulContext context = ExampleContext();
  ETabulDate date = MakeDate(2016, 3, 14, 12, 34, 56);
  ETabulTimeSpanSet spans = ETabulTimeSpanSet(static_cast<short>(0));
};

TEST_F(LogSlotTest, ConstructionMakesTheFoldersAndReadsTheCap) {
  struct Case {
    std::optional<uint32_t> setting;
    // An unset cap becomes 100 * 1024 * 1024 bytes. A setting of 0 is a real cap of 0 and does not
    // select that default.
    uint32_t cap;
  } cases[] = {{std::nullopt, 104857600u}, {0u, 0u}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {5000u, 5000u}};
  for (const Case& c : cases) {
    fake.env().SetMaxLogSize(c.setting);
    auto stats = Stats();
    auto weekly = Weekly();
    EXPECT_EQ(stats->Target()->maxLogSize, c.cap);
    EXPECT_EQ(stats->Target()->folder, fake.LogFolder());
    EXPECT_EQ(weekly->Target()->folder, fake.WeeklyFolder());
  }
  EXPECT_TRUE(fs::is_directory(fake.WeeklyFolder()));

  // A folder given with a trailing separator still gives one separator.
  TempDir other;
  fake.env().SetFolder(other.path() + platform::kPathSeparator);
  auto stats = Stats();
  const std::string folder = stats->Target()->folder;
  EXPECT_EQ(folder, other.Join("Orlenn", "Log"));
  EXPECT_TRUE(fs::is_directory(folder));
  // Just a statistics slot was built under this second folder, and the Weekly folder is made by a
  // weekly slot alone.
  EXPECT_FALSE(PathExists(JoinPath(folder, "Weekly")));
}

TEST_F(LogSlotTest, AnUnknownFolderKeepsTheSlotUsableAndEveryWriteFails) {
  fake.env().SetFolder("");
  auto stats = Stats();
  LogMany(stats.get(), 1, 3);
  EXPECT_FALSE(stats->Flush());
  EXPECT_EQ(stats->PendingCount(), 0u);  // sealed, and dropped: no file can be named
  EXPECT_EQ(stats->TakeDroppedCount(), 3u);
  EXPECT_FALSE(stats->FileExists());
  EXPECT_EQ(stats->CurrentFilePath(), "");
  // No open was tried, so the flush fails before it reaches the file system.
  EXPECT_EQ(fake.env().opens(), 0u);
  EXPECT_EQ(ListFiles(fake.dir().path()), std::vector<std::string>{});
}

TEST_F(LogSlotTest, SealingHandsTheWholeBufferOver) {
  // With no thread able to start, a sealed batch stays in the queue, where WaitingWriteCount can
  // see it.
  fake.env().FailThreads(true);
  auto stats = Stats();
  // Sequence 0 is the mark for "nothing sealed", so numbering starts at 1 with the first real
  // batch.
  const OwnerMark none = stats->Seal();
  EXPECT_EQ(none.sequence, 0u);  // nothing pending: nothing sealed
  EXPECT_EQ(WaitingWriteCount(), 0u);
  LogMany(stats.get(), 1, 3);
  EXPECT_EQ(PendingIds(stats.get()), Range(1, 3));
  EXPECT_EQ(stats->Seal().sequence, 1u);
  EXPECT_EQ(stats->PendingCount(), 0u);
  EXPECT_EQ(WaitingWriteCount(), 1u);
  EXPECT_EQ(stats->Target()->kind, SlotKind::kStatistics);
  // Compares the whole struct byte by byte, so the writer's target has to carry an exact copy of
  // the context.
  EXPECT_EQ(std::memcmp(&stats->Target()->context, &context, sizeof context), 0);
  // The buffer starts again empty.
  LogMany(stats.get(), 10, 2);
  EXPECT_EQ(PendingIds(stats.get()), Range(10, 2));
  // One flush writes the batch already waiting (1 to 3) and then seals and writes the buffer (10
  // and 11).
  EXPECT_TRUE(stats->Flush());
  EXPECT_EQ(IdsInFile(stats->CurrentFilePath()), (std::vector<int32_t>{1, 2, 3, 10, 11}));
}

TEST_F(LogSlotTest, DeletingASlotDiscardsItsRecordsUnwritten) {
  auto stats = Stats();
  // Ten records stay below the threshold of 50, so no write has started by the time the slot is
  // deleted.
  LogMany(stats.get(), 1, 10);
  stats.reset();
  EXPECT_EQ(fake.env().opens(), 0u);
  EXPECT_EQ(ListFiles(fake.LogFolder()), std::vector<std::string>{});
}

TEST_F(LogSlotTest, TheFiftiethRecordStartsABackgroundWriteOfAllFifty) {
  auto stats = Stats();
  LogMany(stats.get(), 1, 49);
  EXPECT_EQ(stats->PendingCount(), 49u);
  EXPECT_EQ(fake.env().threadsStarted(), 0u);
  LogMany(stats.get(), 50, 1);
  EXPECT_EQ(fake.env().threadsStarted(), 1u);
  // Sealing happens inside the Log call that reaches the threshold, so the buffer is empty at
  // once, even if the thread has not written yet.
  EXPECT_EQ(stats->PendingCount(), 0u);
  LogMany(stats.get(), 51, 1);
  EXPECT_EQ(stats->PendingCount(), 1u);
  ASSERT_TRUE(WaitForBackgroundWrites(10000));
  // Record 51 came after the seal and is still pending. Waiting for background writes does not
  // flush it, so the file ends at 50.
  EXPECT_EQ(IdsInFile(stats->CurrentFilePath()), Range(1, 50));
}

TEST_F(LogSlotTest, ThresholdsOfOtherQueues) {
  // Records made elsewhere count like the others.
  auto stats = Stats();
  for (int id = 1; id <= 60; ++id) {
    std::unique_ptr<CTabulNodeLog> record(MakeLog(id));
    stats->Append(*record);
  }
  EXPECT_EQ(fake.env().threadsStarted(), 1u);
  // The 50th of the 60 records seals a batch and the other 10 start a new buffer, too few for a
  // second thread.
  EXPECT_EQ(stats->PendingCount(), 10u);

  // The weekly slot never starts a write by itself.
  auto weekly = Weekly();
  // Values set under one name are not merged as counter increments are: 200 calls leave 200
  // records.
  for (int i = 0; i < 200; ++i) weekly->SetValue("v", static_cast<uint32_t>(i));
  EXPECT_EQ(weekly->PendingCount(), 200u);
  EXPECT_EQ(fake.env().threadsStarted(), 1u);
  ASSERT_TRUE(WaitForBackgroundWrites(10000));
  EXPECT_EQ(IdsInFile(stats->CurrentFilePath()), Range(1, 50));
}

TEST_F(LogSlotTest, TwoHundredIncrementsMakeOneRecord) {
  auto stats = Stats();
  // Increments of one id add up in its pending record, so the count stays at 1 and the threshold
  // of 50 is not reached, whatever the number of calls.
  for (int i = 0; i < 200; ++i) stats->IncCounter(5, 1, nullptr);
  EXPECT_EQ(stats->PendingCount(), 1u);
  EXPECT_EQ(fake.env().threadsStarted(), 0u);
  ASSERT_TRUE(stats->Flush());
  std::vector<LogEntry> entries = ReadLogFile(stats->CurrentFilePath());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, 200u);
}

TEST_F(LogSlotTest, FlushOfAnEmptyQueueTouchesNoFile) {
  auto stats = Stats();
  EXPECT_TRUE(stats->Flush());
  // Neither the buffer nor the queue holds anything, so the flush succeeds without opening or
  // creating the file.
  EXPECT_EQ(fake.env().opens(), 0u);
  EXPECT_FALSE(PathExists(stats->CurrentFilePath()));
}

// Records logged while a failed flush was writing.
class FailedFlushTest : public LogSlotTest {
 protected:
  // Puts the hook around the fake environment and makes it current, so the fake's failures still
  // apply beneath it.
  void SetUp() override {
    hook = std::make_unique<WriteHookEnv>(&fake.env());
    scope = std::make_unique<platform::ScopedEnv>(hook.get());
  }
  // A writer thread may still be calling into the hook. Waiting here lets it finish before the
  // members are destroyed.
  void TearDown() override { WaitForBackgroundWrites(10000); }
  std::unique_ptr<WriteHookEnv> hook;
  // Declared after the hook so that it is destroyed first. The previous environment is then back
  // in place before the hook goes away.
  std::unique_ptr<platform::ScopedEnv> scope;
};

TEST_F(FailedFlushTest, TheFailedBatchGoesBackAheadOfLaterRecords) {
  auto stats = Stats();
  LogMany(stats.get(), 1, 5);
  // These three records arrive in the middle of the flush, after ids 1 to 5 were sealed, so they
  // belong to a later batch.
  hook->OnNextWrite([&] { LogMany(stats.get(), 101, 3); });
  fake.env().FailOpen(1);
  EXPECT_FALSE(stats->Flush());
  std::vector<int32_t> expected = Range(1, 5);
  for (int32_t id : Range(101, 3)) expected.push_back(id);
  // The failed batch waits in the queue; the later records in the slot.
  EXPECT_EQ(PendingIds(stats.get()), Range(101, 3));
  // The next flush writes them once, in that order.
  EXPECT_TRUE(stats->Flush());
  EXPECT_EQ(IdsInFile(stats->CurrentFilePath()), expected);
}

TEST_F(FailedFlushTest, ABatchSealedAfterAFailedOneWritesBoth) {
  auto stats = Stats();
  LogMany(stats.get(), 1, 48);
  // The flush has sealed 1 to 48 when the callback runs. Its 50 records then reach the threshold
  // by themselves and seal a second batch, 49 to 98, while the first is still being handled.
  hook->OnNextWrite([&] { LogMany(stats.get(), 49, 50); });
  fake.env().FailOpen(1);
  // The new batch makes the file due again: the flush's writer tries both
  // again, in order, and they succeed.
  EXPECT_TRUE(stats->Flush());
  EXPECT_EQ(stats->PendingCount(), 0u);
  ASSERT_TRUE(WaitForBackgroundWrites(10000));
  EXPECT_EQ(IdsInFile(stats->CurrentFilePath()), Range(1, 98));
}

TEST_F(LogSlotTest, AFailedWriteMidBatchIsRequeuedWithoutDuplicates) {
  auto stats = Stats();
  LogMany(stats.get(), 1, 3);
  ASSERT_TRUE(stats->Flush());
  LogMany(stats.get(), 4, 3);
  // The first flush created the file, so this failure hits an append to existing records and
  // leaves up to 10 bytes of an unfinished one.
  fake.env().FailWrite(1, false, 10);  // the records' write, partly
  EXPECT_FALSE(stats->Flush());
  // Three records of 21 bytes make 63. The unfinished piece is not counted, and the file still
  // reads as holding just ids 1 to 3.
  EXPECT_EQ(ExpectValidFile(stats->CurrentFilePath()), 3u * 21);
  EXPECT_EQ(WaitingWriteCount(), 1u);  // waits in the queue for the next try
  EXPECT_TRUE(stats->Flush());
  // Ids 4 to 6 appear once each, so the retry leaves nothing behind from the broken attempt.
  EXPECT_EQ(IdsInFile(stats->CurrentFilePath()), Range(1, 6));
}

TEST_F(LogSlotTest, FailuresOnTheCapDropBackgroundBatchesAndKeepFlushedOnes) {
  fake.env().SetMaxLogSize(0);
  auto stats = Stats();
  LogMany(stats.get(), 1, 1);
  ASSERT_TRUE(stats->Flush());  // an empty folder passes a cap of 0
  LogMany(stats.get(), 2, 3);
  EXPECT_FALSE(stats->Flush());  // refused by the cap: dropped and counted
  // Taking the count also resets it, so the 50 expected further down do not include these 3.
  EXPECT_EQ(stats->TakeDroppedCount(), 3u);
  LogMany(stats.get(), 5, 50);  // a background write, refused too
  EXPECT_EQ(stats->PendingCount(), 0u);
  ASSERT_TRUE(WaitForBackgroundWrites(10000));
  EXPECT_EQ(stats->TakeDroppedCount(), 50u);
  // A refusal by the cap is final for its batch, flushed or in the background: 3 and then 50
  // records are lost, and the file keeps the first one.
  EXPECT_EQ(IdsInFile(stats->CurrentFilePath()), Range(1, 1));
}

// Without threads the batches wait for a writer, not on the host's thread:
// the next flush writes them, in order.
TEST_F(LogSlotTest, WithoutThreadsNothingIsLost) {
  fake.env().FailThreads(true);
  auto stats = Stats();
  LogMany(stats.get(), 1, 120);
  // 120 records make two sealed batches of 50 and leave 20 in the buffer.
  EXPECT_EQ(stats->PendingCount(), 20u);
  // Seals the last 20 as a third batch. Its thread cannot start either, so there is still no file.
  stats->WriteAsync();
  EXPECT_EQ(stats->PendingCount(), 0u);
  EXPECT_FALSE(PathExists(stats->CurrentFilePath()));
  // The buffer is empty here, yet the flush has work to do, because it also writes the batches
  // waiting in the queue.
  EXPECT_TRUE(stats->Flush());
  EXPECT_EQ(IdsInFile(stats->CurrentFilePath()), Range(1, 120));
}

// A failed background batch stays at the head of its file's queue, ahead
// of later batches, once; the next write saves it.
TEST_F(LogSlotTest, AFailedBackgroundBatchWaitsAtTheHeadOfItsFile) {
  // The writer runs inside the Log call that seals the batch, so its outcome can be checked right
  // after without waiting.
  fake.env().RunThreadsInline(true);
  auto stats = Stats();
  fake.env().FailOpen(1);
  LogMany(stats.get(), 1, 50);  // the 50th seals a batch whose write fails
  EXPECT_EQ(stats->PendingCount(), 0u);
  EXPECT_EQ(WaitingWriteCount(), 1u);
  EXPECT_FALSE(PathExists(stats->CurrentFilePath()));
  // A failed open is worth another try and drops nothing, unlike a refusal by the cap.
  EXPECT_EQ(stats->TakeDroppedCount(), 0u);
  LogMany(stats.get(), 51, 50);  // the next batch: both written, in order
  EXPECT_EQ(WaitingWriteCount(), 0u);
  EXPECT_EQ(IdsInFile(stats->CurrentFilePath()), Range(1, 100));
}

// Dropped instead: the folder is over its cap (an intended refusal), or the
// slot is gone; the slot counts what it lost.
TEST_F(LogSlotTest, ARefusedBackgroundBatchIsDroppedAndCounted) {
  fake.env().RunThreadsInline(true);
  fake.env().SetMaxLogSize(10);
  auto stats = Stats();
  // Written after the slot is built, because construction makes the folder. Its 11 bytes exceed
  // the cap of 10, which shows that foreign files in the folder count too.
  WriteFileBytes(JoinPath(fake.LogFolder(), "other.bin"), std::vector<unsigned char>(11, 1));
  LogMany(stats.get(), 1, 50);
  EXPECT_EQ(stats->PendingCount(), 0u);
  EXPECT_EQ(stats->TakeDroppedCount(), 50u);
  EXPECT_EQ(stats->TakeDroppedCount(), 0u);  // counted once
  EXPECT_FALSE(PathExists(stats->CurrentFilePath()));
}

TEST_F(LogSlotTest, ResetDBMovesLaterWritesToAnotherFile) {
  auto stats = Stats();
  std::string first = stats->CurrentFilePath();
  LogMany(stats.get(), 1, 2);
  // Same id, another name: same file.
  stats->ResetDB("renamed", context.abDatabaseId);
  EXPECT_EQ(stats->PendingCount(), 0u);  // flushed under the old identity
  EXPECT_EQ(stats->CurrentFilePath(), first);

  // Null arguments clear both the name and the id, and the changed id leads to a second file.
  stats->ResetDB(nullptr, nullptr);
  LogMany(stats.get(), 3, 1);
  ASSERT_TRUE(stats->Flush());
  std::string second = stats->CurrentFilePath();
  EXPECT_NE(second, first);
  EXPECT_EQ(IdsInFile(first), Range(1, 2));
  EXPECT_EQ(IdsInFile(second), Range(3, 1));
  auto target = stats->Target();
  EXPECT_EQ(target->context.szDatabaseName[0], '\0');
  EXPECT_EQ(
      std::vector<unsigned char>(target->context.abDatabaseId, target->context.abDatabaseId + 16),
      std::vector<unsigned char>(16, 0));

  // A long name keeps 260 characters and its terminator.
  std::string longName(400, 'n');
  stats->ResetDB(longName.c_str(), nullptr);
  EXPECT_EQ(std::string(stats->Target()->context.szDatabaseName), longName.substr(0, 260));
}

TEST_F(LogSlotTest, ResetContextKeepsTheFileForHostValuesOnly) {
  context.dwInfo1 = 1;
  auto stats = Stats();
  LogMany(stats.get(), 1, 1);
  // dwInfo1 is stored in the file's header but plays no part in its name, so changing it leaves
  // the path alone.
  ETabulContext values = context;
  values.dwInfo1 = 2;
  stats->ResetContext(values);
  LogMany(stats.get(), 2, 1);
  ASSERT_TRUE(stats->Flush());
  std::string path = stats->CurrentFilePath();
  EXPECT_EQ(IdsInFile(path), Range(1, 2));
  // Offset 43 of the header holds dwInfo1. Appending under the new value 2 does not rewrite it.
  EXPECT_EQ(U32At(ReadFileBytes(path), 43), 1u);  // the values of its creation

  ETabulContext identity = values;
  // The number is part of the file's identity, so a new value leads to another path.
  identity.nIdNumber = 99;
  stats->ResetContext(identity);
  EXPECT_NE(stats->CurrentFilePath(), path);
}

TEST_F(LogSlotTest, FileExistsFollowsTheCurrentFile) {
  auto stats = Stats();
  EXPECT_FALSE(stats->FileExists());
  LogMany(stats.get(), 1, 1);
  ASSERT_TRUE(stats->Flush());
  EXPECT_TRUE(stats->FileExists());

  fake.env().SetLocalTime(MakeDate(2017, 2, 12));
  auto weekly = Weekly();
  weekly->SetValue("v", 1);
  ASSERT_TRUE(weekly->Flush());
  EXPECT_TRUE(weekly->FileExists());
  // The slot was built a week earlier on the fake clock. Its answer changes without a rebuild,
  // because the weekly file is looked up by the current time.
  fake.env().SetLocalTime(MakeDate(2017, 2, 19));  // a week later
  EXPECT_FALSE(weekly->FileExists());
}

TEST_F(LogSlotTest, AnIdentityCodeNeverLeavesTheFolder) {
  // Codes with separators or parent references must become plain file names directly inside the
  // log folder.
  for (const char* code : {"../../x", "/", "..", "a\\b"}) {
    SetCode(&context, code);
    auto stats = Stats();
    LogMany(stats.get(), 1, 1);
    ASSERT_TRUE(stats->Flush()) << code;
    EXPECT_EQ(fs::path(stats->CurrentFilePath()).parent_path(), fs::path(fake.LogFolder()));
  }
  // Four files for four codes: the replacement of unsuitable characters does not make two of these
  // codes share a file.
  EXPECT_EQ(ListFiles(fake.LogFolder()).size(), 4u);
  EXPECT_EQ(ListFiles(fake.dir().path()), std::vector<std::string>{});
  EXPECT_EQ(ListFiles(JoinPath(fake.dir().path(), "Orlenn")), std::vector<std::string>{});
}

TEST_F(LogSlotTest, EightThreadsLogEveryRecordExactlyOnce) {
  auto stats = Stats();
  const int kThreads = 8, kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = std::to_string(i);
        stats->Log(t, date, spans, text.c_str());
        // Each thread flushes at i = 0, 97, 194, 291 and 388, so flushes, threshold writes and
        // logging overlap.
        if (i % 97 == 0) stats->Flush();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Saves what is below the threshold after the last Log. The wait that follows covers threads
  // that were started earlier.
  ASSERT_TRUE(stats->Flush());
  ASSERT_TRUE(WaitForBackgroundWrites(10000));
  std::map<std::pair<int32_t, std::string>, int> seen;
  // Thread number and text together name one record. A size of 3200 shows that none was lost, and
  // a count of 1 for each shows that none was written twice.
  for (const LogEntry& e : ReadLogFile(stats->CurrentFilePath())) ++seen[{e.id, e.text}];
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& entry : seen) EXPECT_EQ(entry.second, 1) << entry.first.first;
}

// A scripted session on the statistics and errors slots, checked against
// files built here from the layout tables alone.
TEST_F(LogSlotTest, AScriptedSessionMatchesAnIndependentEncoding) {
  context = ZeroContext();
  context.dwInfo1 = 7;
  // The key is stored low byte first: 29311 = 0x727F.
  SetOrigin(&context, "abc");  // key 29311 = 7f 72
  fake.env().SetLocalTime(MakeDate(2016, 3, 14, 12, 34, 56));
  auto stats = Stats();
  auto errors = Errors();
  stats->Log(-1, date, ETabulTimeSpanSet(static_cast<short>(90)), nullptr);
  stats->IncCounter(7, 1, "x");
  // Merged with the increment before it: one record with value 1 + 2 = 3 and the later text "abc".
  stats->IncCounter(7, 2, "abc");
  ASSERT_TRUE(stats->Flush());
  // Goes into the same file as a third record. SetValue uses the id -22, stored as ea ff ff ff.
  stats->SetValue("v", 42);
  ASSERT_TRUE(stats->Flush());
  const unsigned char data[3] = {1, 2, 3};
  // Just the low 16 bits of the id are stored, 45 23. The null and the empty text both become a
  // single 0 length byte.
  errors->Assert(0x12345, "t", nullptr, "", 3, data);
  ASSERT_TRUE(errors->Flush());

  auto fileOf = [&](bool isErrors, const std::vector<std::string>& records) {
    // The header takes 149 bytes and the records follow directly.
    std::vector<unsigned char> file(149, 0);
    file[0] = 5;
    file[9] = isErrors ? 1 : 0;
    PutU32(&file, 43, 7);
    for (const std::string& record : records) {
      std::vector<unsigned char> bytes = Hex(record);
      file.insert(file.end(), bytes.begin(), bytes.end());
    }
    // Comes after the records are appended, since the header counts their bytes.
    FixHeader(&file);
    return file;
  };
  EXPECT_EQ(ReadFileBytes(stats->CurrentFilePath()),
            fileOf(false, {"706c791e 5a00 0000 0000 ffffffff 00000000 7f72 00",
                           "706c791e 0000 0000 0000 07000000 03000000 7f72 03616263",
                           "706c791e 0000 0000 0000 eaffffff 2a000000 7f72 0176"}));
  EXPECT_EQ(ReadFileBytes(errors->CurrentFilePath()),
            fileOf(true, {"706c791e 01 4523 0174 00 00 03000000 010203"}));
}

}  // namespace
}  // namespace etabul::testing
