// The log file format: a 149-byte header, then the records back to back.
//
//   offset size  field
//        0    1  version (5)
//        1    4  record bytes that follow the header
//        5    4  CRC-32 of header bytes 9..148, then of every record byte
//        9    1  1 in errors files, else 0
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
//       80   16  version: first, second, fourth, third
//       96    2  wInfo8
//       98   16  application GUID again
//      114   16  version again, same order
//      130    2  wInfo9
//      132    1  byInfo10
//      133   16  database id
#pragma once

#include <cstdint>

#include "ETabul.h"

namespace etabul::format {

constexpr uint8_t kVersion = 5;
constexpr uint32_t kHeaderSize = 149;
constexpr uint32_t kRecordCountOffset = 1;
constexpr uint32_t kCrcOffset = 5;
constexpr uint32_t kErrorsOffset = 9;
// The CRC covers the header from here on, then the records.
constexpr uint32_t kCrcStart = 9;

// Fills a new file's header for the context: version 5, no records, the CRC
// of its identity part.
void BuildHeader(const ETabulContext& context, bool errors, unsigned char header[kHeaderSize]);

uint32_t ReadU32(const unsigned char* p);
void WriteU32(unsigned char* p, uint32_t value);

}  // namespace etabul::format
