// The one writer of log-file bytes: a new file's header, appends behind
// what the header counts, the CRC carried on, and a header that stays true
// whatever read or write of the test Env's files fails.
#include "files/log_appender.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files/file_format.h"
#include "files/file_naming.h"
#include "files/files_fixture.h"

namespace etabul::testing {
namespace {

namespace fs = std::filesystem;

// Write runs the whole path: Fill copies the context into a TestJob, Add queues the records, and
// WriteJob serializes them and hands them to a LogAppender made for that one call. Nothing but the
// file itself carries state from one Write to the next, so a second Write has to find its place
// from the header.
class LogAppenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fake.WeeklyFolder());
    context = ZeroContext();
  }

  void Fill(TestJob* job, int errors = 0, int weekly = 0) {
    // Copies the context as it stands now, byte for byte, so a test must set its fields before it
    // calls Write.
    std::memcpy(static_cast<void*>(&job->m_context), &context, sizeof context);
    job->m_szFolder = weekly ? fake.WeeklyFolder() : fake.LogFolder();
    job->m_kind = SlotKindOf(errors, weekly);
  }

  // Names the file from the fixture's current context, so a field that is part of the name must
  // not change between a Write and the PathOf that looks for its file.
  std::string PathOf(int errors = 0, int weekly = 0) {
    std::vector<char> path(4096);
    BuildFileName(context, (weekly ? fake.WeeklyFolder() : fake.LogFolder()).c_str(), errors,
                  weekly, path.data(), path.size());
    return path.data();
  }

  // Appends the job's records as one batch, straight through the appender.
  bool WriteJob(TestJob* job) {
    std::vector<unsigned char> bytes;
    for (const CTabulNode* node = job->m_pPending; node != nullptr; node = node->m_pNext) {
      // Kept as an offset and not a pointer, because the resize may move the buffer; the address
      // for Serialize is worked out afterwards.
      const size_t at = bytes.size();
      bytes.resize(at + node->GetSize());
      node->Serialize(bytes.data() + at);
    }
    std::vector<char> path(4096);
    BuildFileName(job->m_context, job->m_szFolder.c_str(), job->m_kind, path.data(), path.size());
    const size_t size = bytes.size();
    const std::string file = path.data();  // the appender keeps a reference
    // The Env is looked up at each write, so a ScopedEnv that a test puts in place takes effect
    // from its next Write on.
    LogAppender appender(platform::Env::Current(), file, job->m_context,
                         job->m_kind == SlotKind::kErrors);
    // All records go in as a single batch with one size, so only a return of 1 means that they
    // were appended.
    return appender.Append(bytes.data(), &size, 1) == 1;
  }

  bool Write(std::initializer_list<CTabulNode*> records, int errors = 0, int weekly = 0) {
    TestJob job;
    Fill(&job, errors, weekly);
    Add(&job, records);
    return WriteJob(&job);
  }

  ScopedFakeEnv fake;
  ETabulContext context;
};

TEST_F(LogAppenderTest, NewHeaderOfAnAllZeroContext) {
  unsigned char header[149];
  format::BuildHeader(context, false, header);
  // Version 5, a record byte count of 0 and the CRC. The resize adds the other 140 bytes as zeros,
  // and the CRC covers just those.
  std::vector<unsigned char> expected = Hex("05 00000000 9e1b77ce");
  expected.resize(149, 0);
  EXPECT_EQ(std::vector<unsigned char>(header, header + 149), expected);

  format::BuildHeader(context, true, header);
  // The errors flag is byte 9, the first one under the CRC, so setting it changes the CRC as well.
  expected = Hex("05 00000000 471fafa3 01");
  expected.resize(149, 0);
  EXPECT_EQ(std::vector<unsigned char>(header, header + 149), expected);
}

