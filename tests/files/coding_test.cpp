// The file encodings' building blocks: little-endian fixed numbers, LEB128
// lengths in their shortest form, and the one encoder of log records.
#include "files/coding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/files_fixture.h"
#include "files/records.h"

namespace etabul::testing {
namespace {

TEST(CodingTest, FixedNumbersAreLittleEndian) {
  unsigned char out[6];
  // Each encoder returns the position behind its last byte, so calls can be chained. The 32-bit
  // number starts at offset 2, which shows that the encoders do not need it on a four-byte
  // boundary.
  EXPECT_EQ(EncodeFixed16(out, 0xA1B2), out + 2);
  EXPECT_EQ(EncodeFixed32(out + 2, 0x01020304u), out + 6);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 6), Hex("b2a1 04030201"));
  EXPECT_EQ(DecodeFixed16(out), 0xA1B2);
  EXPECT_EQ(DecodeFixed32(out + 2), 0x01020304u);
}

TEST(CodingTest, Leb128KnownEncodings) {
  struct Case {
    uint32_t value;
    std::vector<unsigned char> bytes;
  };
  // Each size is tested with its largest value and the next size with its smallest, as every
  // further byte adds seven bits. The fifth byte has only four bits left to carry, hence the final
  // 0x0F.
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {2097151, {0xFF, 0xFF, 0x7F}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
      {268435456, {0x80, 0x80, 0x80, 0x80, 0x01}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    unsigned char out[8];
    unsigned char* end = EncodeLeb128(c.value, out);
    EXPECT_EQ(std::vector<unsigned char>(out, end), c.bytes);
    EXPECT_EQ(Leb128Size(c.value), c.bytes.size());
  }
}

TEST(CodingTest, Leb128DecodesOnlyTheShortestFormOf32Bits) {
  // The size is reported on failure too, as the number of bytes looked at. 80 00 would be a second
  // way to write 0; a fifth byte of 1f would set bit 32; and five bytes that all announce another
  // are too long whatever follows.
  struct Case {
    const char* bytes;
    Leb128Status status;
    uint32_t value;
    size_t size;
  } cases[] = {
      {"00", Leb128Status::kOk, 0, 1},
      {"7f", Leb128Status::kOk, 127, 1},
      {"8001", Leb128Status::kOk, 128, 2},
      {"ffffffff0f", Leb128Status::kOk, 0xFFFFFFFFu, 5},
      {"80", Leb128Status::kTruncated, 0, 1},
      {"8000", Leb128Status::kOverlong, 0, 2},
      {"ffffffff1f", Leb128Status::kTooLarge, 0, 5},
      {"8080808080", Leb128Status::kTooLong, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::vector<unsigned char> bytes = Hex(c.bytes);
    uint32_t value = 0;
    size_t size = 0;
    EXPECT_EQ(DecodeLeb128(bytes.data(), bytes.data() + bytes.size(), &value, &size), c.status);
    EXPECT_EQ(size, c.size);
    // After a failure the test makes no demand on the value.
    if (c.status != Leb128Status::kOk) continue;
    EXPECT_EQ(value, c.value);
    unsigned char out[5];
    // Encoding the value again must give the very bytes that were read, so a number has one form
    // only.
    EXPECT_EQ(EncodeLeb128(c.value, out), out + Leb128Size(c.value));
    EXPECT_EQ(std::vector<unsigned char>(out, out + Leb128Size(c.value)), bytes);
  }
}

// A slot's records and a record object come out of the same encoder.
TEST(CodingTest, ALogRecordEncodesAsItsObjectDoes) {
  // The 200-byte text needs a two-byte length, the other two a single byte, so both prefix sizes
  // are compared.
  for (const std::string& text : {std::string(), std::string("abc"), std::string(200, 't')}) {
    std::unique_ptr<CTabulNodeLog> record(MakeLog(7, text.c_str(), text.size()));
    record->m_nValue = 3;
    record->m_nContextKey = 0x727F;
    std::vector<unsigned char> object(record->GetSize());
    record->Serialize(object.data());
    // The three zeros between the date and the id are the time spans, which MakeLog does not set.
    const LogFields fields{record->m_date.AsOffset(), 0, 0, 0, 7, 3, 0x727F};
    const uint32_t length = static_cast<uint32_t>(text.size());
    std::vector<unsigned char> direct(LogRecordSize(length));
    EXPECT_EQ(EncodeLogRecord(direct.data(), fields,
                              reinterpret_cast<const unsigned char*>(text.data()), length),
              direct.data() + direct.size());
    EXPECT_EQ(direct, object) << text.size();
  }
}

}  // namespace
}  // namespace etabul::testing
