// The log file format, in one place: a 149-byte header, then the records of
// one kind back to back, with no tag, length or separator between them.
// Bytes from 149 + record count on are left over from an interrupted write
// and are not content. Every number is little-endian (files/coding.h).
//
// Header:
//   offset size  field
//        0    1  format version (5)
//        1    4  record bytes that follow the header
//        5    4  CRC-32 of header bytes 9..148, then of every record byte
//        9    1  1 in errors files (error records), else 0
//       10    1  context's bInfo3, as 0 or 1
//       11   16  MD5 of the identity number as "%10llu" (zeros for number 0)
//       27   16  MD5 of the identity code as "%13s" (zeros for an empty code)
//       43    4  dwInfo1
//       47    4  dwInfo2
//       51    4  dwInfo4
//       55    1  byInfo5
//       56    4  dwInfo6
//       60    4  dateInfo7 as seconds since 2000
//       64   16  application GUID
//       80   16  version numbers: first, second, fourth, third
//       96    2  wInfo8
//       98   16  application GUID again
//      114   16  version numbers again, same order
//      130    2  wInfo9
//      132    1  byInfo10
//      133   16  database id
//
// Log record (statistics and snapshot files):
//   u32 date (seconds since 2000), u16 usage, u16 load, u16 save, i32 id,
//   u32 value, u16 context key, LEB128 text length, text (UTF-8)
// Error record (errors files):
//   u32 date, u8 kind (1), u16 low bits of the id, three texts (LEB128
//   length, UTF-8), u32 data length, data bytes
#pragma once

#include <cstdint>

#include "ETabul.h"

namespace etabul::format {

constexpr uint8_t kVersion = 5;
constexpr uint32_t kHeaderSize = 149;

// Header fields.
constexpr uint32_t kVersionOffset = 0;
constexpr uint32_t kRecordCountOffset = 1;
constexpr uint32_t kCrcOffset = 5;
constexpr uint32_t kErrorsOffset = 9;
constexpr uint32_t kInfo3Offset = 10;
constexpr uint32_t kIdNumberDigestOffset = 11;
constexpr uint32_t kIdCodeDigestOffset = 27;
constexpr uint32_t kInfo1Offset = 43;
constexpr uint32_t kInfo2Offset = 47;
constexpr uint32_t kInfo4Offset = 51;
constexpr uint32_t kInfo5Offset = 55;
constexpr uint32_t kInfo6Offset = 56;
constexpr uint32_t kInfo7Offset = 60;
constexpr uint32_t kApplicationOffset = 64;
constexpr uint32_t kVersionNumbersOffset = 80;
constexpr uint32_t kInfo8Offset = 96;
constexpr uint32_t kApplication2Offset = 98;
constexpr uint32_t kVersionNumbers2Offset = 114;
constexpr uint32_t kInfo9Offset = 130;
constexpr uint32_t kInfo10Offset = 132;
constexpr uint32_t kDatabaseIdOffset = 133;
constexpr uint32_t kDigestSize = 16;
constexpr uint32_t kGuidSize = 16;
constexpr uint32_t kDatabaseIdSize = 16;
// Four 32-bit numbers, stored first, second, fourth, third.
constexpr uint32_t kVersionNumbersSize = 16;
// The CRC covers the header from here on, then the records.
constexpr uint32_t kCrcStart = 9;
// Widths of the texts whose MD5 the header keeps.
constexpr int kIdNumberWidth = 10;
constexpr int kIdCodeWidth = 13;

// Log record: the fixed part, then the text.
constexpr uint32_t kLogDateOffset = 0;
constexpr uint32_t kLogUsageOffset = 4;
constexpr uint32_t kLogLoadOffset = 6;
constexpr uint32_t kLogSaveOffset = 8;
constexpr uint32_t kLogIdOffset = 10;
constexpr uint32_t kLogValueOffset = 14;
constexpr uint32_t kLogContextKeyOffset = 18;
constexpr uint32_t kLogFixedSize = 20;

// Error record: date, kind and id, then three texts, then the data block.
constexpr uint32_t kErrorDateOffset = 0;
constexpr uint32_t kErrorKindOffset = 4;
constexpr uint32_t kErrorIdOffset = 5;
constexpr uint32_t kErrorHeadSize = 7;
// The data block's length in front of its bytes.
constexpr uint32_t kBlockLengthSize = 4;
// The fixed bytes of an error record: its head and the data length.
constexpr uint32_t kErrorFixedSize = kErrorHeadSize + kBlockLengthSize;
// The kind byte every error record carries.
constexpr uint8_t kErrorKind = 1;

// Reserved event ids.
constexpr int32_t kSessionStartId = -1;
constexpr int32_t kSessionEndId = -16;
constexpr int32_t kSnapshotValueId = -22;

// Fills a new file's header for the context: version 5, no records, the CRC
// of its identity part.
void BuildHeader(const ETabulContext& context, bool errors, unsigned char header[kHeaderSize]);

}  // namespace etabul::format