TEST_F(LogAppenderTest, HeaderFieldsSitAtTheirOffsets) {
  context = ExampleContext();
  context.nIdNumber = 42;
  context.dwInfo1 = 0x11121314;
  context.dwInfo2 = 0x21222324;
  // Puts the raw byte 2 in place through the member's offset; an assignment would first convert
  // the value to the member's type.
  reinterpret_cast<unsigned char*>(&context)[offsetof(ETabulContext, bInfo3)] = 2;
  context.dwInfo4 = 0x41424344;
  context.byInfo5 = 0x55;
  context.dwInfo6 = 0x61626364;
  context.dateInfo7 = MakeDate(2016, 3, 14, 12, 34, 56);
  context.wInfo8 = 0x8182;
  context.wInfo9 = 0x9192;
  context.byInfo10 = 0xA0;
  // Neither this text nor the database name turns up below: the table accounts for bytes 9 to 148
  // without a gap, and none of them holds either text.
  SetOrigin(&context, "origin");
  std::strcpy(context.szDatabaseName, "name");

  // Built field by field from the layout table.
  std::vector<unsigned char> expected(149, 0);
  expected[0] = 5;
  expected[10] = 1;
  std::vector<unsigned char> number = Hex("08af0889a68c909364d47201073bff59");  // "        42"
  std::vector<unsigned char> code = Hex("9d8d11bdd4f106d087c2d0055ef567b9");    // "         AB12"
  std::copy(number.begin(), number.end(), expected.begin() + 11);
  std::copy(code.begin(), code.end(), expected.begin() + 27);
  PutU32(&expected, 43, 0x11121314);
  PutU32(&expected, 47, 0x21222324);
  PutU32(&expected, 51, 0x41424344);
  expected[55] = 0x55;
  PutU32(&expected, 56, 0x61626364);
  // The date set above, as seconds since the start of 2000: 5917 days of 86400 seconds plus 45296
  // seconds make 511274096, which is 0x1e796c70.
  PutU32(&expected, 60, 0x1e796c70);
  std::vector<unsigned char> guid = Hex("3c2d1e0f 5a4b 7869 8796a5b4c3d2e1f0");
  std::vector<unsigned char> version = Hex("07000000 02000000 d2040000 00000000");
  std::copy(guid.begin(), guid.end(), expected.begin() + 64);
  std::copy(version.begin(), version.end(), expected.begin() + 80);
  // Low byte first: 0x8182 is stored as 82 81.
  expected[96] = 0x82;
  expected[97] = 0x81;
  // The same 32 bytes of guid and version stand twice, at 64 to 95 and again at 98 to 129, with
  // wInfo8 between them.
  std::copy(guid.begin(), guid.end(), expected.begin() + 98);
  std::copy(version.begin(), version.end(), expected.begin() + 114);
  expected[130] = 0x92;
  expected[131] = 0x91;
  expected[132] = 0xA0;
  for (int i = 0; i < 16; ++i) expected[133 + i] = static_cast<unsigned char>(i + 1);
  // Comes last because it covers all 140 bytes from offset 9 on. The count at 1 and the CRC itself
  // at 5 lie outside its range.
  PutU32(&expected, 5, BitCrc32(expected.data() + 9, 140));

  unsigned char header[149];
  format::BuildHeader(context, false, header);
  EXPECT_EQ(std::vector<unsigned char>(header, header + 149), expected);
}

