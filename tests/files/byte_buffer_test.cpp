/*
 * Holds CTabulBuffer to its rules for storing, limiting and encoding content, using only its
 * public methods. Two helpers turn a buffer into a byte vector, one through Encode and one through
 * Data, so that the tests compare whole contents instead of single bytes. Text that is not plain
 * ASCII is converted by the current Env while the buffer takes it in, so the tests with such text
 * install an Env of their own before they build a buffer. Byte blocks skip that conversion, and
 * the two kinds of source are also cut differently at a limit.
 */
#include "files/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The pointer Encode returns marks the real end. Eight spare bytes of 0xEE lie behind the
// announced size, so an encoder that runs slightly over fails the size check instead of damaging
// the heap.
Bytes Encoded(const CTabulBuffer& buffer) {
  Bytes out(buffer.EncodedSize() + 8, 0xEE);
  unsigned char* end = buffer.Encode(out.data());
  // The encoders write exactly what EncodedSize announces.
  EXPECT_EQ(static_cast<size_t>(end - out.data()), buffer.EncodedSize());
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

Bytes Content(const CTabulBuffer& buffer) {
  // Null stands for no content and has to be handled first, since the next check reads through the
  // pointer.
  if (buffer.Data() == nullptr) return Bytes();
  // Reads one byte past the content, so a buffer that holds n bytes must own n + 1.
  EXPECT_EQ(buffer.Data()[buffer.Length()], 0) << "content is followed by a zero byte";
  return Bytes(buffer.Data(), buffer.Data() + buffer.Length());
}

// An empty buffer gives a null pointer, not a pointer to a lone zero byte, and still encodes to
// one byte, the length 0.
void ExpectEmpty(const CTabulBuffer& buffer) {
  EXPECT_EQ(buffer.Length(), 0u);
  EXPECT_EQ(buffer.Data(), nullptr);
  EXPECT_EQ(Encoded(buffer), Bytes({0x00}));
}

// Stands for a host whose code page is UTF-8: text passes through as it is,
// whatever the code page of the machine running the test.
class Utf8Env : public etabul::platform::EnvWrapper {
 public:
  Utf8Env() : EnvWrapper(etabul::platform::Env::Default()) {}
  std::string AnsiToUtf8(const char* text, size_t length) override {
    return std::string(text, length);
  }
};

TEST(ByteBufferTest, EncodePutsTheLengthInFront) {
  struct Case {
    uint32_t length;
    Bytes prefix;
  };
  // The lengths sit on both sides of each step in prefix size: 127 is the last that fits seven
  // bits, 128 the first that needs a second byte. For 300 the low seven bits are 0x2C, which with
  // the continuation bit is 0xAC, and 300 >> 7 leaves 0x02.
  const Case cases[] = {{1, {0x01}},         {127, {0x7F}},         {128, {0x80, 0x01}},
                        {300, {0xAC, 0x02}}, {16383, {0xFF, 0x7F}}, {16384, {0x80, 0x80, 0x01}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes payload(c.length);
    // From 74 bytes on the pattern contains a zero (73 * 7 + 1 = 512), so these payloads also show
    // that the length, not a zero byte, ends a block.
    for (uint32_t i = 0; i < c.length; ++i) payload[i] = static_cast<unsigned char>(i * 7 + 1);
    CTabulBuffer buffer(c.length, payload.data());
    EXPECT_EQ(Content(buffer), payload);
    EXPECT_EQ(buffer.EncodedSize(), c.prefix.size() + c.length);
    Bytes expected = c.prefix;
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(Encoded(buffer), expected);
  }
}

TEST(ByteBufferTest, EncodeBlockPutsA32BitLengthInFront) {
  const unsigned char three[] = {0x01, 0x02, 0x03};
  CTabulBuffer buffer(3, three);
  unsigned char out[16];
  unsigned char* end = buffer.EncodeBlock(out);
  EXPECT_EQ(Bytes(out, end), Bytes({0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03}));

  // 0x10203 bytes need three length bytes, all different, so a wrong byte order would show.
  Bytes large(0x10203, 0x5A);
  CTabulBuffer big(static_cast<uint32_t>(large.size()), large.data());
  Bytes bigOut(large.size() + 4);
  EXPECT_EQ(big.EncodeBlock(bigOut.data()), bigOut.data() + bigOut.size());
  EXPECT_EQ(Bytes(bigOut.begin(), bigOut.begin() + 4), Bytes({0x03, 0x02, 0x01, 0x00}));

  CTabulBuffer empty;
  end = empty.EncodeBlock(out);
  EXPECT_EQ(Bytes(out, end), Bytes({0x00, 0x00, 0x00, 0x00}));
}

TEST(ByteBufferTest, NothingGivesAnEmptyBuffer) {
  CTabulBuffer none;
  ExpectEmpty(none);
  EXPECT_EQ(none.Limit(), CTabulBuffer::kNoLimit);
  ExpectEmpty(CTabulBuffer(static_cast<const char*>(nullptr)));
  ExpectEmpty(CTabulBuffer(""));
  const unsigned char bytes[] = {1, 2, 3};
  ExpectEmpty(CTabulBuffer(0, bytes));
  // A null source with a length holds nothing rather than reading through it.
  ExpectEmpty(CTabulBuffer(5, nullptr));
}

TEST(ByteBufferTest, TextsAreStoredWithoutTheirZero) {
  Utf8Env env;
  etabul::platform::ScopedEnv scope(&env);
  CTabulBuffer text("abc");
  EXPECT_EQ(Content(text), Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(Encoded(text), Bytes({0x03, 'a', 'b', 'c'}));
  // UTF-8 input passes through unchanged where the code page is UTF-8.
  CTabulBuffer utf8("\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(Content(utf8), Bytes({0xC3, 0xA9, 't', 0xC3, 0xA9}));
}

TEST(ByteBufferTest, SetTextCountsUpToMaxCountOrTheZero) {
  CTabulBuffer buffer("keep");
  // A null text leaves the content alone, whereas a count of 0 with a real text, as at the end of
  // this test, empties the buffer.
  buffer.SetText(CTabulBuffer::kNoLimit, nullptr, true);
  EXPECT_EQ(Content(buffer), Bytes({'k', 'e', 'e', 'p'}));

  buffer.SetText(3, "abcdef", true);
  EXPECT_EQ(Content(buffer), Bytes({'a', 'b', 'c'}));
  // With true the embedded zero ends the text before the count of 10 is reached; with false
  // exactly the given count is taken, zeros included.
  buffer.SetText(10, "ab\0cd", true);
  EXPECT_EQ(Content(buffer), Bytes({'a', 'b'}));
  buffer.SetText(5, "ab\0cd", false);
  EXPECT_EQ(Content(buffer), Bytes({'a', 'b', 0, 'c', 'd'}));
  buffer.SetText(0, "abc", true);
  ExpectEmpty(buffer);
}

TEST(ByteBufferTest, AssignCutsToTheLimitInBytes) {
  Utf8Env env;
  etabul::platform::ScopedEnv scope(&env);
  const uint32_t kLimit = 10240;
  CTabulBuffer target;
  target.SetLimit(kLimit);

  std::string ascii(kLimit + 1, 'x');
  target.Assign(CTabulBuffer(ascii.c_str()));
  EXPECT_EQ(target.Length(), kLimit);
  EXPECT_EQ(Content(target), Bytes(kLimit, 'x'));
  EXPECT_EQ(target.Limit(), kLimit);

  // A text is never cut inside a character: one that does not fit whole
  // is left out.
  std::string split = std::string(kLimit - 1, 'y') + "\xC3\xA9";
  target.Assign(CTabulBuffer(split.c_str()));
  // The text has 10241 bytes and the limit falls between 0xC3 and 0xA9, so both go and 10239
  // remain.
  ASSERT_EQ(target.Length(), kLimit - 1);
  EXPECT_EQ(target.Data()[kLimit - 2], 'y');
  EXPECT_EQ(target.Data()[kLimit - 1], 0);

  // A data block is bytes, not text: it is cut at its limit exactly.
  const Bytes block(split.begin(), split.end());
  target.Assign(CTabulBuffer(static_cast<uint32_t>(block.size()), block.data()));
  // The same 10241 bytes as a block keep 10240 and end in half a character; Assign therefore has
  // to know from the source buffer whether it holds text.
  ASSERT_EQ(target.Length(), kLimit);
  EXPECT_EQ(target.Data()[kLimit - 1], 0xC3);
  EXPECT_EQ(target.Data()[kLimit], 0);

  // A source within the limit is taken whole; an empty one empties.
  target.Assign(CTabulBuffer("short"));
  EXPECT_EQ(Content(target), Bytes({'s', 'h', 'o', 'r', 't'}));
  // Assigning a buffer to itself must not release the content before it has been copied.
  target.Assign(target);
  EXPECT_EQ(Content(target), Bytes({'s', 'h', 'o', 'r', 't'}));
  target.Assign(CTabulBuffer());
  ExpectEmpty(target);
  // The limit belongs to the target: neither a source without one nor emptying changes it.
  EXPECT_EQ(target.Limit(), kLimit);

  // SetText cuts to the limit as well.
  CTabulBuffer small;
  small.SetLimit(2);
  small.SetText(CTabulBuffer::kNoLimit, "\xC3\xA9\xC3\xA9", true);
  EXPECT_EQ(Content(small), Bytes({0xC3, 0xA9}));
}

TEST(ByteBufferTest, SetLimitCutsLongerContent) {
  CTabulBuffer buffer("abcdef");
  buffer.SetLimit(10);
  EXPECT_EQ(Content(buffer), Bytes({'a', 'b', 'c', 'd', 'e', 'f'}));
  // A lower limit cuts the present content at once, not only what is assigned later.
  buffer.SetLimit(3);
  EXPECT_EQ(Content(buffer), Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(Encoded(buffer), Bytes({0x03, 'a', 'b', 'c'}));
  buffer.SetLimit(0);
  ExpectEmpty(buffer);
}

// Stands for a Windows-1252 host: bytes 0xA0 to 0xFF are Latin-1 letters.
class Latin1Env : public etabul::platform::EnvWrapper {
 public:
  Latin1Env() : EnvWrapper(etabul::platform::Env::Default()) {}
  std::string AnsiToUtf8(const char* text, size_t length) override {
    ++calls;
    std::string out;
    for (size_t i = 0; i < length; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Two bytes cover 0x80 to 0xFF: for 0xE9 the top two bits give 0xC3 and the low six give
        // 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  int calls = 0;
};

TEST(ByteBufferTest, NonAsciiTextGoesThroughTheCodePage) {
  Latin1Env env;
  etabul::platform::ScopedEnv scope(&env);

  CTabulBuffer ascii("plain text");
  EXPECT_EQ(env.calls, 0) << "ASCII is copied without conversion";
  EXPECT_EQ(ascii.Length(), 10u);

  CTabulBuffer accented("caf\xE9");
  EXPECT_EQ(env.calls, 1);
  EXPECT_EQ(Content(accented), Bytes({'c', 'a', 'f', 0xC3, 0xA9}));

  // Converted whole, then cut: the limit counts UTF-8 bytes, and only
  // whole characters are kept.
  CTabulBuffer cut;
  // The raw text has four bytes and would pass this limit, but it converts to five, and the last
  // character needs bytes four and five.
  cut.SetLimit(4);
  cut.SetText(CTabulBuffer::kNoLimit, "caf\xE9", true);
  EXPECT_EQ(Content(cut), Bytes({'c', 'a', 'f'}));
  cut.SetLimit(5);
  cut.SetText(CTabulBuffer::kNoLimit, "caf\xE9", true);
  EXPECT_EQ(Content(cut), Bytes({'c', 'a', 'f', 0xC3, 0xA9}));
}

}  // namespace
