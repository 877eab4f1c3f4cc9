/*
 * Checks the record classes in memory: the exact bytes they serialize to, the limits on their
 * texts and data, and the counting and freeing of linked chains. A record's buffers cut what is
 * assigned to them, GetSize gives the length of the encoding, and Serialize must then fill exactly
 * that many bytes. Records link through m_pNext, and deleting the head frees the chain behind it.
 * Log records can also be created with their text in the same allocation, so several tests mix
 * both kinds and free them on another thread or in bulk.
 */
#include "files/records.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace {

using Bytes = std::vector<unsigned char>;
using etabul::testing::MakeDate;

// The record's encoding; checks that Serialize writes exactly GetSize bytes.
Bytes Serialized(const CTabulNode& node) {
  const uint32_t size = node.GetSize();
  // The 16 extra bytes are a guard area filled with 0xEE. A change in it shows that GetSize and
  // Serialize disagree, and it keeps a small overrun inside the vector.
  Bytes out(size + 16, 0xEE);
  node.Serialize(out.data());
  for (size_t i = size; i < out.size(); ++i) {
    EXPECT_EQ(out[i], 0xEE) << "Serialize wrote past GetSize() at " << i;
  }
  out.resize(size);
  return out;
}

// The text passes through a temporary buffer, and Assign cuts it to the limit of the target field.
void SetText(CTabulBuffer& target, const std::string& text) {
  target.Assign(CTabulBuffer(text.c_str()));
}

