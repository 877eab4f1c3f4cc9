// The log file's layout as the reader uses it, taken from the library's own
// description of the format (files/file_format.h, files/coding.h) under the
// names the reader's code reads best with.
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

#include "files/coding.h"
#include "files/file_format.h"

namespace etabul::dump {

constexpr uint8_t kFormatVersion = format::kVersion;
constexpr size_t kHeaderSize = format::kHeaderSize;
constexpr size_t kRecordBytesOffset = format::kRecordCountOffset;
constexpr size_t kCrcOffset = format::kCrcOffset;
constexpr size_t kCrcStart =
    format::kCrcStart;  // the CRC covers the header from here on, then the records
constexpr size_t kErrorsFlagOffset = format::kErrorsOffset;
constexpr size_t kLogRecordFixedSize = format::kLogFixedSize;
constexpr size_t kErrorRecordFixedSize = format::kErrorHeadSize;
// The largest record a writer makes: an error record with all three texts
// and its data block at their limits (a log record is far smaller).
constexpr size_t kLargestRecord = 11 + (2 + 10240) + 2 * (3 + 1048576) + 10485760;

constexpr int32_t kSessionStartId = format::kSessionStartId;
constexpr int32_t kSessionEndId = format::kSessionEndId;
constexpr int32_t kSnapshotValueId = format::kSnapshotValueId;

inline uint16_t GetU16(const unsigned char* p) { return DecodeFixed16(p); }
inline uint32_t GetU32(const unsigned char* p) { return DecodeFixed32(p); }

}  // namespace etabul::dump