TEST_F(LogAppenderTest, IdentityDigestsUseTheFixedWidthTexts) {
  // A null digest stands for 16 zero bytes: the number 0 and an empty code are not hashed as
  // padded text but leave their field zero.
  struct Case {
    int64_t number;
    std::string code;
    const char* numberDigest;
    const char* codeDigest;
  } cases[] = {
      {42, "", "08af0889a68c909364d47201073bff59", nullptr},
      // Wider than ten digits: all of them, no padding.
      {12345678901, "", "bfd81ee3ed27ad31c95ca75e21365973", nullptr},
      // A code of more than 13 characters is cut to 13 before it is padded.
      {0, "AB12", nullptr, "9d8d11bdd4f106d087c2d0055ef567b9"},
  };
  for (const Case& c : cases) {
    context.nIdNumber = c.number;
    SetCode(&context, c.code);
    unsigned char header[149];
    format::BuildHeader(context, false, header);
    std::vector<unsigned char> zero(16, 0);
    EXPECT_EQ(std::vector<unsigned char>(header + 11, header + 27),
              c.numberDigest ? Hex(c.numberDigest) : zero);
    EXPECT_EQ(std::vector<unsigned char>(header + 27, header + 43),
              c.codeDigest ? Hex(c.codeDigest) : zero);
  }
  // Thirteen characters of a longer code, as the header takes them.
  SetCode(&context, "ABCDEFGHIJKLMNOP");
  unsigned char longer[149], exact[149];
  format::BuildHeader(context, false, longer);
  SetCode(&context, "ABCDEFGHIJKLM");
  format::BuildHeader(context, false, exact);
  // Equal digests show that N, O and P, the characters after the thirteenth, have no part in the
  // result.
  EXPECT_EQ(std::vector<unsigned char>(longer + 27, longer + 43),
            std::vector<unsigned char>(exact + 27, exact + 43));
}

TEST_F(LogAppenderTest, TwoBatchesMatchAnIndependentEncodingByteForByte) {
  ASSERT_TRUE(Write({Record21(), Record24()}));
  std::vector<unsigned char> expected = Hex("05 00000000 9e1b77ce");
  expected.resize(149, 0);
  // The expected bytes come from the hex texts and not from Serialize, so a mistake in the
  // encoding cannot cancel itself out.
  for (const char* record : {kRecord21, kRecord24}) {
    std::vector<unsigned char> bytes = Hex(record);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  // The count is 21 + 24 = 45 record bytes. The CRC then runs over 185 bytes: 140 of the header
  // and those 45.
  PutU32(&expected, 1, 45);
  PutU32(&expected, 5, BitCrc32(expected.data() + 9, expected.size() - 9));
  EXPECT_EQ(ReadFileBytes(PathOf()), expected);
  ASSERT_EQ(expected.size(), 194u);

  ASSERT_TRUE(Write({Record21()}));
  std::vector<unsigned char> bytes = Hex(kRecord21);
  expected.insert(expected.end(), bytes.begin(), bytes.end());
  // A new appender had to continue from the 45 in the file: 45 + 21 = 66, with a CRC equal to one
  // computed over everything in one go.
  PutU32(&expected, 1, 66);
  PutU32(&expected, 5, BitCrc32(expected.data() + 9, expected.size() - 9));
  EXPECT_EQ(ReadFileBytes(PathOf()), expected);
  EXPECT_EQ(expected.size(), 215u);
}

TEST_F(LogAppenderTest, StrayBytesAfterTheRecordsAreOverwritten) {
  ASSERT_TRUE(Write({Record24()}));
  std::vector<unsigned char> bytes = ReadFileBytes(PathOf());
  bytes.insert(bytes.end(), 40, 0xEE);  // left over from an interrupted write
  WriteFileBytes(PathOf(), bytes);
  ASSERT_TRUE(Write({Record21()}));
  bytes = ReadFileBytes(PathOf());
  EXPECT_EQ(ExpectValidFile(PathOf()), 45u);
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 149 + 24, bytes.begin() + 149 + 45),
            Hex(kRecord21));
  // The length is still the old 213. The new record covers 21 of the 40 stray bytes and the last
  // 19 stay in the file, outside the header's count.
  EXPECT_EQ(bytes.size(), 149u + 24 + 40);
}

// Another process may lock and fill a file between its creation by this one
// and this one's lock: the open then says "created" of a file with records.
class CreatedAnywayEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  // Only kOpened is changed; every other result passes through, so a failed open still counts as
  // failed.
  platform::OpenResult OpenLogFile(const std::string& path,
                                   std::unique_ptr<platform::LogFile>* file) override {
    platform::OpenResult result = EnvWrapper::OpenLogFile(path, file);
    return result == platform::OpenResult::kOpened ? platform::OpenResult::kCreated : result;
  }
};

