#include "files/file_format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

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

void WriteU16(unsigned char* p, uint16_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}

// Version numbers are stored first, second, fourth, third.
void WriteVersion(const ETabulContext& context, unsigned char* p) {
  static const int kOrder[4] = {0, 1, 3, 2};
  for (int i = 0; i < 4; ++i) {
    WriteU32(p + 4 * i, U32(context, offsetof(ETabulContext, adwVersion) + 4 * kOrder[i]));
  }
}

}  // namespace

uint32_t ReadU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteU32(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

void BuildHeader(const ETabulContext& context, bool errors, unsigned char header[kHeaderSize]) {
  std::memset(header, 0, kHeaderSize);
  header[0] = kVersion;
  header[kErrorsOffset] = errors ? 1 : 0;
  // The flag's byte, whatever value the host left in it.
  header[10] = Raw(context)[offsetof(ETabulContext, bInfo3)] != 0 ? 1 : 0;

  int64_t number;
  std::memcpy(&number, Raw(context) + offsetof(ETabulContext, nIdNumber), sizeof number);
  if (number != 0) {
    // Right-aligned in ten characters; a wider number keeps all its digits.
    char text[32];
    int length = std::snprintf(text, sizeof text, "%10" PRIu64, static_cast<uint64_t>(number));
    Md5(text, static_cast<unsigned>(length), header + 11);
  }

  // The code as given, cut to its 13 characters.
  const char* code =
      reinterpret_cast<const char*>(Raw(context)) + offsetof(ETabulContext, szIdCode);
  size_t codeLength = 0;
  while (codeLength < 13 && code[codeLength] != '\0') ++codeLength;
  if (codeLength != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "%13.*s", static_cast<int>(codeLength), code);
    Md5(text, 13, header + 27);
  }

  WriteU32(header + 43, U32(context, offsetof(ETabulContext, dwInfo1)));
  WriteU32(header + 47, U32(context, offsetof(ETabulContext, dwInfo2)));
  WriteU32(header + 51, U32(context, offsetof(ETabulContext, dwInfo4)));
  header[55] = Raw(context)[offsetof(ETabulContext, byInfo5)];
  WriteU32(header + 56, U32(context, offsetof(ETabulContext, dwInfo6)));
  ETabulDate date;
  std::memcpy(static_cast<void*>(&date), Raw(context) + offsetof(ETabulContext, dateInfo7),
              sizeof date);
  WriteU32(header + 60, date.AsOffset());
  std::memcpy(header + 64, Raw(context) + offsetof(ETabulContext, guidApplication), 16);
  WriteVersion(context, header + 80);
  WriteU16(header + 96, U16(context, offsetof(ETabulContext, wInfo8)));
  std::memcpy(header + 98, Raw(context) + offsetof(ETabulContext, guidApplication), 16);
  WriteVersion(context, header + 114);
  WriteU16(header + 130, U16(context, offsetof(ETabulContext, wInfo9)));
  header[132] = Raw(context)[offsetof(ETabulContext, byInfo10)];
  std::memcpy(header + 133, Raw(context) + offsetof(ETabulContext, abDatabaseId), 16);

  WriteU32(header + kCrcOffset, Crc32(header + kCrcStart, kHeaderSize - kCrcStart));
}

}  // namespace etabul::format
