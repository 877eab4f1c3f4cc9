// Reads ETabul log files in bounded memory. ReadLogFile checks a file once
// (header, byte count, CRC-32, every record's framing) and keeps what it
// found but no records; RecordStream then gives the records one by one, read
// again in chunks. Nothing in a file is trusted: every length is checked
// against the bytes that are left, and every fault is reported with the byte
// offset where it was found.
//
// A file that is being written stays consistent for us: the header is read
// under the shared side of the lock the writer holds while it appends, and
// the file's size is taken under the same lock. The bytes the header counts
// never change afterwards (files only grow), so they are read without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_identity.h"
#include "file_layout.h"

namespace etabul::dump {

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

// Texts and data point into the stream's buffer: valid until its next read.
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

// One record of either kind.
struct Record {
  bool isError = false;
  LogRecord log;
  ErrorRecord error;

  uint32_t date() const { return isError ? error.date : log.date; }
  int32_t id() const { return isError ? static_cast<int32_t>(error.id) : log.id; }
  uint64_t offset() const { return isError ? error.offset : log.offset; }
};

// A fault in the file: where it is and what is wrong.
struct Problem {
  uint64_t offset = 0;
  std::string message;
};

// What a check of one file found.
struct LogFile {
  std::string path;
  FileIdentity identity;
  uint64_t fileSize = 0;    // when the header was read
  bool headerRead = false;  // all 149 header bytes were there
  FileHeader header;
  // Empty, or header byte 0 is 0 (a header write that failed): not damage,
  // the library starts such a file afresh on its next write.
  bool empty = false;
  bool crcChecked = false;  // every byte the CRC covers was there
  uint32_t computedCrc = 0;
  uint64_t strayBytes = 0;  // bytes after the records (not content, not damage)
  uint64_t logCount = 0;    // records decoded, up to the first fault
  uint64_t errorCount = 0;
  uint64_t recordsEnd = kHeaderSize;  // offset after the last record decoded
  uint32_t firstDate = 0;             // of the records decoded (0 when none)
  uint32_t lastDate = 0;
  bool unlocked = false;          // the writer held its lock too long: read without it
  std::vector<Problem> problems;  // empty when the file verified

  bool Verified() const { return problems.empty(); }
  bool KnownFormat() const { return headerRead && header.version == kFormatVersion; }
  bool HoldsErrorRecords() const { return headerRead && header.HoldsErrorRecords(); }
  uint64_t RecordCount() const { return logCount + errorCount; }
};

// Where a stream's bytes come from: a file on disk or bytes in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes at offset; fewer only at the end. False, with *error, on
  // an I/O error.
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got, std::string* error) = 0;
};

// A log file opened for reading.
class LogFileSource : public ByteSource {
 public:
  // Null, with *error set to the reason ("Permission denied").
  static std::unique_ptr<LogFileSource> Open(const std::string& path, std::string* error);
  ~LogFileSource() override;

  // The header bytes (up to 149; fewer in a shorter file) and the file's
  // size, taken together under the shared lock, waiting at most lockWaitMs
  // for a writer to finish. *locked tells whether the lock was had.
  bool Snapshot(uint32_t lockWaitMs, std::vector<unsigned char>* header, uint64_t* size,
                bool* locked, std::string* error);
  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got, std::string* error) override;

  class File;

 private:
  explicit LogFileSource(std::unique_ptr<File> file);
  std::unique_ptr<File> m_file;
};

// Bytes in memory as a source of a file of that size.
std::shared_ptr<ByteSource> MemorySource(std::vector<unsigned char> bytes);

// How long a reader waits for a writer to release a file before it reads
// without the lock. The library's writer holds it for one append.
constexpr uint32_t kLockWaitMs = 3000;

// Bytes a stream reads at once. It keeps at most one whole record of the
// largest size a writer makes and a chunk.
constexpr size_t kDefaultChunkBytes = size_t{1} << 20;

// The records of a checked file in file order, up to its first fault.
class RecordStream {
 public:
  // Reads file's records from source; chunkBytes bounds each read.
  RecordStream(const LogFile& file, std::shared_ptr<ByteSource> source,
               size_t chunkBytes = kDefaultChunkBytes);
  // Reads records in [start, end) of a source.
  RecordStream(bool errorRecords, std::shared_ptr<ByteSource> source, uint64_t start, uint64_t end,
               size_t chunkBytes = kDefaultChunkBytes);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // The next record; false at the end, at a fault or an I/O error (then
  // problem() tells it). The record's views stay valid until the next call.
  bool Next(Record* record);
  // After Next returned false: the fault, if any.
  const Problem* problem() const;
  // Offset after the last record given.
  uint64_t position() const;

  class Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// Reads and checks a file. False (with *error set to the reason) only when
// the file cannot be opened or read at all; damage inside a readable file is
// in file->problems. *source (when given) keeps the open file for a
// RecordStream.
bool ReadLogFile(const std::string& path, LogFile* file, std::string* error,
                 std::shared_ptr<ByteSource>* source = nullptr, uint32_t lockWaitMs = kLockWaitMs);
// The same on bytes in memory that stand for a file of fileSize bytes (the
// bytes may stop short of fileSize: nothing past the content is needed).
void ParseLogBytes(std::string path, const std::vector<unsigned char>& bytes, uint64_t fileSize,
                   LogFile* file);

// A file with all its records in memory, for small files (tests, fuzzing):
// the texts are copies the object owns, so it can be moved but not copied.
struct LoadedLogFile : LogFile {
  LoadedLogFile() = default;
  LoadedLogFile(LoadedLogFile&&) = default;
  LoadedLogFile& operator=(LoadedLogFile&&) = default;
  LoadedLogFile(const LoadedLogFile&) = delete;
  LoadedLogFile& operator=(const LoadedLogFile&) = delete;

  std::vector<LogRecord> logs;
  std::vector<ErrorRecord> errors;

  // Checks and decodes bytes that stand for a file of fileSize bytes.
  void Parse(std::string path, std::vector<unsigned char> bytes, uint64_t fileSize);

 private:
  friend bool LoadLogFile(const std::string& path, LoadedLogFile* file, std::string* error);
  void Collect(const std::shared_ptr<ByteSource>& source);
  std::unique_ptr<std::vector<std::string>> m_texts;
};

// ReadLogFile, then every record into file->logs and file->errors.
bool LoadLogFile(const std::string& path, LoadedLogFile* file, std::string* error);

// The CRC-32 of header bytes 9..148 and the first recordBytes record bytes,
// as the header would hold it for that count. False when the bytes are not
// all there.
bool PrefixCrc(ByteSource* source, uint32_t recordBytes, uint32_t* crc, std::string* error);

}  // namespace etabul::dump