TEST(RecordsTest, LogRecordEncodings) {
  CTabulNodeLog start;
  start.m_date = MakeDate(2016, 3, 14, 12, 34, 56);
  start.m_spanUsage = ETabulTimeSpan(90, ETabulTimeSpan::Seconds);
  start.m_nId = -1;
  // Little-endian layout: date in 4 bytes, three spans of 2, id in 4, value in 4, context key in
  // 2, then the text length and the text. The date counts seconds from the start of 2000: 5917
  // days * 86400 + 45296 = 511274096 = 0x1E796C70.
  EXPECT_EQ(Serialized(start),
            Bytes({0x70, 0x6c, 0x79, 0x1e, 0x5a, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                   0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

  CTabulNodeLog counter;
  counter.m_date = MakeDate(2016, 3, 14, 12, 34, 56);
  counter.m_nId = 7;
  counter.m_nValue = 3;
  SetText(counter.m_text, "abc");
  // The text follows its length byte 03 without a terminator, so the record has 20 + 1 + 3 = 24
  // bytes.
  EXPECT_EQ(Serialized(counter),
            Bytes({0x70, 0x6c, 0x79, 0x1e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00,
                   0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63}));

  // Every field at a distinct value, so a field in the wrong place shows.
  CTabulNodeLog full;
  full.m_date = MakeDate(2000, 1, 1, 0, 0, 1);
  full.m_spanUsage = ETabulTimeSpan(0x0102);
  full.m_spanLoad = ETabulTimeSpan(0x0304);
  // Spans in hours are stored as negative numbers: 2 hours become -2, or FE FF, while 90 seconds
  // above are stored as 5A 00.
  full.m_spanSave = ETabulTimeSpan(2, ETabulTimeSpan::Hours);
  full.m_nId = 0x05060708;
  full.m_nValue = 0x090A0B0Cu;
  full.m_nContextKey = 0xBEEF;
  EXPECT_EQ(Serialized(full),
            Bytes({0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x04, 0x03, 0xFE, 0xFF, 0x08,
                   0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09, 0xEF, 0xBE, 0x00}));
}

TEST(RecordsTest, NewLogRecordHasNoDateNoSpansAndALimitedText) {
  CTabulNodeLog record;
  EXPECT_EQ(record.m_pNext, nullptr);
  // 20 fixed bytes and a text length of 0, so a new record must have every field at zero.
  EXPECT_EQ(Serialized(record), Bytes(21, 0x00));

  SetText(record.m_text, std::string(20000, 'z'));
  EXPECT_EQ(record.m_text.Length(), CTabulNodeLog::kTextLimit);
  EXPECT_EQ(record.GetSize(), 20u + 2u + 10240u);
  Bytes out = Serialized(record);
  // The length is written in groups of seven bits, lowest first. The low seven bits of 10240 are
  // 0, and the high bit says that more follows: 0x80. Then 10240 / 128 = 80 = 0x50.
  EXPECT_EQ(out[20], 0x80);
  EXPECT_EQ(out[21], 0x50);  // 10240 = 0x2800
}

// A record made with its text in the same allocation encodes as one whose
// text was assigned, keeps at most the limit, and takes a later text (a
// counter's merge) like any other record.
TEST(RecordsTest, RecordWithItsTextInOneAllocation) {
  struct Case {
    size_t length;
    uint32_t kept;
  };
  // Covers no text, a short one, one exactly at the limit and one cut down to it.
  const Case cases[] = {{0, 0}, {3, 3}, {10240, 10240}, {20000, 10240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'r');
    std::unique_ptr<CTabulNodeLog> made(
        CTabulNodeLog::Create(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    CTabulNodeLog assigned;
    SetText(assigned.m_text, text);
    EXPECT_EQ(made->m_text.Length(), c.kept);
    EXPECT_EQ(made->m_text.Limit(), CTabulNodeLog::kTextLimit);
    EXPECT_EQ(Serialized(*made), Serialized(assigned));
    // The byte behind the text is a terminator that is not part of the length. The test skips it
    // for an empty text, which may have no data pointer at all.
    if (c.kept > 0) {
      EXPECT_EQ(made->m_text.Data()[c.kept], 0);
    }

    // The new text replaces the one in the record's own allocation. Reading it back as a C string
    // relies on the terminator being written again.
    made->m_text.AssignText(reinterpret_cast<const unsigned char*>("xyz"), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(made->m_text.Data())), "xyz");
    made->m_text.AssignText(nullptr, 0);
    EXPECT_EQ(made->m_text.Data(), nullptr);
  }
  // A null pointer counts as no text, even with a length of 5.
  std::unique_ptr<CTabulNodeLog> none(CTabulNodeLog::Create(nullptr, 5));
  EXPECT_EQ(none->m_text.Length(), 0u);
  EXPECT_EQ(none->m_text.Data(), nullptr);
}

// Records are made on one thread and deleted on another (as by hosts and
// writers), their memory passing back and forth: every record reads back as
// it was made, whatever the length of its text.
TEST(RecordsTest, RecordsMadeHereAndDeletedThereStayIntact) {
  constexpr int kRounds = 50;
  constexpr int kPerRound = 500;
  std::mutex mutex;
  std::condition_variable changed;
  // The list of chains and the ended flag are shared by both threads and are touched under the
  // mutex. A chain belongs to the deleter once it is taken off the list.
  std::vector<CTabulNode*> chains;
  bool ended = false;
  int deleted = 0;
  std::thread deleter([&] {
    for (;;) {
      CTabulNode* chain;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return ended || !chains.empty(); });
        // The end is accepted only with an empty list, so chains queued before the flag was set
        // are still checked and freed.
        if (chains.empty()) return;
        chain = chains.back();
        chains.pop_back();
      }
      // Runs without the lock, so the other thread goes on allocating while this one reads and
      // frees.
      int i = 0;
      for (CTabulNode* node = chain; node != nullptr; node = node->m_pNext, ++i) {
        const CTabulNodeLog* log = static_cast<const CTabulNodeLog*>(node);
        EXPECT_EQ(log->m_nId, i);
        // Length and first letter follow from the position, as the producer chose them: record 301
        // has 1 character, and it is 'p' because 301 % 26 = 15.
        EXPECT_EQ(log->m_text.Length(), static_cast<uint32_t>(i % 300));
        if (log->m_text.Length() > 0) {
          EXPECT_EQ(log->m_text.Data()[0], 'a' + i % 26);
        }
      }
      // Both ways of freeing a chain, in turn.
      if (++deleted % 2 == 0) {
        delete chain;
      } else {
        CTabulNode::DeleteChain(chain);
      }
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    CTabulNode* head = nullptr;
    // Points to the link to be filled next, first the head and later the m_pNext of the last
    // record, so the first record needs no special case.
    CTabulNode** tail = &head;
    for (int i = 0; i < kPerRound; ++i) {
      const std::string text(static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26));
      // Even records get their text within their own allocation, odd ones get it assigned
      // afterwards, so each chain holds both layouts in alternation.
      CTabulNodeLog* record =
          i % 2 == 0 ? CTabulNodeLog::Create(reinterpret_cast<const unsigned char*>(text.data()),
                                             text.size())
                     : new CTabulNodeLog();
      if (i % 2 != 0) SetText(record->m_text, text);
      record->m_nId = i;
      *tail = record;
      tail = &record->m_pNext;
    }
    std::lock_guard<std::mutex> lock(mutex);
    chains.push_back(head);
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    changed.notify_all();
  }
  // The thread uses locals of this function by reference and must have ended before they go away.
  deleter.join();
}

TEST(RecordsTest, TextLengthPrefixGrowsAt128) {
  struct Case {
    size_t length;
    uint32_t size;
    Bytes prefix;
  };
  // A length byte carries seven bits: 127 fits in one, giving 20 + 1 + 127 = 148 bytes, while 128
  // takes two, giving 20 + 2 + 128 = 150.
  const Case cases[] = {{127, 148, {0x7F}}, {128, 150, {0x80, 0x01}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    CTabulNodeLog record;
    record.m_date = MakeDate(2016, 3, 14, 12, 34, 56);
    SetText(record.m_text, std::string(c.length, 'q'));
    EXPECT_EQ(record.GetSize(), c.size);
    Bytes out = Serialized(record);
    ASSERT_EQ(out.size(), c.size);
    EXPECT_EQ(Bytes(out.begin() + 20, out.begin() + 20 + c.prefix.size()), c.prefix);
    EXPECT_EQ(out.back(), 'q');
  }
}

TEST(RecordsTest, ErrorRecordEncodings) {
  CTabulNodeError empty;
  empty.m_date = MakeDate(2016, 3, 14, 12, 34, 56);
  empty.m_nKind = 1;
  empty.m_nId = 74565;  // 0x12345: only the low 16 bits are stored
  // An error record has the date in 4 bytes, the kind in 1, the id in 2, three texts with their
  // own lengths, and a 4-byte data length before the data. Empty, that is 7 + 3 + 4 = 14 bytes.
  EXPECT_EQ(Serialized(empty), Bytes({0x70, 0x6c, 0x79, 0x1e, 0x01, 0x45, 0x23, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00}));

  CTabulNodeError full;
  full.m_date = MakeDate(2016, 3, 14, 12, 34, 56);
  full.m_nKind = 1;
  full.m_nId = -2;
  SetText(full.m_text1, "a");
  SetText(full.m_text2, "bc");
  SetText(full.m_text3, std::string(128, 'd'));
  // Starts with a zero byte, so the data has to be copied by its length and not as a C string.
  const unsigned char data[] = {0x00, 0xFF, 0x10};
  full.m_data.Assign(CTabulBuffer(3, data));
  Bytes expected = {0x70, 0x6c, 0x79, 0x1e, 0x01, 0xFE, 0xFF,
                    0x01, 'a',  0x02, 'b',  'c',  0x80, 0x01};
  expected.insert(expected.end(), 128, 'd');
  expected.insert(expected.end(), {0x03, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x10});
  EXPECT_EQ(full.GetSize(), 11u + 2u + 3u + 130u + 3u);
  EXPECT_EQ(Serialized(full), expected);
}

TEST(RecordsTest, ErrorRecordCutsEachFieldToItsLimit) {
  CTabulNodeError record;
  EXPECT_EQ(record.m_pNext, nullptr);
  // One byte more than the largest of the limits, so the same source is too long for each of the
  // four fields.
  std::string huge(CTabulNodeError::kDataLimit + 1, 'h');
  CTabulBuffer source(huge.c_str());
  record.m_text1.Assign(source);
  record.m_text2.Assign(source);
  record.m_text3.Assign(source);
  record.m_data.Assign(source);
  EXPECT_EQ(record.m_text1.Length(), 10240u);
  EXPECT_EQ(record.m_text2.Length(), 1048576u);
  EXPECT_EQ(record.m_text3.Length(), 1048576u);
  EXPECT_EQ(record.m_data.Length(), 10485760u);
  // The largest error record there is.
  EXPECT_EQ(record.GetSize(), 11u + (2u + 10240u) + 2u * (3u + 1048576u) + 10485760u);
  // 11 + 10242 + 2 * 1048579 + 10485760 = 12593171 bytes. The long texts need three length bytes
  // each, the first text two.
  EXPECT_EQ(Serialized(record).size(), record.GetSize());
}

// A node that counts how many of its kind are alive.
class CountedNode : public CTabulNode {
 public:
  CountedNode() { ++alive; }
  ~CountedNode() override { --alive; }
  // The chain tests do not encode these nodes, so they report no size and write nothing.
  uint32_t GetSize() const override { return 0; }
  void Serialize(unsigned char*) const override {}
  // Signed, so deleting a node twice would show as a negative count. It is a plain variable, and
  // the tests use these nodes on one thread.
  static int64_t alive;
};
int64_t CountedNode::alive = 0;

// A chain of n nodes; the head owns the rest.
CTabulNode* MakeChain(uint32_t n) {
  CTabulNode* head = new CountedNode;
  CTabulNode* tail = head;
  // Starts at 1 because the head already exists, so the shortest chain has one node, even for n =
  // 0.
  for (uint32_t i = 1; i < n; ++i) {
    tail->m_pNext = new CountedNode;
    tail = tail->m_pNext;
  }
  return head;
}

TEST(RecordsTest, ChainsAreCountedFromAnyNode) {
  CTabulNode* head = MakeChain(3);
  EXPECT_EQ(head->Count(), 3u);
  // Count looks forward from the node it is called on and does not find the nodes before it.
  EXPECT_EQ(head->m_pNext->Count(), 2u);
  EXPECT_EQ(head->m_pNext->m_pNext->Count(), 1u);
  delete head;
  EXPECT_EQ(CountedNode::alive, 0);
}

// A chain of every kind of node, with more log records than are given back
// at once, goes whole; records made afterwards from the blocks given back
// read as they were made.
TEST(RecordsTest, AMixedChainIsDeletedWhole) {
  CTabulNode* head = MakeChain(2);
  CTabulNode* tail = head->m_pNext;
  for (int i = 0; i < 200; ++i) {
    // Every third text has 500 characters and the others have fewer than 40, so the chain mixes
    // long and short records.
    const std::string text(static_cast<size_t>(i % 3 == 0 ? 500 : i % 40), 't');
    CTabulNode* next;
    // Gives 4 error records (7, 57, 107 and 157), 40 plain log records and 156 with their text in
    // one allocation. The two conditions do not overlap, since i % 50 == 7 means i % 5 == 2.
    if (i % 50 == 7) {
      CTabulNodeError* error = new CTabulNodeError();
      SetText(error->m_text1, text);
      next = error;
    } else if (i % 5 == 1) {
      CTabulNodeLog* log = new CTabulNodeLog();
      SetText(log->m_text, text);
      next = log;
    } else {
      next =
          CTabulNodeLog::Create(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    tail->m_pNext = next;
    tail = next;
  }
  // With two counted nodes in front and one at the end, the chain has 2 + 200 + 1 = 203 nodes. The
  // last one is freed only if deletion passes over every kind before it.
  tail->m_pNext = MakeChain(1);
  EXPECT_EQ(head->Count(), 203u);
  CTabulNode::DeleteChain(head);
  EXPECT_EQ(CountedNode::alive, 0);
  // A null chain is accepted and does nothing.
  CTabulNode::DeleteChain(nullptr);

  std::vector<std::unique_ptr<CTabulNodeLog>> again;
  for (int i = 0; i < 200; ++i) {
    const std::string text(static_cast<size_t>(i % 40), static_cast<char>('a' + i % 26));
    again.emplace_back(
        CTabulNodeLog::Create(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    again.back()->m_nId = i;
  }
  // Checked after all 200 exist together, so a block given out twice would show as an overwritten
  // id or length.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(again[i]->m_nId, i);
    EXPECT_EQ(again[i]->m_text.Length(), static_cast<uint32_t>(i % 40));
  }
}

TEST(RecordsTest, AMillionRecordChainIsCountedAndFreedWithoutRecursion) {
  // Enough nodes that a destructor calling itself for each next node would be likely to exhaust
  // the stack.
  const uint32_t kRecords = 1000000;
  CTabulNode* head = MakeChain(kRecords);
  // Confirms that the nodes are really alive first, so that the 0 after the deletion means
  // something.
  EXPECT_EQ(CountedNode::alive, kRecords);
  EXPECT_EQ(head->Count(), kRecords);
  delete head;
  EXPECT_EQ(CountedNode::alive, 0);

  // Real records with texts, freed the same way.
  CTabulNodeLog* logs = new CTabulNodeLog;
  CTabulNode* tail = logs;
  // Starts at 1 because the head is record 0, which keeps an empty text. The total is 10000.
  for (int i = 1; i < 10000; ++i) {
    CTabulNodeLog* next = new CTabulNodeLog;
    SetText(next->m_text, "text");
    tail->m_pNext = next;
    tail = next;
  }
  EXPECT_EQ(logs->Count(), 10000u);
  delete logs;
}

}  // namespace
