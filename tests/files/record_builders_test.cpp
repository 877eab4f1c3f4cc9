#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "files/files_fixture.h"
#include "files/tabul_file.h"
#include "files/write_queue.h"

namespace etabul::testing {
namespace {

class RecordBuildersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.env().SetLocalTime(MakeDate(2016, 3, 14, 12, 34, 56));
    slot = std::make_unique<CTabulFile>(context, 0, 0, 50);
  }
  // Takes the pending chain out of the slot (the job owns it).
  CTabulNode* Take() {
    job = std::make_unique<CTabulFileJob>();
    slot->TakeJob(job.get());
    return job->m_pPending;
  }
  static std::string Text(const CTabulBuffer& buffer) {
    return buffer.Length() == 0
               ? std::string()
               : std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Length());
  }

  ScopedFakeEnv fake;
  ETabulContext context = ZeroContext();
  std::unique_ptr<CTabulFile> slot;
  std::unique_ptr<CTabulFileJob> job;
  ETabulTimeSpanSet zero = ETabulTimeSpanSet(static_cast<short>(0));
};

TEST_F(RecordBuildersTest, ContextKey) {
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

TEST_F(RecordBuildersTest, LogRecordsTakeTheKeyOfTheContextInForce) {
  SetOrigin(&context, "abc");
  slot = std::make_unique<CTabulFile>(context, 0, 0, 50);
  slot->Log(1, MakeDate(2001, 1, 1), zero, nullptr);
  fake.env().FailOpen(1, true);  // the flush inside ResetContext fails
  ETabulContext other = context;
  other.dwOriginFixed = 1;
  slot->ResetContext(other);
  slot->Log(2, MakeDate(2001, 1, 1), zero, nullptr);
  std::vector<CTabulNodeLog*> logs = LogsOf(Take());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]->m_nContextKey, 29311);
  EXPECT_EQ(logs[1]->m_nContextKey, 1);
}

TEST_F(RecordBuildersTest, LogCopiesItsArguments) {
  ETabulDate when = MakeDate(2010, 5, 6, 7, 8, 9);
  ETabulTimeSpanSet spans(ETabulTimeSpan(static_cast<short>(10)),
                          ETabulTimeSpan(static_cast<short>(20)),
                          ETabulTimeSpan(static_cast<short>(-3)));
  std::string longText(20000, 'a');
  slot->Log(-7, when, spans, longText.c_str());
  std::vector<CTabulNodeLog*> logs = LogsOf(Take());
  ASSERT_EQ(logs.size(), 1u);
  CTabulNodeLog* log = logs[0];
  EXPECT_EQ(log->m_date.AsOffset(), when.AsOffset());
  EXPECT_EQ(log->m_spanUsage.AsOffset(), 10);
  EXPECT_EQ(log->m_spanLoad.AsOffset(), 20);
  EXPECT_EQ(log->m_spanSave.AsOffset(), 0xFFFD);
  EXPECT_EQ(log->m_nId, -7);
  EXPECT_EQ(log->m_nValue, 0u);
  EXPECT_EQ(Text(log->m_text), longText.substr(0, 10240));
}

TEST_F(RecordBuildersTest, SetValueQueuesASnapshotValue) {
  slot->SetValue("name", 42);
  std::vector<CTabulNodeLog*> logs = LogsOf(Take());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]->m_nId, -22);
  EXPECT_EQ(logs[0]->m_nValue, 42u);
  EXPECT_EQ(Text(logs[0]->m_text), "name");
  EXPECT_EQ(logs[0]->m_date.AsOffset(), MakeDate(2016, 3, 14, 12, 34, 56).AsOffset());
  EXPECT_EQ(logs[0]->m_spanUsage.AsOffset(), 0);
}

