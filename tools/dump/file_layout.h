// The log file's layout as the reader knows it: sizes, offsets, the format
// version, the ids the library reserves and the little-endian fields. Kept
// in this one place so that the reader can follow the library's own
// definitions when they move.
//
// File layout (little-endian throughout):
//   0..148                 header (see FileHeader in log_reader.h)
//   149..148+recordBytes   records, back to back, no tag or length between them
//   149+recordBytes..      stray bytes of an interrupted write, not content
//
// Log record:   u32 date, u16 usage, u16 load, u16 save, i32 id, u32 value,
//               u16 context key, LEB128 text length, text (UTF-8)
// Error record: u32 date, u8 kind, u16 id, three texts (LEB128 length + UTF-8),
//               u32 data length, data bytes
#pragma once

#include <cstddef>
#include <cstdint>

namespace etabul::dump {

constexpr uint8_t kFormatVersion = 5;
constexpr size_t kHeaderSize = 149;
constexpr size_t kRecordBytesOffset = 1;
constexpr size_t kCrcOffset = 5;
constexpr size_t kCrcStart = 9;  // the CRC covers the header from here on, then the records
constexpr size_t kErrorsFlagOffset = 9;
constexpr size_t kLogRecordFixedSize = 20;
constexpr size_t kErrorRecordFixedSize = 7;
// The largest record a writer makes: an error record with all three texts
// and its data block at their limits (a log record is far smaller).
constexpr size_t kLargestRecord = 11 + (2 + 10240) + 2 * (3 + 1048576) + 10485760;

constexpr int32_t kSessionStartId = -1;
constexpr int32_t kSessionEndId = -16;
constexpr int32_t kSnapshotValueId = -22;

inline uint16_t GetU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t GetU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace etabul::dump
