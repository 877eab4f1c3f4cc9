#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "files/files_fixture.h"
#include "files/log_slot.h"
#include "files/write_queue.h"

namespace etabul::testing {
namespace {

class LogSlotRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.env().SetLocalTime(MakeDate(2016, 3, 14, 12, 34, 56));
    slot = std::make_unique<CTabulFile>(context, 0, 0, 50);
  }
  // An error record as the slot encoded it.
  struct Error {
    uint32_t date;
    uint32_t kind;
    int32_t id;
    std::string text1, text2, text3, data;
  };
  static std::string TextAt(const std::vector<unsigned char>& bytes, size_t* at) {
    uint32_t length = 0;
    size_t used = 0;
    EXPECT_EQ(DecodeLeb128(&bytes[*at], bytes.data() + bytes.size(), &length, &used),
              Leb128Status::kOk);
    std::string text(reinterpret_cast<const char*>(&bytes[*at + used]), length);
    *at += used + length;
    return text;
  }
  // The slot's pending log records, decoded; they then leave the slot.
  std::vector<LogEntry> TakeLogs() {
    const std::vector<unsigned char> bytes = slot->PendingBytes();
    std::vector<LogEntry> logs = DecodeLogRecords(bytes.data(), bytes.size());
    Drain();
    return logs;
  }
  // The slot's one pending error record, decoded; it then leaves the slot.
  Error TakeError() {
    const std::vector<unsigned char> bytes = slot->PendingBytes();
    Error error{};
    EXPECT_EQ(slot->PendingCount(), 1u);
    if (bytes.size() < format::kErrorHeadSize) return error;
    error.date = DecodeFixed32(&bytes[0]);
    error.kind = bytes[4];
    error.id = DecodeFixed16(&bytes[5]);
    size_t at = format::kErrorHeadSize;
    error.text1 = TextAt(bytes, &at);
    error.text2 = TextAt(bytes, &at);
    error.text3 = TextAt(bytes, &at);
    const uint32_t length = DecodeFixed32(&bytes[at]);
    error.data.assign(reinterpret_cast<const char*>(&bytes[at + 4]), length);
    Drain();
    return error;
  }
  // Empties the slot: its records are sealed and written.
  void Drain() { EXPECT_TRUE(slot->Flush()); }

  ScopedFakeEnv fake;
  ETabulContext context = ZeroContext();
  std::unique_ptr<CTabulFile> slot;
  ETabulTimeSpanSet zero = ETabulTimeSpanSet(static_cast<short>(0));
};

TEST_F(LogSlotRecordsTest, ContextKey) {
  const std::string full64 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+-";
  struct Case {
    std::string origin;
    uint32_t fixed;
    uint16_t key;
  } cases[] = {
      {"", 0, 0},         {"", 1, 0},  // no text: 0 whatever the flag
      {"abc", 5, 1},                   // the flag with a text
      {"abc", 0, 29311},               // MD5 ends 7f 72
      {"k540", 0, 3},                  // its MD5 ends 00 00: 0 and 1 are reserved
      {full64, 0, 21634},              // 64 bytes without a terminator, not one more
  };
  for (const Case& c : cases) {
    ETabulContext probe = ZeroContext();
    SetOrigin(&probe, c.origin);
    probe.dwOriginFixed = c.fixed;
    probe.abDatabaseId[0] = 'Z';  // the byte behind the origin field
    EXPECT_EQ(ContextKey(probe), c.key) << c.origin;
  }
}

TEST_F(LogSlotRecordsTest, LogRecordsTakeTheKeyOfTheContextInForce) {
  SetOrigin(&context, "abc");
  slot = std::make_unique<CTabulFile>(context, 0, 0, 50);
  slot->Log(1, MakeDate(2001, 1, 1), zero, nullptr);
  const std::string oldPath = slot->CurrentFilePath();
  fake.env().FailOpen(1, true);  // the flush inside ResetContext fails
  ETabulContext other = context;
  other.dwOriginFixed = 1;
  slot->ResetContext(other);  // the first record was sealed under the old key
  slot->Log(2, MakeDate(2001, 1, 1), zero, nullptr);
  const std::vector<unsigned char> bytes = slot->PendingBytes();
  ASSERT_EQ(bytes.size(), format::kLogFixedSize + 1);
  EXPECT_EQ(DecodeFixed16(&bytes[format::kLogContextKeyOffset]), 1);
  fake.env().FailOpen(0);
  CTabulFile* slots[] = {slot.get()};
  EXPECT_TRUE(WriteSlots(slots, 1, SteadyMs() + 10000, AtDeadline::kKeep));
  std::vector<unsigned char> file = ReadFileBytes(oldPath);
  ASSERT_EQ(file.size(), format::kHeaderSize + 2 * (format::kLogFixedSize + 1));
  EXPECT_EQ(DecodeFixed16(&file[format::kHeaderSize + format::kLogContextKeyOffset]), 29311);
}

