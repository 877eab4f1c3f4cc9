// CRC-32 (reflected polynomial 0xEDB88320, as in zlib and PNG).
#pragma once

#include <cstddef>
#include <cstdint>

// The 256-entry lookup table.
extern const uint32_t g_adwCrc32Table[256];

// CRC-32 of length bytes: all ones in, one table step per byte, complement out.
unsigned Crc32(const unsigned char* data, unsigned length);
// One table step without any complement.
unsigned Crc32Step(unsigned char byte, unsigned crc);

namespace etabul {
// Continues a stored CRC-32 over more bytes: the result is the CRC-32 of
// everything covered so far, as if taken in one piece.
uint32_t Crc32Continue(uint32_t crc, const unsigned char* data, size_t length);
}  // namespace etabul
