/*
 * Checks the CRC-32 and MD5 functions against known answers and against themselves when the input
 * arrives in pieces. For the CRC, three routes have to agree: one call over the whole input, a
 * continuation from an earlier result, and a plain loop over the table step. For MD5, the single
 * call and the sequence of Init, Update and Final have to give the same digest however the input
 * is divided.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files/crc32.h"
#include "files/md5.h"

namespace {

// The pointer stays good only as long as the string does, so callers pass named strings, not
// temporaries.
const unsigned char* Bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Writes the high half of each byte first and in lower case, to match the expected texts.
std::string Hex(const unsigned char digest[16]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

// The byte-at-a-time definition the fast path must agree with.
uint32_t ReferenceCrc(const unsigned char* data, size_t length) {
  // The step works on the bare register: starting from all ones and inverting at the end are left
  // to the caller.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = Crc32Step(data[i], crc);
  return ~crc;
}

TEST(Crc32Test, KnownAnswers) {
  EXPECT_EQ(g_adwCrc32Table[0], 0u);
  EXPECT_EQ(g_adwCrc32Table[1], 0x77073096u);
  EXPECT_EQ(g_adwCrc32Table[255], 0x2D02EF8Du);

  const std::string check = "123456789";
  EXPECT_EQ(Crc32(Bytes(check), 9), 0xCBF43926u);
  // No input gives 0, because the starting ones are simply inverted back. A null pointer is
  // accepted with length 0.
  EXPECT_EQ(Crc32(Bytes(check), 0), 0u);
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(Crc32(Bytes(fox), static_cast<unsigned>(fox.size())), 0x414FA339u);
}

TEST(Crc32Test, ContinuingGivesTheCrcOfTheWhole) {
  const std::string check = "123456789";
  uint32_t first = Crc32(Bytes(check), 4);
  // A continuation takes a finished CRC and returns a finished one, so the inversions stay inside.
  // As 0 is the CRC of no bytes, starting from 0 gives the ordinary CRC.
  EXPECT_EQ(etabul::Crc32Continue(first, Bytes(check) + 4, 5), 0xCBF43926u);
  EXPECT_EQ(etabul::Crc32Continue(first, nullptr, 0), first);
  EXPECT_EQ(etabul::Crc32Continue(0, Bytes(check), 9), 0xCBF43926u);

  // The same continuation with the plain step.
  uint32_t crc = ~first;
  // Inverting the finished CRC has restored the register, so the loop carries on with "56789".
  for (int i = 4; i < 9; ++i) crc = Crc32Step(static_cast<unsigned char>(check[i]), crc);
  EXPECT_EQ(~crc, 0xCBF43926u);
}

TEST(Crc32Test, FastPathAgreesWithTheTableStep) {
  std::vector<unsigned char> data(300);
  // A fixed seed makes a failure repeatable. The top byte is taken because the low bits of such a
  // generator repeat after short periods.
  uint32_t seed = 12345;
  for (auto& byte : data) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(seed >> 24);
  }
  // Every start (alignment) and length around the eight-byte blocks, and
  // every split point for the continuation.
  for (size_t start = 0; start < 9; ++start) {
    for (size_t length = 0; length + start <= 64; ++length) {
      const unsigned char* p = data.data() + start;
      uint32_t expected = ReferenceCrc(p, length);
      ASSERT_EQ(Crc32(p, static_cast<unsigned>(length)), expected) << start << "+" << length;
      for (size_t split = 0; split <= length; ++split) {
        // The split runs from 0 to the full length, so an empty head and an empty tail are covered
        // as well.
        uint32_t head = etabul::Crc32Continue(0, p, split);
        ASSERT_EQ(etabul::Crc32Continue(head, p + split, length - split), expected);
      }
    }
  }
  // 300 bytes are 37 blocks of eight and a tail of four.
  EXPECT_EQ(Crc32(data.data(), 300), ReferenceCrc(data.data(), 300));
}

TEST(Md5Test, Rfc1321Suite) {
  struct Case {
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string input = c.input;
    unsigned char digest[16];
    etabul::Md5(input.data(), static_cast<unsigned>(input.size()), digest);
    EXPECT_EQ(Hex(digest), c.digest);

    // Fed in pieces of every size, the digest is the same.
    for (size_t piece = 1; piece <= input.size(); ++piece) {
      MD5_CTX context;
      // Each piece size needs a fresh start, as MD5Final leaves the context zeroed.
      MD5Init(&context);
      for (size_t at = 0; at < input.size(); at += piece) {
        // The last piece may be shorter: 26 letters in pieces of 4 give six full ones and one of
        // 2.
        size_t n = std::min(piece, input.size() - at);
        MD5Update(&context, Bytes(input) + at, static_cast<unsigned>(n));
      }
      MD5Final(digest, &context);
      ASSERT_EQ(Hex(digest), c.digest) << "pieces of " << piece;
    }
  }
}

TEST(Md5Test, BlockBoundariesAndFinalZeroesTheContext) {
  // Lengths around the 56-byte padding limit and the 64-byte block.
  struct Case {
    size_t length;
    const char* digest;
  };
  // Padding takes one byte and the bit count eight: 55 + 1 + 8 just fills a block of 64, while 56
  // spills into a second.
  const Case cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"}, {1000, "cabe45dcc9ae5b66ba86600cca6b8ba8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string input(c.length, 'a');
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, Bytes(input), static_cast<unsigned>(input.size()));
    unsigned char digest[16];
    MD5Final(digest, &context);
    EXPECT_EQ(Hex(digest), c.digest);

    MD5_CTX zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);
  }
}

}  // namespace