TEST_F(LogSlotRecordsTest, LogCopiesItsArguments) {
  ETabulDate when = MakeDate(2010, 5, 6, 7, 8, 9);
  ETabulTimeSpanSet spans(ETabulTimeSpan(static_cast<short>(10)),
                          ETabulTimeSpan(static_cast<short>(20)),
                          ETabulTimeSpan(static_cast<short>(-3)));
  std::string longText(20000, 'a');
  slot->Log(-7, when, spans, longText.c_str());
  std::vector<LogEntry> logs = TakeLogs();
  ASSERT_EQ(logs.size(), 1u);
  const LogEntry& log = logs[0];
  EXPECT_EQ(log.date, when.AsOffset());
  EXPECT_EQ(log.usage, 10);
  EXPECT_EQ(log.load, 20);
  EXPECT_EQ(log.save, 0xFFFD);
  EXPECT_EQ(log.id, -7);
  EXPECT_EQ(log.value, 0u);
  EXPECT_EQ(log.text, longText.substr(0, 10240));
}

TEST_F(LogSlotRecordsTest, SetValueQueuesASnapshotValue) {
  slot->SetValue("name", 42);
  std::vector<LogEntry> logs = TakeLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].id, -22);
  EXPECT_EQ(logs[0].value, 42u);
  EXPECT_EQ(logs[0].text, "name");
  EXPECT_EQ(logs[0].date, MakeDate(2016, 3, 14, 12, 34, 56).AsOffset());
  EXPECT_EQ(logs[0].usage, 0);
}

TEST_F(LogSlotRecordsTest, IncrementsMergeIntoTheOldestPendingRecordOfTheirId) {
  slot->IncCounter(5, 2, "t1");
  fake.env().SetLocalTime(MakeDate(2016, 3, 15));
  slot->IncCounter(5, 3, "t2");
  std::vector<LogEntry> logs = TakeLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].value, 5u);
  EXPECT_EQ(logs[0].text, "t2");
  // Dated at the first call.
  EXPECT_EQ(logs[0].date, MakeDate(2016, 3, 14, 12, 34, 56).AsOffset());

  // Merged into a Log record (its date and spans stay), the older of two.
  ETabulDate when = MakeDate(2011, 1, 1);
  slot->Log(5, when, ETabulTimeSpanSet(static_cast<short>(9)), "a");
  slot->Log(5, when, zero, "b");
  slot->IncCounter(5, 1, "u");
  slot->IncCounter(5, 1, nullptr);  // no text afterwards
  logs = TakeLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].value, 2u);
  EXPECT_EQ(logs[0].text.size(), 0u);
  EXPECT_EQ(logs[0].usage, 9);
  EXPECT_EQ(logs[0].date, when.AsOffset());
  EXPECT_EQ(logs[1].value, 0u);
  EXPECT_EQ(logs[1].text, "b");

  // The sum wraps; once the chain is taken, a new record starts.
  slot->IncCounter(6, 2, nullptr);
  slot->IncCounter(6, 4294967295u, nullptr);
  logs = TakeLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].value, 1u);
  slot->IncCounter(6, 1, nullptr);
  EXPECT_EQ(slot->PendingCount(), 1u);
}

