// MD5 message digest (RFC 1321), with the reference implementation's
// context and calls: 64-byte blocks, four rounds of sixteen steps.
#include "files/md5.h"

#include <cstring>

namespace {

// Only the first byte is listed; the other 63 are zero-initialized. MD5Final takes between 1 and
// 64 bytes from here, so the array is exactly long enough.
const unsigned char kPadding[64] = {0x80};

// n must stay within 1 to 31, since a shift by 32 is undefined. The steps below use 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// A bitwise choice: where x has a 1 the result takes y's bit, elsewhere z's. G chooses the same
// way with z as the selector.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Replaces a in place; the sums wrap modulo 2^32, which the algorithm relies on.
inline void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a = RotateLeft(a + F(b, c, d) + x + ac, s) + b;
}
inline void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a = RotateLeft(a + G(b, c, d) + x + ac, s) + b;
}
inline void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a = RotateLeft(a + H(b, c, d) + x + ac, s) + b;
}
inline void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a = RotateLeft(a + I(b, c, d) + x + ac, s) + b;
}

// Built byte by byte, so neither host byte order nor alignment matters: 01 02 03 04 gives
// 0x04030201. The casts come before the shifts because p[3] << 24 could overflow a signed int.
inline uint32_t LoadLittleEndian(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLittleEndian(uint32_t value, unsigned char* p) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

// One 64-byte block into the chaining values.
void Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLittleEndian(block + 4 * i);
  // Work on copies, because the old state is added back at the end.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // Round 1
  FF(a, b, c, d, x[0], 7, 0xd76aa478);
  // The variables trade places at each step: this one updates d from the a just computed. Every
  // step depends on the one before, so they can't be reordered.
  FF(d, a, b, c, x[1], 12, 0xe8c7b756);
  FF(c, d, a, b, x[2], 17, 0x242070db);
  FF(b, c, d, a, x[3], 22, 0xc1bdceee);
  FF(a, b, c, d, x[4], 7, 0xf57c0faf);
  FF(d, a, b, c, x[5], 12, 0x4787c62a);
  FF(c, d, a, b, x[6], 17, 0xa8304613);
  FF(b, c, d, a, x[7], 22, 0xfd469501);
  FF(a, b, c, d, x[8], 7, 0x698098d8);
  FF(d, a, b, c, x[9], 12, 0x8b44f7af);
  FF(c, d, a, b, x[10], 17, 0xffff5bb1);
  FF(b, c, d, a, x[11], 22, 0x895cd7be);
  FF(a, b, c, d, x[12], 7, 0x6b901122);
  FF(d, a, b, c, x[13], 12, 0xfd987193);
  FF(c, d, a, b, x[14], 17, 0xa679438e);
  FF(b, c, d, a, x[15], 22, 0x49b40821);

  // Round 2
  GG(a, b, c, d, x[1], 5, 0xf61e2562);
  // Words are taken five apart from x[1], modulo 16: 1, 6, 11, 0 and so on.
  GG(d, a, b, c, x[6], 9, 0xc040b340);
  GG(c, d, a, b, x[11], 14, 0x265e5a51);
  GG(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  GG(a, b, c, d, x[5], 5, 0xd62f105d);
  GG(d, a, b, c, x[10], 9, 0x02441453);
  GG(c, d, a, b, x[15], 14, 0xd8a1e681);
  GG(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  GG(a, b, c, d, x[9], 5, 0x21e1cde6);
  GG(d, a, b, c, x[14], 9, 0xc33707d6);
  GG(c, d, a, b, x[3], 14, 0xf4d50d87);
  GG(b, c, d, a, x[8], 20, 0x455a14ed);
  GG(a, b, c, d, x[13], 5, 0xa9e3e905);
  GG(d, a, b, c, x[2], 9, 0xfcefa3f8);
  GG(c, d, a, b, x[7], 14, 0x676f02d9);
  GG(b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Round 3
  HH(a, b, c, d, x[5], 4, 0xfffa3942);
  // Here the stride is three from x[5]: 5, 8, 11, 14, 1.
  HH(d, a, b, c, x[8], 11, 0x8771f681);
  HH(c, d, a, b, x[11], 16, 0x6d9d6122);
  HH(b, c, d, a, x[14], 23, 0xfde5380c);
  HH(a, b, c, d, x[1], 4, 0xa4beea44);
  HH(d, a, b, c, x[4], 11, 0x4bdecfa9);
  HH(c, d, a, b, x[7], 16, 0xf6bb4b60);
  HH(b, c, d, a, x[10], 23, 0xbebfbc70);
  HH(a, b, c, d, x[13], 4, 0x289b7ec6);
  HH(d, a, b, c, x[0], 11, 0xeaa127fa);
  HH(c, d, a, b, x[3], 16, 0xd4ef3085);
  HH(b, c, d, a, x[6], 23, 0x04881d05);
  HH(a, b, c, d, x[9], 4, 0xd9d4d039);
  HH(d, a, b, c, x[12], 11, 0xe6db99e5);
  HH(c, d, a, b, x[15], 16, 0x1fa27cf8);
  HH(b, c, d, a, x[2], 23, 0xc4ac5665);

  // Round 4
  II(a, b, c, d, x[0], 6, 0xf4292244);
  // Here the stride is seven from x[0]: 0, 7, 14, 5.
  II(d, a, b, c, x[7], 10, 0x432aff97);
  II(c, d, a, b, x[14], 15, 0xab9423a7);
  II(b, c, d, a, x[5], 21, 0xfc93a039);
  II(a, b, c, d, x[12], 6, 0x655b59c3);
  II(d, a, b, c, x[3], 10, 0x8f0ccc92);
  II(c, d, a, b, x[10], 15, 0xffeff47d);
  II(b, c, d, a, x[1], 21, 0x85845dd1);
  II(a, b, c, d, x[8], 6, 0x6fa87e4f);
  II(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  II(c, d, a, b, x[6], 15, 0xa3014314);
  II(b, c, d, a, x[13], 21, 0x4e0811a1);
  II(a, b, c, d, x[4], 6, 0xf7537e82);
  II(d, a, b, c, x[11], 10, 0xbd3af235);
  II(c, d, a, b, x[2], 15, 0x2ad7d2bb);
  II(b, c, d, a, x[9], 21, 0xeb86d391);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

// Must run before the first MD5Update. The buffer needs no clearing: with a zero count, its bytes
// are written before they are read.
void MD5Init(MD5_CTX* context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned length) {
  // A null input is ignored whatever its length, and the count stays unchanged.
  if (length == 0 || input == nullptr) return;
  // Bytes already waiting in the block buffer.
  unsigned index = (context->count[0] >> 3) & 0x3F;

  // The 64-bit bit count, low half first.
  uint32_t bitsLow = static_cast<uint32_t>(length) << 3;
  context->count[0] += bitsLow;
  // A sum smaller than what was added has wrapped, so carry into the high half.
  if (context->count[0] < bitsLow) ++context->count[1];
  // The three bits that the shift by 3 pushed out: a length of 0x20000000 adds 0 to the low half
  // and 1 here.
  context->count[1] += static_cast<uint32_t>(length) >> 29;

  unsigned partLength = 64 - index;
  unsigned i = 0;
  // With 60 bytes waiting and 70 arriving, 4 complete the buffer, 64 are hashed straight from the
  // input and 2 are kept. A full buffer is hashed at once, so index stays below 64.
  if (length >= partLength) {
    std::memcpy(&context->buffer[index], input, partLength);
    Transform(context->state, context->buffer);
    // Subtracting from length can't wrap, as i never exceeds it.
    for (i = partLength; length - i >= 64; i += 64) Transform(context->state, &input[i]);
    index = 0;
  }
  std::memcpy(&context->buffer[index], &input[i], length - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX* context) {
  unsigned char bits[8];
  // Save the count before padding, since MD5Update adds the padding to it too.
  StoreLittleEndian(context->count[0], bits);
  StoreLittleEndian(context->count[1], bits + 4);

  // Pad with 0x80 and zeros to 56 bytes modulo 64, then the bit count.
  unsigned index = (context->count[0] >> 3) & 0x3F;
  // 3 waiting bytes get 53 more; 60 get 60, running into a second block because the count no
  // longer fits in the first.
  unsigned padLength = (index < 56) ? (56 - index) : (120 - index);
  MD5Update(context, kPadding, padLength);
  // These 8 bytes complete the block, so this call runs the last Transform and the state is final.
  MD5Update(context, bits, 8);

  for (int i = 0; i < 4; ++i) StoreLittleEndian(context->state[i], digest + 4 * i);
  std::memset(context, 0, sizeof *context);
}

namespace etabul {

// Null data gives the digest of the empty message.
void Md5(const void* data, unsigned length, unsigned char digest[16]) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, static_cast<const unsigned char*>(data), length);
  MD5Final(digest, &context);
}

}  // namespace etabul