TEST_F(RecordBuildersTest, IncrementsMergeIntoTheOldestPendingRecordOfTheirId) {
  slot->IncCounter(5, 2, "t1");
  fake.env().SetLocalTime(MakeDate(2016, 3, 15));
  slot->IncCounter(5, 3, "t2");
  std::vector<CTabulNodeLog*> logs = LogsOf(Take());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]->m_nValue, 5u);
  EXPECT_EQ(Text(logs[0]->m_text), "t2");
  // Dated at the first call.
  EXPECT_EQ(logs[0]->m_date.AsOffset(), MakeDate(2016, 3, 14, 12, 34, 56).AsOffset());
  job.reset();

  // Merged into a Log record (its date and spans stay), the older of two.
  ETabulDate when = MakeDate(2011, 1, 1);
  slot->Log(5, when, ETabulTimeSpanSet(static_cast<short>(9)), "a");
  slot->Log(5, when, zero, "b");
  slot->IncCounter(5, 1, "u");
  slot->IncCounter(5, 1, nullptr);  // no text afterwards
  logs = LogsOf(Take());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]->m_nValue, 2u);
  EXPECT_EQ(logs[0]->m_text.Length(), 0u);
  EXPECT_EQ(logs[0]->m_spanUsage.AsOffset(), 9);
  EXPECT_EQ(logs[0]->m_date.AsOffset(), when.AsOffset());
  EXPECT_EQ(logs[1]->m_nValue, 0u);
  EXPECT_EQ(Text(logs[1]->m_text), "b");
  job.reset();

  // The sum wraps; once the chain is taken, a new record starts.
  slot->IncCounter(6, 2, nullptr);
  slot->IncCounter(6, 4294967295u, nullptr);
  logs = LogsOf(Take());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]->m_nValue, 1u);
  slot->IncCounter(6, 1, nullptr);
  EXPECT_EQ(slot->PendingCount(), 1u);
}

TEST_F(RecordBuildersTest, IncrementsSkipErrorRecords) {
  CTabulNodeError* error = new CTabulNodeError();
  error->m_nId = 5;
  slot->Enqueue(error);
  slot->IncCounter(5, 1, nullptr);
  CTabulNode* head = Take();
  ASSERT_EQ(head->Count(), 2u);
  EXPECT_EQ(head, error);
  ASSERT_EQ(LogsOf(head).size(), 1u);
  EXPECT_EQ(LogsOf(head)[0]->m_nValue, 1u);
}

TEST_F(RecordBuildersTest, AssertKeepsTheLimits) {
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
    CTabulNodeError* error = dynamic_cast<CTabulNodeError*>(Take());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->m_data.Length(), c.kept);
    EXPECT_EQ(error->m_nKind, 1u);
    EXPECT_EQ(error->m_nId, 0x12345);
    EXPECT_EQ(error->m_date.AsOffset(), MakeDate(2016, 3, 14, 12, 34, 56).AsOffset());
    EXPECT_EQ(error->m_text1.Length(), 10240u);
    EXPECT_EQ(error->m_text2.Length(), 20000u);
    EXPECT_EQ(error->m_text3.Length(), 0u);
    job.reset();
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
TEST_F(RecordBuildersTest, TextsAreCutBetweenCharacters) {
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
        std::vector<CTabulNodeLog*> logs = LogsOf(Take());
        ASSERT_EQ(logs.size(), 3u);
        for (CTabulNodeLog* log : logs) EXPECT_EQ(Text(log->m_text), kept);
        job.reset();
        slot->Assert(4, text.c_str(), nullptr, nullptr, 0, nullptr);
        CTabulNodeError* error = dynamic_cast<CTabulNodeError*>(Take());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(Text(error->m_text1), kept);
      } else {
        slot->Assert(4, nullptr, text.c_str(), text.c_str(), 0, nullptr);
        CTabulNodeError* error = dynamic_cast<CTabulNodeError*>(Take());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(Text(error->m_text2), kept);
        EXPECT_EQ(Text(error->m_text3), kept);
      }
      job.reset();
    }
  }
}

}  // namespace
}  // namespace etabul::testing