TEST_F(LogSlotRecordsTest, IncrementsSkipErrorRecords) {
  CTabulNodeError error;
  error.m_nId = 5;
  slot->Append(error);
  slot->IncCounter(5, 1, nullptr);
  EXPECT_EQ(slot->PendingCount(), 2u);
  const std::vector<unsigned char> bytes = slot->PendingBytes();
  ASSERT_EQ(bytes.size(), error.GetSize() + format::kLogFixedSize + 1);
  EXPECT_EQ(DecodeFixed32(&bytes[error.GetSize() + format::kLogValueOffset]), 1u);
  EXPECT_EQ(DecodeFixed32(&bytes[error.GetSize() + format::kLogIdOffset]), 5u);
}

TEST_F(LogSlotRecordsTest, AssertKeepsTheLimits) {
  std::vector<unsigned char> data(20000000, 0x5A);
  std::string text(20000, 'e');
  struct Case {
    uint64_t size;
    const unsigned char* data;
    uint32_t kept;
  } cases[] = {
      {data.size(), data.data(), 10485760u},
      {5, data.data(), 5},
      {0, nullptr, 0},
      {100, nullptr, 0},  // no data: an empty block whatever the size
  };
  for (const Case& c : cases) {
    slot->Assert(0x12345, text.c_str(), text.c_str(), nullptr, c.size, c.data);
    const Error error = TakeError();
    EXPECT_EQ(error.data.size(), c.kept);
    EXPECT_EQ(error.kind, 1u);
    EXPECT_EQ(error.id, 0x2345);  // the file keeps 16 bits
    EXPECT_EQ(error.date, MakeDate(2016, 3, 14, 12, 34, 56).AsOffset());
    EXPECT_EQ(error.text1.size(), 10240u);
    EXPECT_EQ(error.text2.size(), 20000u);
    EXPECT_EQ(error.text3.size(), 0u);
  }
}

// Host text in a UTF-8 code page: it reaches the record as it is, whatever
// the code page of the machine running the test.
class Utf8PassThroughEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  std::string AnsiToUtf8(const char* text, size_t length) override {
    return std::string(text, length);
  }
};

// Every text is cut at the last whole character within its limit, never
// inside one: each field stays valid UTF-8 for its readers.
TEST_F(LogSlotRecordsTest, TextsAreCutBetweenCharacters) {
  Utf8PassThroughEnv utf8(&fake.env());
  platform::ScopedEnv scope(&utf8);
  struct Character {
    const char* bytes;
    size_t before;  // ASCII bytes in front, counted back from the limit
    size_t kept;    // bytes kept, counted back from the limit
  };
  const Character characters[] = {
      {"\xC3\xA9", 1, 1},          // e acute after limit - 1: dropped
      {"\xC3\xA9", 2, 0},          // fits exactly
      {"\xE2\x82\xAC", 1, 1},      // euro sign, one byte in
      {"\xE2\x82\xAC", 2, 2},      // two bytes in
      {"\xF0\x9F\x98\x80", 3, 3},  // four bytes, three in
      {"\xF0\x9F\x98\x80", 4, 0},  // fits exactly
  };
  for (const Character& c : characters) {
    for (uint32_t limit : {CTabulNodeLog::kTextLimit, CTabulNodeError::kText23Limit}) {
      SCOPED_TRACE(std::string(c.bytes) + " limit " + std::to_string(limit));
      const std::string text = std::string(limit - c.before, 'y') + c.bytes + "tail";
      const size_t expected = limit - c.kept;
      const std::string kept = text.substr(0, expected);
      if (limit == CTabulNodeLog::kTextLimit) {
        slot->Log(1, MakeDate(2016, 3, 14), zero, text.c_str());
        slot->IncCounter(2, 1, "short");
        slot->IncCounter(2, 1, text.c_str());  // merged: the text replaced
        slot->IncCounter(3, 1, text.c_str());  // a new record
        std::vector<LogEntry> logs = TakeLogs();
        ASSERT_EQ(logs.size(), 3u);
        for (const LogEntry& log : logs) EXPECT_EQ(log.text, kept);
        slot->Assert(4, text.c_str(), nullptr, nullptr, 0, nullptr);
        const Error error = TakeError();
        EXPECT_EQ(error.text1, kept);
      } else {
        slot->Assert(4, nullptr, text.c_str(), text.c_str(), 0, nullptr);
        const Error error = TakeError();
        EXPECT_EQ(error.text2, kept);
        EXPECT_EQ(error.text3, kept);
      }
    }
  }
}

}  // namespace
}  // namespace etabul::testing