TEST_F(LogAppenderTest, AFileFilledBeforeOurLockKeepsItsRecords) {
  ASSERT_TRUE(Write({Record21()}));
  CreatedAnywayEnv env(&fake.env());
  // Set only after the first Write, which therefore creates the file in the normal way. The second
  // one is told "created" of a file that already holds 21 record bytes.
  platform::ScopedEnv scope(&env);
  ASSERT_TRUE(Write({Record24()}));
  std::vector<unsigned char> bytes = ReadFileBytes(PathOf());
  ASSERT_EQ(bytes.size(), 149u + 21 + 24);
  EXPECT_EQ(RecordCount(bytes), 45u);
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 149, bytes.begin() + 170), Hex(kRecord21));
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 170, bytes.end()), Hex(kRecord24));
}

TEST_F(LogAppenderTest, AFileWithoutAValidHeaderIsStartedAfresh) {
  std::vector<unsigned char> valid = Hex("05 00000000 9e1b77ce");
  valid.resize(149, 0);
  std::vector<unsigned char> claimsTooMuch = valid;  // 100 record bytes, 50 there
  PutU32(&claimsTooMuch, 1, 100);
  claimsTooMuch.resize(149 + 50, 0x33);
  // Each content fails in its own way: nothing at all, another version byte, the right version but
  // fewer than 149 bytes, and a count larger than what follows the header.
  struct Case {
    const char* what;
    std::vector<unsigned char> content;
  } cases[] = {
      {"empty", {}},
      {"version 4", std::vector<unsigned char>(300, 4)},
      {"100 bytes starting with 5", std::vector<unsigned char>(100, 5)},
      {"records past the end", claimsTooMuch},
  };
  // Makes the new header differ from the all-zero one in the last case, so that old header bytes
  // left in place would show in the comparison.
  context.dwInfo1 = 0xABCD;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(PathOf(), c.content);
    ASSERT_TRUE(Write({Record21()}));
    std::vector<unsigned char> bytes = ReadFileBytes(PathOf());
    EXPECT_EQ(ExpectValidFile(PathOf()), 21u);
    unsigned char header[149];
    format::BuildHeader(context, false, header);
    // Starts at byte 9, because the count and the CRC in front of it already include the new
    // record.
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 9, bytes.begin() + 149),
              std::vector<unsigned char>(header + 9, header + 149));
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 149, bytes.begin() + 170), Hex(kRecord21));
  }
}

TEST_F(LogAppenderTest, ATornNewHeaderNeverPassesForAValidOne) {
  // The first five bytes of a new header over an old file would read as
  // version 5 with no records and a CRC that is not one.
  WriteFileBytes(PathOf(), std::vector<unsigned char>(300, 4));
  fake.env().FailWrite(1, false, 5);
  EXPECT_FALSE(Write({Record21()}));
  fake.env().FailWrite(0);
  ASSERT_TRUE(Write({Record21()}));
  // Had the torn header been taken as valid, the CRC would have been carried on from the old
  // file's bytes and would not match here.
  EXPECT_EQ(ExpectValidFile(PathOf()), 21u);
}

TEST_F(LogAppenderTest, CrcStaysTrueOverManyWrites) {
  uint32_t expected = 0;
  for (int batch = 0; batch < 12; ++batch) {
    TestJob job;
    Fill(&job);
    // Batches hold one to five records of different lengths. Batch 7, for example, has three, with
    // texts of 259, 260 and 261 characters; batch 0 has one empty text.
    for (int i = 0; i <= batch % 5; ++i) {
      Add(&job, {MakeLog(batch * 10 + i, std::string(static_cast<size_t>(batch * 37 + i), 'x'))});
    }
    for (CTabulNode* node = job.m_pPending; node != nullptr; node = node->m_pNext) {
      expected += node->GetSize();
    }
    ASSERT_TRUE(WriteJob(&job));
    EXPECT_EQ(ExpectValidFile(PathOf()), expected);
  }
}

