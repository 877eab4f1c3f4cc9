#include "log_reader.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <utility>

#include "files/coding.h"
#include "files/crc32.h"
#include "files/file_format.h"

namespace etabul::dump {

namespace {

using etabul::DecodeFixed16;
using etabul::DecodeFixed32;
namespace format = etabul::format;

static_assert(kHeaderSize == format::kHeaderSize && kFormatVersion == format::kVersion &&
                  kCrcStart == format::kCrcStart && kLogRecordFixedSize == format::kLogFixedSize &&
                  kErrorRecordFixedSize == format::kErrorHeadSize,
              "the reader's constants are the format's");

uint32_t U32(const unsigned char* p) { return DecodeFixed32(p); }

std::string Format(const char* format, unsigned long long a, unsigned long long b = 0,
                   unsigned long long c = 0) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// Reads fields of one record from [pos, end) of the file's bytes. The first
// failure leaves an offset and a message and makes every later read fail.
class Cursor {
 public:
  Cursor(const unsigned char* bytes, size_t pos, size_t end)
      : m_bytes(bytes), m_pos(pos), m_end(end) {}

  size_t pos() const { return m_pos; }
  size_t left() const { return m_end - m_pos; }
  bool failed() const { return m_failed; }
  uint64_t faultOffset() const { return m_faultOffset; }
  const std::string& fault() const { return m_fault; }

  bool Need(size_t n, const char* what) {
    if (m_failed) return false;
    if (left() >= n) return true;
    return Fail(m_pos,
                std::string(what) +
                    Format(" needs %llu bytes, only %llu left before byte %llu", n, left(), m_end));
  }

  uint8_t U8() { return m_bytes[m_pos++]; }
  uint16_t U16() {
    uint16_t v = DecodeFixed16(m_bytes + m_pos);
    m_pos += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t v = DecodeFixed32(m_bytes + m_pos);
    m_pos += 4;
    return v;
  }

  // An unsigned LEB128 number of at most 32 bits in its shortest form.
  bool Leb128(const char* what, uint32_t* value) {
    if (m_failed) return false;
    const size_t start = m_pos;
    size_t used = 0;
    const etabul::Leb128Status status =
        etabul::DecodeLeb128(m_bytes + m_pos, m_bytes + m_end, value, &used);
    m_pos += used;
    switch (status) {
      case etabul::Leb128Status::kOk:
        return true;
      case etabul::Leb128Status::kTruncated:
        return Fail(m_pos, std::string(what) +
                               Format(" (LEB128 from byte %llu) runs past the end at byte %llu",
                                      start, m_end));
      case etabul::Leb128Status::kOverlong:
        return Fail(start, std::string(what) + " is an overlong LEB128 (a shorter form exists)");
      case etabul::Leb128Status::kTooLarge:
        return Fail(start, std::string(what) + " is a LEB128 over 32 bits");
      case etabul::Leb128Status::kTooLong:
        break;
    }
    return Fail(start, std::string(what) + " is a LEB128 longer than 5 bytes");
  }

  // n bytes as a view into the file's bytes.
  bool Bytes(uint32_t n, const char* what, std::string_view* out) {
    if (m_failed) return false;
    if (left() < n) {
      return Fail(m_pos, std::string(what) +
                             Format(" of %llu bytes runs past the end at byte %llu", n, m_end));
    }
    *out = std::string_view(reinterpret_cast<const char*>(m_bytes + m_pos), n);
    m_pos += n;
    return true;
  }

  // A text: LEB128 length, then that many bytes.
  bool Text(const char* what, std::string_view* out) {
    uint32_t length = 0;
    std::string name = std::string(what) + " length";
    return Leb128(name.c_str(), &length) && Bytes(length, what, out);
  }

 private:
  bool Fail(size_t offset, std::string message) {
    m_failed = true;
    m_faultOffset = offset;
    m_fault = std::move(message);
    return false;
  }

