// Reads one ETabul log file: checks its header, its byte count and its
// CRC-32, then decodes its records. Nothing in the file is trusted: every
// length is checked against the bytes that are left, and every fault is
// reported with the byte offset where it was found.
//
// File layout, as the library writes it (little-endian throughout):
//   0..148                 header (see FileHeader)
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
#include <string>
#include <string_view>
#include <vector>

namespace etabul::dump {

constexpr uint8_t kFormatVersion = 5;
constexpr size_t kHeaderSize = 149;
constexpr size_t kCrcStart = 9;  // the CRC covers the header from here on, then the records
constexpr size_t kLogRecordFixedSize = 20;
constexpr size_t kErrorRecordFixedSize = 7;
constexpr int32_t kSessionStartId = -1;
constexpr int32_t kSessionEndId = -16;
constexpr int32_t kSnapshotValueId = -22;

// The 149-byte header, field by field.
struct FileHeader {
  uint8_t version = 0;              //   0
  uint32_t recordBytes = 0;         //   1: bytes of records after the header
  uint32_t crc = 0;                 //   5: CRC-32 of bytes 9..148+recordBytes
  uint8_t errorsFlag = 0;           //   9: 1 in errors files (error records)
  uint8_t info3 = 0;                //  10
  uint8_t idNumberDigest[16] = {};  //  11: MD5 of the identity number's text
  uint8_t idCodeDigest[16] = {};    //  27: MD5 of the identity code's text
  uint32_t info1 = 0;               //  43
  uint32_t info2 = 0;               //  47
  uint32_t info4 = 0;               //  51
  uint8_t info5 = 0;                //  55
  uint32_t info6 = 0;               //  56
  uint32_t info7 = 0;               //  60: a date, seconds since 2000 (0: none)
  uint8_t application[16] = {};     //  64: GUID bytes as in memory
  uint32_t appVersion[4] = {};      //  80: in the host's order (the file keeps 1, 2, 4, 3)
  uint16_t info8 = 0;               //  96
  uint8_t application2[16] = {};    //  98
  uint32_t appVersion2[4] = {};     // 114: in the host's order
  uint16_t info9 = 0;               // 130
  uint8_t info10 = 0;               // 132
  uint8_t databaseId[16] = {};      // 133

  bool HoldsErrorRecords() const { return errorsFlag == 1; }
};

// Texts and data point into the LogFile that holds the record.
struct LogRecord {
  uint64_t offset = 0;  // of the record's first byte in the file
  uint32_t date = 0;    // seconds since 2000-01-01 00:00:00, local time
  uint16_t usage = 0;   // spans in their 16-bit form
  uint16_t load = 0;
  uint16_t save = 0;
  int32_t id = 0;
  uint32_t value = 0;
  uint16_t contextKey = 0;
  std::string_view text;
};

struct ErrorRecord {
  uint64_t offset = 0;
  uint32_t date = 0;
  uint8_t kind = 0;
  uint16_t id = 0;  // the file keeps the low 16 bits of the host's id
  std::string_view text1;
  std::string_view text2;
  std::string_view text3;
  std::string_view data;
};

// A fault in the file: where it is and what is wrong.
struct Problem {
  uint64_t offset = 0;
  std::string message;
};

// What one file held. Records refer to the bytes the object owns, so it can
// be moved but not copied.
class LogFile {
 public:
  LogFile() = default;
  LogFile(LogFile&&) = default;
  LogFile& operator=(LogFile&&) = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  std::string path;
  uint64_t fileSize = 0;
  bool headerRead = false;  // all 149 header bytes were there
  FileHeader header;
  bool crcChecked = false;  // every byte the CRC covers was there
  uint32_t computedCrc = 0;
  uint64_t strayBytes = 0;  // bytes after the records (not content, not damage)
  std::vector<LogRecord> logs;
  std::vector<ErrorRecord> errors;
  std::vector<Problem> problems;  // empty when the file verified

  bool Verified() const { return problems.empty(); }
  bool HoldsErrorRecords() const { return headerRead && header.HoldsErrorRecords(); }
  size_t RecordCount() const { return logs.size() + errors.size(); }

  // Checks and decodes bytes that were read from a file of fileSize bytes
  // (bytes may stop short of fileSize: nothing past the content is needed).
  void Parse(std::string path, std::vector<unsigned char> bytes, uint64_t fileSize);

 private:
  void AddProblem(uint64_t offset, std::string message);
  void DecodeRecords(size_t end);
  std::vector<unsigned char> m_bytes;
};

// Reads and checks a file. False (with *error set) only when the file cannot
// be read at all; damage inside a readable file is in file->problems.
bool ReadLogFile(const std::string& path, LogFile* file, std::string* error);

}  // namespace etabul::dump