TEST_F(LogAppenderTest, HeaderKeepsTheValuesOfItsCreation) {
  context.dwInfo1 = 1;
  ASSERT_TRUE(Write({Record21()}));
  context.dwInfo1 = 2;  // not part of the name: same file
  ASSERT_TRUE(Write({Record21()}));
  std::vector<unsigned char> bytes = ReadFileBytes(PathOf());
  // The second write updates the count to 21 + 21 = 42 but leaves dwInfo1 at offset 43 as the
  // first one stored it.
  EXPECT_EQ(U32At(bytes, 43), 1u);
  EXPECT_EQ(ExpectValidFile(PathOf()), 42u);
}

TEST_F(LogAppenderTest, ErrorsJobWritesErrorsFile) {
  ASSERT_TRUE(Write({Record21()}, 1));
  std::vector<unsigned char> bytes = ReadFileBytes(PathOf(1));
  ASSERT_GE(bytes.size(), 149u);
  EXPECT_EQ(bytes[9], 1);
  // The job's kind decides both the file name and the flag in byte 9, so the log file of the same
  // context must not appear.
  EXPECT_FALSE(PathExists(PathOf(0)));
}

// Every write of a job made to fail in turn, fully or partly: the write
// reports failure, the file stays valid and counts only what was there, and
// the same batch written again appears exactly once.
TEST_F(LogAppenderTest, AFailingWriteLeavesTheHeaderTrue) {
  for (bool existing : {false, true}) {
    // The number of bytes that still reach the file before the write fails; 3 and 20 both end
    // inside the 45-byte batch.
    for (size_t shortBytes : {size_t{0}, size_t{3}, size_t{20}}) {
      // Has no upper bound of its own: once n is beyond the number of writes a batch takes,
      // nothing fails and the loop ends at the break. The check of n against 10 stops it if that
      // never happens.
      for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message()
                     << "existing " << existing << ", short " << shortBytes << ", write " << n);
        fs::remove(PathOf());
        uint32_t before = 0;
        if (existing) {
          ASSERT_TRUE(Write({Record24()}));
          before = 24;
        }
        // Armed after the preparing Write, so that the failure can hit only the batch under test.
        fake.env().FailWrite(n, false, shortBytes);
        bool written = Write({Record21(), Record24()});
        fake.env().FailWrite(0);
        // The size is checked before the first byte is read, as a file that was just created may
        // still be empty.
        if (PathExists(PathOf()) && ReadFileBytes(PathOf()).size() >= 149 &&
            ReadFileBytes(PathOf())[0] == 5) {
          // With an existing file the count is 24 after a failure and 69 after success; with a new
          // one it is 0 or 45.
          EXPECT_EQ(ExpectValidFile(PathOf()), written ? before + 45 : before);
        } else {
          // Only a new file whose write failed may be missing or lack a header; a file that had
          // records must keep its header.
          EXPECT_FALSE(existing);
          EXPECT_FALSE(written);
        }
        if (written) break;
        // Written again: the batch once, behind what was there.
        ASSERT_TRUE(Write({Record21(), Record24()}));
        std::vector<LogEntry> entries = ReadLogFile(PathOf());
        // One old record plus the two of the batch, or just the two. Leftovers of the failed
        // attempt counted as records would raise the number.
        ASSERT_EQ(entries.size(), existing ? 3u : 2u);
        EXPECT_EQ(entries.back().id, 7);
        // Ids -1 and then 7 at the end show that the batch kept its order, Record21 before
        // Record24.
        EXPECT_EQ(entries[entries.size() - 2].id, -1);
        ASSERT_LT(n, 10u);
      }
    }
  }
}

TEST_F(LogAppenderTest, AFileThatCannotBeOpenedFailsTheWrite) {
  ASSERT_TRUE(Write({Record21()}));
  std::vector<unsigned char> before = ReadFileBytes(PathOf());
  fake.env().FailOpen(1);
  EXPECT_FALSE(Write({Record21()}));
  // A failed open must leave every byte as it was, the header's count and CRC included.
  EXPECT_EQ(ReadFileBytes(PathOf()), before);
}

}  // namespace
}  // namespace etabul::testing