  const unsigned char* m_bytes;
  size_t m_pos;
  size_t m_end;
  bool m_failed = false;
  uint64_t m_faultOffset = 0;
  std::string m_fault;
};

void ReadVersion(const unsigned char* p, uint32_t version[4]) {
  // The file keeps the first, second, fourth and third numbers, in that order.
  version[0] = U32(p);
  version[1] = U32(p + 4);
  version[3] = U32(p + 8);
  version[2] = U32(p + 12);
}

void ReadHeader(const unsigned char* p, FileHeader* h) {
  h->version = p[format::kVersionOffset];
  h->recordBytes = U32(p + format::kRecordCountOffset);
  h->crc = U32(p + format::kCrcOffset);
  h->errorsFlag = p[format::kErrorsOffset];
  h->info3 = p[format::kInfo3Offset];
  const unsigned char* number = p + format::kIdNumberDigestOffset;
  std::copy(number, number + format::kDigestSize, h->idNumberDigest);
  const unsigned char* code = p + format::kIdCodeDigestOffset;
  std::copy(code, code + format::kDigestSize, h->idCodeDigest);
  h->info1 = U32(p + format::kInfo1Offset);
  h->info2 = U32(p + format::kInfo2Offset);
  h->info4 = U32(p + format::kInfo4Offset);
  h->info5 = p[format::kInfo5Offset];
  h->info6 = U32(p + format::kInfo6Offset);
  h->info7 = U32(p + format::kInfo7Offset);
  const unsigned char* application = p + format::kApplicationOffset;
  std::copy(application, application + format::kGuidSize, h->application);
  ReadVersion(p + format::kVersionNumbersOffset, h->appVersion);
  h->info8 = DecodeFixed16(p + format::kInfo8Offset);
  const unsigned char* application2 = p + format::kApplication2Offset;
  std::copy(application2, application2 + format::kGuidSize, h->application2);
  ReadVersion(p + format::kVersionNumbers2Offset, h->appVersion2);
  h->info9 = DecodeFixed16(p + format::kInfo9Offset);
  h->info10 = p[format::kInfo10Offset];
  const unsigned char* database = p + format::kDatabaseIdOffset;
  std::copy(database, database + format::kDatabaseIdSize, h->databaseId);
}

}  // namespace

void LogFile::AddProblem(uint64_t offset, std::string message) {
  problems.push_back(Problem{offset, std::move(message)});
}

void LogFile::Parse(std::string filePath, std::vector<unsigned char> bytes, uint64_t size) {
  path = std::move(filePath);
  m_bytes = std::move(bytes);
  fileSize = size;
  headerRead = false;
  crcChecked = false;
  computedCrc = 0;
  strayBytes = 0;
  logs.clear();
  errors.clear();
  problems.clear();

  const size_t available = m_bytes.size();
  if (available < kHeaderSize) {
    AddProblem(available, available == 0 ? "empty file: no header"
                                         : Format("truncated header: it needs %llu bytes, the "
                                                  "file ends at byte %llu",
                                                  kHeaderSize, available));
    return;
  }
  ReadHeader(m_bytes.data(), &header);
  headerRead = true;
  if (header.version != kFormatVersion) {
    AddProblem(0, Format("unknown format version %llu (this reader knows version %llu)",
                         header.version, kFormatVersion));
    return;
  }

  const uint64_t contentEnd = kHeaderSize + static_cast<uint64_t>(header.recordBytes);
  size_t recordsEnd = available;
  if (fileSize < contentEnd || available < contentEnd) {
    AddProblem(std::min<uint64_t>(fileSize, available),
               Format("the header counts %llu record bytes, which end at byte %llu, but the file "
                      "ends at byte %llu",
                      header.recordBytes, contentEnd, std::min<uint64_t>(fileSize, available)));
  } else {
    recordsEnd = static_cast<size_t>(contentEnd);
    strayBytes = fileSize - contentEnd;
    computedCrc = Crc32(m_bytes.data() + kCrcStart, static_cast<unsigned>(kHeaderSize - kCrcStart));
    computedCrc =
        etabul::Crc32Continue(computedCrc, m_bytes.data() + kHeaderSize, header.recordBytes);
    crcChecked = true;
    if (computedCrc != header.crc) {
      AddProblem(5, Format("CRC-32 mismatch: the header says 0x%08llX, the content gives 0x%08llX",
                           header.crc, computedCrc));
    }
  }
  DecodeRecords(recordsEnd);
}

void LogFile::DecodeRecords(size_t end) {
  const bool errorFile = header.HoldsErrorRecords();
  size_t pos = kHeaderSize;
  while (pos < end) {
    Cursor in(m_bytes.data(), pos, end);
    if (errorFile) {
      ErrorRecord r;
      r.offset = pos;
      if (in.Need(kErrorRecordFixedSize, "error record")) {
        r.date = in.U32();
        r.kind = in.U8();
        r.id = in.U16();
      }
      in.Text("first text", &r.text1);
      in.Text("second text", &r.text2);
      in.Text("third text", &r.text3);
      if (in.Need(4, "data length")) {
        const uint32_t length = in.U32();
        in.Bytes(length, "data", &r.data);
      }
      if (!in.failed()) errors.push_back(r);
    } else {
      LogRecord r;
      r.offset = pos;
      if (in.Need(kLogRecordFixedSize, "log record")) {
        r.date = in.U32();
        r.usage = in.U16();
        r.load = in.U16();
        r.save = in.U16();
        r.id = static_cast<int32_t>(in.U32());
        r.value = in.U32();
        r.contextKey = in.U16();
      }
      in.Text("text", &r.text);
      if (!in.failed()) logs.push_back(r);
    }
    if (in.failed()) {
      AddProblem(in.faultOffset(),
                 std::string(errorFile ? "error" : "log") +
                     Format(" record %llu (from byte %llu): ", RecordCount() + 1, pos) +
                     in.fault());
      return;  // nothing tells where the next record starts
    }
    pos = in.pos();
  }
}

bool ReadLogFile(const std::string& path, LogFile* file, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open";
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(0, std::ios::beg);
  if (end < 0 || !in) {
    *error = "cannot read";
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(end);

  // The header first; then only as much as it says is content.
  std::vector<unsigned char> bytes(static_cast<size_t>(std::min<uint64_t>(size, kHeaderSize)));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<size_t>(in.gcount()) != bytes.size()) {
    *error = "cannot read";
    return false;
  }
  if (bytes.size() == kHeaderSize && bytes[0] == kFormatVersion) {
    const uint64_t want = std::min<uint64_t>(size, kHeaderSize + U32(bytes.data() + 1));
    if (want > std::numeric_limits<size_t>::max() / 2) {
      *error = "too large to read into memory";
      return false;
    }
    const size_t rest = static_cast<size_t>(want) - kHeaderSize;
    bytes.resize(static_cast<size_t>(want));
    in.read(reinterpret_cast<char*>(bytes.data() + kHeaderSize),
            static_cast<std::streamsize>(rest));
    if (static_cast<size_t>(in.gcount()) != rest) {
      *error = "cannot read";
      return false;
    }
  }
  file->Parse(path, std::move(bytes), size);
  return true;
}

}  // namespace etabul::dump
