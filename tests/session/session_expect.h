// Expected log-file bytes computed from the file format itself (header
// table, record layouts, naming rule), independent of the library's writer,
// record classes and naming code. Only the standard digests are borrowed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ETabul.h"
#include "files/crc32.h"
#include "files/md5.h"
#include "support/test_env.h"

namespace etabul::expect {

using Bytes = std::vector<unsigned char>;

// Stores the low byte first and drops anything above 16 bits: 0x1234 becomes 34 12.
inline void PutU16(Bytes* out, uint32_t v) {
  out->push_back(static_cast<unsigned char>(v & 0xFF));
  out->push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}
// Low byte first as well. Negative ids arrive cast to unsigned, so -1 is stored as FF FF FF FF.
inline void PutU32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}
inline void PutBytes(Bytes* out, const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  out->insert(out->end(), b, b + n);
}
// The length counts bytes, not characters, and goes out seven bits at a time, lowest first, with
// the top bit set while more follow: 300 becomes AC 02. An empty text is a single 0 byte.
inline void PutText(Bytes* out, const std::string& text) {
  uint32_t v = static_cast<uint32_t>(text.size());
  while (v >= 128) {
    out->push_back(static_cast<unsigned char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<unsigned char>(v));
  PutBytes(out, text.data(), text.size());
}

inline Bytes Md5Of(const std::string& text) {
  unsigned char digest[16];
  Md5(text.data(), static_cast<unsigned>(text.size()), digest);
  return Bytes(digest, digest + 16);
}

inline std::string Hex(const Bytes& bytes) {
  std::string out;
  // Two digits plus the terminator that snprintf adds.
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Seconds from 2000-01-01 00:00:00 for a date from 2000 on (civil calendar,
// days counted from 1970-01-01 by the usual era arithmetic).
inline uint32_t Offset(int year, int month, int day, int hour, int minute, int second) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end, where it shifts no later month. 2000-01-01 gives day 10957 and
  // 2000-03-01 gives 11017, 60 days apart.
  auto daysFromCivil = [](int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
  };
  const int64_t days = daysFromCivil(year, month, day) - daysFromCivil(2000, 1, 1);
  // For 2016-03-14 12:34:56, 5917 days and 45296 seconds give 511274096.
  return static_cast<uint32_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

// The key of a context's log records: 0 without origin, 1 with the fixed
// flag, else the last two bytes of the origin's MD5 (0 and 1 become 3).
inline uint16_t Key(const ETabulContext& c) {
  // An empty origin wins over the fixed flag.
  if (c.szOrigin[0] == '\0') return 0;
  if (c.dwOriginFixed != 0) return 1;
  // The origin may fill its array without a terminator, so the scan stops at the array's size.
  size_t n = 0;
  while (n < sizeof c.szOrigin && c.szOrigin[n] != '\0') ++n;
  const Bytes d = Md5Of(std::string(c.szOrigin, n));
  const uint16_t key = static_cast<uint16_t>(d[14] | (d[15] << 8));
  // 0 and 1 already stand for the two cases above, so a digest ending in 01 00 yields 3 instead of
  // 1.
  return key <= 1 ? 3 : key;
}

struct Log {
  uint32_t date;
  // Spans go in already encoded: a usage of 2 hours is passed as 0xFFFE.
  uint16_t usage, load, save;
  int32_t id;
  uint32_t value;
  uint16_t key;
  std::string text;  // UTF-8 as stored
};

// Fields are written one by one, so struct padding never gets in. The text's length byte follows
// 20 fixed bytes, which LogRecords in the session fixture relies on to find the next record.
inline Bytes Encode(const Log& r) {
  Bytes out;
  PutU32(&out, r.date);
  PutU16(&out, r.usage);
  PutU16(&out, r.load);
  PutU16(&out, r.save);
  PutU32(&out, static_cast<uint32_t>(r.id));
  PutU32(&out, r.value);
  PutU16(&out, r.key);
  PutText(&out, r.text);
  return out;
}

struct Error {
  uint32_t date;
  int32_t id;
  std::string text1, text2, text3;
  Bytes data;
};

inline Bytes Encode(const Error& r) {
  Bytes out;
  PutU32(&out, r.date);
  out.push_back(1);
  // Only the low 16 bits of the id are kept, so ids 65536 apart encode alike.
  PutU16(&out, static_cast<uint32_t>(r.id) & 0xFFFF);
  PutText(&out, r.text1);
  PutText(&out, r.text2);
  PutText(&out, r.text3);
  // Unlike the texts, the data has a fixed four-byte length, present even when it is empty.
  PutU32(&out, static_cast<uint32_t>(r.data.size()));
  PutBytes(&out, r.data.data(), r.data.size());
  return out;
}

// Header bytes 9 to 148: what identifies the file; the CRC starts here.
inline Bytes HeaderIdentity(const ETabulContext& c, bool errors, uint32_t dateInfo7Offset) {
  Bytes out;
  out.push_back(errors ? 1 : 0);
  unsigned char info3 = 0;
  // Copies the raw byte, so any nonzero value is written as 1.
  std::memcpy(&info3, &c.bInfo3, 1);
  out.push_back(info3 != 0 ? 1 : 0);
  char text[32];
  if (c.nIdNumber != 0) {
    // The digest covers the padded text: 42 is hashed with eight spaces before it. A number of
    // zero is not hashed but leaves 16 zero bytes.
    std::snprintf(text, sizeof text, "%10llu", static_cast<unsigned long long>(c.nIdNumber));
    const Bytes d = Md5Of(text);
    out.insert(out.end(), d.begin(), d.end());
  } else {
    out.insert(out.end(), 16, 0);
  }
  if (c.szIdCode[0] != '\0') {
    // Padded to 13 characters before hashing, so CHILD3 gets seven leading spaces; a code of up to
    // 16 bytes is not cut.
    std::snprintf(text, sizeof text, "%13s",
                  std::string(c.szIdCode, strnlen(c.szIdCode, 16)).c_str());
    const Bytes d = Md5Of(text);
    out.insert(out.end(), d.begin(), d.end());
  } else {
    out.insert(out.end(), 16, 0);
  }
  PutU32(&out, c.dwInfo1);
  PutU32(&out, c.dwInfo2);
  PutU32(&out, c.dwInfo4);
  out.push_back(c.byInfo5);
  PutU32(&out, c.dwInfo6);
  PutU32(&out, dateInfo7Offset);
  // Application id and version appear twice, with wInfo8 only between the two copies.
  for (int twice = 0; twice < 2; ++twice) {
    PutBytes(&out, &c.guidApplication, 16);
    PutU32(&out, c.adwVersion[0]);
    PutU32(&out, c.adwVersion[1]);
    PutU32(&out, c.adwVersion[3]);
    PutU32(&out, c.adwVersion[2]);
    if (twice == 0) PutU16(&out, c.wInfo8);
  }
  PutU16(&out, c.wInfo9);
  out.push_back(c.byInfo10);
  PutBytes(&out, c.abDatabaseId, 16);
  return out;
}

// A whole file: header with its count and CRC, then the records.
inline Bytes File(const Bytes& identity, const std::vector<Bytes>& records) {
  // The CRC covers identity and records but not the nine bytes before them, which hold the count
  // and the CRC itself.
  Bytes covered = identity;
  uint32_t count = 0;
  for (const Bytes& r : records) {
    covered.insert(covered.end(), r.begin(), r.end());
    // Counts bytes, not records: two log records without text add up to 42.
    count += static_cast<uint32_t>(r.size());
  }
  Bytes out;
  out.push_back(5);
  PutU32(&out, count);
  PutU32(&out, Crc32(covered.data(), static_cast<unsigned>(covered.size())));
  out.insert(out.end(), covered.begin(), covered.end());
  return out;
}

// The file name (without folder): number_code_digest.ext.
inline std::string FileName(const ETabulContext& c, bool errors) {
  char guid[64];
  GUID g;  // the context is packed: copy the field out before reading it
  std::memcpy(&g, &c.guidApplication, sizeof g);
  std::snprintf(guid, sizeof guid, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  uint64_t low = 0, high = 0;
  // Each half of the database id is read with its first byte lowest, so an id starting 9, 9, 9 and
  // then zeros prints its low half as 0000000000090909.
  for (int i = 7; i >= 0; --i) low = (low << 8) | c.abDatabaseId[i];
  for (int i = 15; i >= 8; --i) high = (high << 8) | c.abDatabaseId[i];
  char identity[256];
  std::snprintf(identity, sizeof identity, "%s_%02u.%02u.%02u.%05u_%016llx%016llx", guid,
                c.adwVersion[0], c.adwVersion[1], c.adwVersion[2], c.adwVersion[3],
                static_cast<unsigned long long>(low), static_cast<unsigned long long>(high));
  // A zero number leaves this part empty, and the name then starts with the underscore.
  std::string number;
  if (c.nIdNumber != 0) number = std::to_string(c.nIdNumber);
  // Number and code stay readable and unpadded, unlike in the header digests. The two files of a
  // context differ only in extension.
  return number + "_" + std::string(c.szIdCode, strnlen(c.szIdCode, 16)) + "_" +
         Hex(Md5Of(identity)) + (errors ? ".error" : ".log");
}

}  // namespace etabul::expect
