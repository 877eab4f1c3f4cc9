/*
 * Turns a host's context record into the fixed-size header of a log file. BuildHeader zeroes the
 * header, fills each field at its own offset, and ends with a CRC-32 over what it wrote. The id
 * number and id code go in only as MD5 digests of their padded text. The helpers above it copy
 * fields out of the packed record by byte offset, and the coding functions then store the numbers
 * little-endian.
 */
#include "files/file_format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "files/coding.h"
#include "files/crc32.h"
#include "files/md5.h"

namespace etabul::format {

namespace {

const unsigned char* Raw(const ETabulContext& context) {
  return reinterpret_cast<const unsigned char*>(&context);
}

// The record is packed: fields are read by copy, never through a pointer of
// their own type.
uint32_t U32(const ETabulContext& context, size_t offset) {
  uint32_t value;
  std::memcpy(&value, Raw(context) + offset, sizeof value);
  return value;
}

uint16_t U16(const ETabulContext& context, size_t offset) {
  uint16_t value;
  std::memcpy(&value, Raw(context) + offset, sizeof value);
  return value;
}

// Version numbers are stored first, second, fourth, third.
void WriteVersion(const ETabulContext& context, unsigned char* p) {
  // Versions 1, 2, 3, 4 in the context come out as 1, 2, 4, 3, each in four bytes.
  static const int kOrder[4] = {0, 1, 3, 2};
  for (int i = 0; i < 4; ++i) {
    EncodeFixed32(p + 4 * i, U32(context, offsetof(ETabulContext, adwVersion) + 4 * kOrder[i]));
  }
}

}  // namespace

void BuildHeader(const ETabulContext& context, bool errors, unsigned char header[kHeaderSize]) {
  // Fields skipped below rely on this: a zero id number or an empty id code leaves its digest all
  // zero.
  std::memset(header, 0, kHeaderSize);
  header[kVersionOffset] = kVersion;
  header[kErrorsOffset] = errors ? 1 : 0;
  // The flag's byte, whatever value the host left in it.
  header[kInfo3Offset] = Raw(context)[offsetof(ETabulContext, bInfo3)] != 0 ? 1 : 0;

  int64_t number;
  std::memcpy(&number, Raw(context) + offsetof(ETabulContext, nIdNumber), sizeof number);
  if (number != 0) {
    // Right-aligned in ten characters; a wider number keeps all its digits.
    char text[32];
    // 42 becomes eight spaces and "42". A negative number is printed as unsigned: -1 gives 20
    // digits, which still fit in text, and the digest then covers all 20.
    int length = std::snprintf(text, sizeof text, "%*" PRIu64, kIdNumberWidth,
                               static_cast<uint64_t>(number));
    Md5(text, static_cast<unsigned>(length), header + kIdNumberDigestOffset);
  }

  // The code as given, cut to its 13 characters.
  const char* code =
      reinterpret_cast<const char*>(Raw(context)) + offsetof(ETabulContext, szIdCode);
  // The count stops at the width because a full field may have no zero byte; the precision below
  // keeps snprintf within the same bounds.
  size_t codeLength = 0;
  while (codeLength < static_cast<size_t>(kIdCodeWidth) && code[codeLength] != '\0') ++codeLength;
  if (codeLength != 0) {
    char text[16];
    // "ABC" becomes ten spaces and "ABC", so the digest always covers exactly kIdCodeWidth
    // characters.
    std::snprintf(text, sizeof text, "%*.*s", kIdCodeWidth, static_cast<int>(codeLength), code);
    Md5(text, kIdCodeWidth, header + kIdCodeDigestOffset);
  }

  EncodeFixed32(header + kInfo1Offset, U32(context, offsetof(ETabulContext, dwInfo1)));
  EncodeFixed32(header + kInfo2Offset, U32(context, offsetof(ETabulContext, dwInfo2)));
  EncodeFixed32(header + kInfo4Offset, U32(context, offsetof(ETabulContext, dwInfo4)));
  header[kInfo5Offset] = Raw(context)[offsetof(ETabulContext, byInfo5)];
  EncodeFixed32(header + kInfo6Offset, U32(context, offsetof(ETabulContext, dwInfo6)));
  ETabulDate date;
  std::memcpy(static_cast<void*>(&date), Raw(context) + offsetof(ETabulContext, dateInfo7),
              sizeof date);
  EncodeFixed32(header + kInfo7Offset, date.AsOffset());
  std::memcpy(header + kApplicationOffset, Raw(context) + offsetof(ETabulContext, guidApplication),
              kGuidSize);
  WriteVersion(context, header + kVersionNumbersOffset);
  EncodeFixed16(header + kInfo8Offset, U16(context, offsetof(ETabulContext, wInfo8)));
  std::memcpy(header + kApplication2Offset, Raw(context) + offsetof(ETabulContext, guidApplication),
              kGuidSize);
  WriteVersion(context, header + kVersionNumbers2Offset);
  EncodeFixed16(header + kInfo9Offset, U16(context, offsetof(ETabulContext, wInfo9)));
  header[kInfo10Offset] = Raw(context)[offsetof(ETabulContext, byInfo10)];
  std::memcpy(header + kDatabaseIdOffset, Raw(context) + offsetof(ETabulContext, abDatabaseId),
              kDatabaseIdSize);

  // Must stay last: a covered byte changed after this would no longer match the stored CRC.
  EncodeFixed32(header + kCrcOffset, Crc32(header + kCrcStart, kHeaderSize - kCrcStart));
}

}  // namespace etabul::format
