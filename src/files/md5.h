// MD5 (RFC 1321), with the reference implementation's interface.
#pragma once

#include <cstdint>

struct MD5_CTX {
  uint32_t state[4];         // chaining values A, B, C, D
  uint32_t count[2];         // message length in bits, low half first
  unsigned char buffer[64];  // input block being filled
};

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned length);
// Writes the digest, then zeroes the whole context.
void MD5Final(unsigned char digest[16], MD5_CTX* context);

namespace etabul {
// The digest of length bytes in one call.
void Md5(const void* data, unsigned length, unsigned char digest[16]);
}  // namespace etabul
