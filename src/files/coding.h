// Fixed-width little-endian numbers and unsigned LEB128, as the log files
// store them. Used by the writer, the records, the reader and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace etabul {

inline unsigned char* EncodeFixed16(unsigned char* out, uint16_t value) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  return out + 2;
}

inline unsigned char* EncodeFixed32(unsigned char* out, uint32_t value) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
  return out + 4;
}

inline uint16_t DecodeFixed16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t DecodeFixed32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The longest LEB128 form of a 32-bit number.
constexpr uint32_t kMaxLeb128Size = 5;

// Bytes the unsigned LEB128 form of value takes (1 to 5).
inline uint32_t Leb128Size(uint32_t value) {
  uint32_t size = 1;
  while (value >= 0x80u) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Writes value as unsigned LEB128; returns the end of the output.
inline unsigned char* EncodeLeb128(uint32_t value, unsigned char* out) {
  while (value >= 0x80u) {
    *out++ = static_cast<unsigned char>((value & 0x7Fu) | 0x80u);
    value >>= 7;
  }
  *out++ = static_cast<unsigned char>(value);
  return out;
}

enum class Leb128Status {
  kOk,
  kTruncated,  // the bytes end before the last byte of the number
  kOverlong,   // a shorter form of the same number exists
  kTooLarge,   // five bytes whose value needs more than 32 bits
  kTooLong,    // more than five bytes
};

// Reads an unsigned LEB128 number of at most 32 bits in its shortest form
// from [p, end). On kOk, *value is the number and *size its byte count; on
// a fault, *size is how far the reader got.
inline Leb128Status DecodeLeb128(const unsigned char* p, const unsigned char* end, uint32_t* value,
                                 size_t* size) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < kMaxLeb128Size; ++i) {
    if (p + i >= end) {
      *size = i;
      return Leb128Status::kTruncated;
    }
    const unsigned char byte = p[i];
    v |= static_cast<uint64_t>(byte & 0x7Fu) << (7 * i);
    if ((byte & 0x80u) == 0) {
      *size = i + 1;
      if (i > 0 && byte == 0) return Leb128Status::kOverlong;
      if (v > UINT32_MAX) return Leb128Status::kTooLarge;
      *value = static_cast<uint32_t>(v);
      return Leb128Status::kOk;
    }
  }
  *size = kMaxLeb128Size;
  return Leb128Status::kTooLong;
}

}  // namespace etabul
