/*
 * Reads a log file without holding it whole in memory: takes a snapshot of header and size, checks
 * the header, then streams the records through a sliding window while computing the checksum over
 * the same bytes. Damage is not an error of the call; it is recorded as a problem with its offset,
 * and the records before it stay usable. The check also finds where the sound records end, and
 * later streams over the same file stop there. Texts in a streamed record are views into the
 * window and last until the next record is asked for; loading a file whole copies them.
 */
#include "log_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <utility>

#include "files/crc32.h"
#include "platform/reader/read_file.h"

namespace etabul::dump {

namespace {

// Every argument is an unsigned long long, so the format may use %llu or %llX, at most three
// times. The result is cut at 255 characters; names of variable length are joined outside.
std::string Format(const char* format, unsigned long long a, unsigned long long b = 0,
                   unsigned long long c = 0) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// Reads fields of one record from [pos, end) of a window of the file's
// bytes; base is the file offset of the window's first byte. The first
// failure leaves an offset and a message and makes every later read fail;
// short() tells a failure for want of bytes, which more bytes may mend.
class Cursor {
 public:
  // pos and end are indexes into bytes. Adding base to an index gives the file offset used in
  // messages.
  Cursor(const unsigned char* bytes, size_t pos, size_t end, uint64_t base)
      : m_bytes(bytes), m_pos(pos), m_end(end), m_base(base) {}

  size_t pos() const { return m_pos; }
  size_t left() const { return m_end - m_pos; }
  bool failed() const { return m_failed; }
  bool shortOfBytes() const { return m_short; }
  uint64_t faultOffset() const { return m_faultOffset; }
  const std::string& fault() const { return m_fault; }

  // Call this before U8, U16 and U32, which check nothing themselves. One call covers all the
  // fixed fields of a record.
  bool Need(size_t n, const char* what) {
    if (m_failed) return false;
    if (left() >= n) return true;
    return Short(m_pos,
                 std::string(what) + Format(" needs %llu bytes, only %llu left before byte %llu", n,
                                            left(), m_base + m_end));
  }

  uint8_t U8() { return m_bytes[m_pos++]; }
  uint16_t U16() {
    const uint16_t v = GetU16(m_bytes + m_pos);
    m_pos += 2;
    return v;
  }
  uint32_t U32() {
    const uint32_t v = GetU32(m_bytes + m_pos);
    m_pos += 4;
    return v;
  }

  // An unsigned LEB128 number of at most 32 bits in its shortest form.
  bool Leb128(const char* what, uint32_t* value) {
    // Seven bits per byte, low ones first: AC 02 is 44 + 2 * 128 = 300. The bytes 85 00 would give
    // 5 again and are refused as overlong, since 05 says the same.
    if (m_failed) return false;
    const size_t start = m_pos;
    size_t used = 0;
    const Leb128Status status = DecodeLeb128(m_bytes + m_pos, m_bytes + m_end, value, &used);
    m_pos += used;
    switch (status) {
      case Leb128Status::kOk:
        return true;
      // Only this status counts as short of bytes, because a later chunk may complete the number.
      // The others are wrong whatever follows.
      case Leb128Status::kTruncated:
        return Short(m_pos, std::string(what) +
                                Format(" (LEB128 from byte %llu) runs past the end at byte %llu",
                                       m_base + start, m_base + m_end));
      case Leb128Status::kOverlong:
        return Fail(start, std::string(what) + " is an overlong LEB128 (a shorter form exists)");
      case Leb128Status::kTooLarge:
        return Fail(start, std::string(what) + " is a LEB128 over 32 bits");
      case Leb128Status::kTooLong:
        break;
    }
    return Fail(start, std::string(what) + " is a LEB128 longer than 5 bytes");
  }

  // n bytes as a view into the window.
  bool Bytes(uint32_t n, const char* what, std::string_view* out) {
    if (m_failed) return false;
    // Comparing with what is left, rather than adding n to the position, cannot overflow for a
    // huge length from a damaged file.
    if (left() < n) {
      return Short(m_pos,
                   std::string(what) +
                       Format(" of %llu bytes runs past the end at byte %llu", n, m_base + m_end));
    }
    *out = std::string_view(reinterpret_cast<const char*>(m_bytes + m_pos), n);
    m_pos += n;
    return true;
  }

  // A text: LEB128 length, then that many bytes.
  bool Text(const char* what, const char* lengthName, std::string_view* out) {
    uint32_t length = 0;
    // When the length cannot be read, the bytes are not tried and out stays as it was.
    return Leb128(lengthName, &length) && Bytes(length, what, out);
  }

 private:
  // The reading methods return early once m_failed is set, so the first fault is the one kept.
  bool Fail(size_t offset, std::string message) {
    m_failed = true;
    m_faultOffset = m_base + offset;
    m_fault = std::move(message);
    return false;
  }
  bool Short(size_t offset, std::string message) {
    m_short = true;
    return Fail(offset, std::move(message));
  }

  const unsigned char* m_bytes;
  size_t m_pos;
  size_t m_end;
  uint64_t m_base;
  bool m_failed = false;
  bool m_short = false;
  uint64_t m_faultOffset = 0;
  std::string m_fault;
};

// Numbers stored as 1, 2, 4, 3 come out as 1.2.3.4.
void ReadVersion(const unsigned char* p, uint32_t version[4]) {
  // The file keeps the first, second, fourth and third numbers, in that order.
  version[0] = GetU32(p);
  version[1] = GetU32(p + 4);
  version[3] = GetU32(p + 8);
  version[2] = GetU32(p + 12);
}

// Needs kHeaderSize readable bytes at p. It fills the fields whatever the version is, so the
// caller must check the version before using the rest.
void ReadHeader(const unsigned char* p, FileHeader* h) {
  h->version = p[format::kVersionOffset];
  h->recordBytes = GetU32(p + format::kRecordCountOffset);
  h->crc = GetU32(p + format::kCrcOffset);
  h->errorsFlag = p[format::kErrorsOffset];
  h->info3 = p[format::kInfo3Offset];
  const unsigned char* number = p + format::kIdNumberDigestOffset;
  std::copy(number, number + format::kDigestSize, h->idNumberDigest);
  const unsigned char* code = p + format::kIdCodeDigestOffset;
  std::copy(code, code + format::kDigestSize, h->idCodeDigest);
  h->info1 = GetU32(p + format::kInfo1Offset);
  h->info2 = GetU32(p + format::kInfo2Offset);
  h->info4 = GetU32(p + format::kInfo4Offset);
  h->info5 = p[format::kInfo5Offset];
  h->info6 = GetU32(p + format::kInfo6Offset);
  h->info7 = GetU32(p + format::kInfo7Offset);
  const unsigned char* application = p + format::kApplicationOffset;
  std::copy(application, application + format::kGuidSize, h->application);
  ReadVersion(p + format::kVersionNumbersOffset, h->appVersion);
  h->info8 = GetU16(p + format::kInfo8Offset);
  const unsigned char* application2 = p + format::kApplication2Offset;
  std::copy(application2, application2 + format::kGuidSize, h->application2);
  ReadVersion(p + format::kVersionNumbers2Offset, h->appVersion2);
  h->info9 = GetU16(p + format::kInfo9Offset);
  h->info10 = p[format::kInfo10Offset];
  const unsigned char* database = p + format::kDatabaseIdOffset;
  std::copy(database, database + format::kDatabaseIdSize, h->databaseId);
}

class MemoryBytes : public ByteSource {
 public:
  explicit MemoryBytes(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {}
  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got, std::string*) override {
    *got = 0;
    // Reading at or past the end succeeds with no bytes. The stream takes a short read as the end
    // of the file, not as a failure.
    if (offset >= m_bytes.size()) return true;
    *got = static_cast<size_t>(std::min<uint64_t>(n, m_bytes.size() - offset));
    std::memcpy(buffer, m_bytes.data() + offset, *got);
    return true;
  }

 private:
  std::vector<unsigned char> m_bytes;
};

}  // namespace

// --- the stream

// A window of the file's bytes: buffer[begin, length) holds the bytes from
// the next record on; they start at file offset base + begin. The window
// grows only to hold one record larger than a chunk.
class RecordStream::Impl {
 public:
  // An end before the start gives an empty stream, and a chunk is at least 64 bytes.
  Impl(bool errorRecords, std::shared_ptr<ByteSource> source, uint64_t start, uint64_t end,
       size_t chunk)
      : m_errors(errorRecords),
        m_source(std::move(source)),
        m_base(start),
        m_readTo(start),
        m_end(std::max(start, end)),
        m_chunk(std::max<size_t>(chunk, 64)) {}

  // Gets the bytes of each read once, in file order and before they are parsed. It must be set
  // before the first Next, or the first bytes are missed.
  std::function<void(const unsigned char*, size_t)> onBytes;

  // Parses the record at the window's start. If the window ends inside it, more bytes are read and
  // the record is parsed again from its first field. False means either the end or a fault;
  // problem() tells which.
  bool Next(Record* record) {
    if (m_done) return false;
    for (;;) {
      if (m_base + m_begin >= m_end) return Stop();
      if (m_begin == m_length && !Refill()) return false;
      const bool atEnd = m_readTo >= m_end;
      // Made anew in each round, because Refill may have moved the bytes, the buffer and the base.
      Cursor in(m_buffer.data(), m_begin, m_length, m_base);
      const uint64_t offset = m_base + m_begin;
      record->isError = m_errors;
      if (m_errors) {
        ErrorRecord& r = record->error;
        // Clears what an earlier round or record left, so that no old field or view remains.
        r = ErrorRecord();
        r.offset = offset;
        // If the fixed part does not fit, the reads below do nothing, as the cursor has already
        // failed, and the result is sorted out once after them.
        if (in.Need(kErrorRecordFixedSize, "error record")) {
          r.date = in.U32();
          r.kind = in.U8();
          r.id = in.U16();
        }
        in.Text("first text", "first text length", &r.text1);
        in.Text("second text", "second text length", &r.text2);
        in.Text("third text", "third text length", &r.text3);
        // This length is a plain 32-bit number, unlike the LEB128 lengths of the texts.
        if (in.Need(4, "data length")) {
          const uint32_t length = in.U32();
          in.Bytes(length, "data", &r.data);
        }
      } else {
        LogRecord& r = record->log;
        r = LogRecord();
        r.offset = offset;
        if (in.Need(kLogRecordFixedSize, "log record")) {
          r.date = in.U32();
          r.usage = in.U16();
          r.load = in.U16();
          r.save = in.U16();
          // The id is signed: the bytes FF FF FF FF give -1.
          r.id = static_cast<int32_t>(in.U32());
          r.value = in.U32();
          r.contextKey = in.U16();
        }
        in.Text("text", "text length", &r.text);
      }
      if (!in.failed()) {
        // Moves past the record without touching its bytes. The views just handed out stay valid
        // until a later Next refills the window.
        m_begin = in.pos();
        ++m_count;
        return true;
      }
      // Short of bytes is a fault only when the range was already read to its end. If the file
      // turns out to have shrunk, Refill lowers m_end, and the next round ends in the fault below.
      if (in.shortOfBytes() && !atEnd) {
        if (!Refill()) return false;
        continue;
      }
      // The window's start is not advanced, so position() stays at the first byte of the damaged
      // record. Records are numbered from 1 in the message.
      return Fault(in.faultOffset(),
                   std::string(m_errors ? "error" : "log") +
                       Format(" record %llu (from byte %llu): ", m_count + 1, offset) + in.fault());
    }
  }

  // Null after a clean end as well as before any fault.
  const Problem* problem() const { return m_hasProblem ? &m_problem : nullptr; }
  uint64_t position() const { return m_base + m_begin; }
  uint64_t end() const { return m_end; }

 private:
  // Returns false so that a caller can end the stream and report it in one statement.
  bool Stop() {
    m_done = true;
    return false;
  }
  bool Fault(uint64_t offset, std::string message) {
    m_problem = Problem{offset, std::move(message)};
    m_hasProblem = true;
    return Stop();
  }

  // Moves the unread bytes to the front and reads the next chunk after them.
  bool Refill() {
    // The base rises by as much as the bytes move, so file offsets stay the same. With base 100,
    // begin 30 and length 50, the 20 unread bytes go to the front, the base becomes 130 and the
    // next record still starts at 130.
    if (m_begin > 0) {
      std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_length - m_begin);
      m_base += m_begin;
      m_length -= m_begin;
      m_begin = 0;
    }
    const size_t limit = kLargestRecord + m_chunk;
    // The next read: a chunk, or what is left of a smaller file.
    const size_t next = static_cast<size_t>(std::min<uint64_t>(m_chunk, m_end - m_readTo));
    // The buffer grows only when one record fills it whole.
    if (m_buffer.size() == m_length && next > 0) {
      // The record has already taken the largest size allowed and is still incomplete. This bounds
      // the memory that a damaged length can demand.
      if (m_buffer.size() >= limit) {
        return Fault(m_base, Format("record %llu (from byte %llu) is larger than %llu bytes, more "
                                    "than any writer makes",
                                    m_count + 1, m_base, kLargestRecord));
      }
      try {
        // Doubling keeps the number of copies small for a large record, up to the limit.
        m_buffer.resize(std::min(limit, std::max(m_buffer.size() * 2, m_length + next)));
      } catch (const std::bad_alloc&) {
        return Fault(m_base, "out of memory for a record's bytes");
      }
    }
    // Reads no more than the free space, which can be less than a chunk when unread bytes were
    // kept.
    const size_t want = std::min(m_buffer.size() - m_length, next);
    size_t got = 0;
    std::string error;
    if (!m_source->ReadAt(m_readTo, m_buffer.data() + m_length, want, &got, &error)) {
      return Fault(m_readTo, "cannot read: " + error);
    }
    if (onBytes && got > 0) onBytes(m_buffer.data() + m_length, got);
    m_length += got;
    m_readTo += got;
    if (got < want) m_end = m_readTo;  // the file became shorter: read what is there
    // With nothing left to parse, the stream ends without a problem. A file that shrank at a
    // record boundary therefore shows only in end(), which Check compares.
    return m_length > m_begin || Stop();
  }

  bool m_errors;
  std::shared_ptr<ByteSource> m_source;
  std::vector<unsigned char> m_buffer;
  // m_begin never exceeds m_length: the bytes between them are read but not yet parsed.
  size_t m_begin = 0;
  size_t m_length = 0;
  uint64_t m_base;
  // Equals m_base + m_length at all times, as Refill changes both sides by the same amount.
  uint64_t m_readTo;
  // Moves down when the source delivers less than asked for, and never up.
  uint64_t m_end;
  size_t m_chunk;
  uint64_t m_count = 0;
  bool m_done = false;
  bool m_hasProblem = false;
  Problem m_problem;
};

// Streams the records that Check found sound: recordsEnd lies before a damaged record. A file of
// an unknown format gives an empty range, as its records cannot be read.
RecordStream::RecordStream(const LogFile& file, std::shared_ptr<ByteSource> source,
                           size_t chunkBytes)
    : m_impl(std::make_unique<Impl>(file.HoldsErrorRecords(), std::move(source), kHeaderSize,
                                    file.KnownFormat() ? file.recordsEnd : kHeaderSize,
                                    chunkBytes)) {}

// For a range chosen by the caller. start must be the first byte of a record, since nothing in the
// format lets the stream find a boundary by itself.
RecordStream::RecordStream(bool errorRecords, std::shared_ptr<ByteSource> source, uint64_t start,
                           uint64_t end, size_t chunkBytes)
    : m_impl(std::make_unique<Impl>(errorRecords, std::move(source), start, end, chunkBytes)) {}

// Defined here, where Impl is complete, as the unique_ptr needs that to delete it.
RecordStream::~RecordStream() = default;

bool RecordStream::Next(Record* record) { return m_impl->Next(record); }
const Problem* RecordStream::problem() const { return m_impl->problem(); }
uint64_t RecordStream::position() const { return m_impl->position(); }

// --- sources

class LogFileSource::File {
 public:
  std::unique_ptr<platform::ReadFile> file;
};

LogFileSource::LogFileSource(std::unique_ptr<File> file) : m_file(std::move(file)) {}
LogFileSource::~LogFileSource() = default;

std::unique_ptr<LogFileSource> LogFileSource::Open(const std::string& path, std::string* error) {
  auto file = std::make_unique<File>();
  file->file = platform::ReadFile::Open(path, error);
  if (!file->file) return nullptr;
  return std::unique_ptr<LogFileSource>(new LogFileSource(std::move(file)));
}

// Header and size are read under one shared lock, so that they belong to the same state of the
// file. Without the lock they are read all the same, and locked says so. The records are read
// later, after the lock is released.
bool LogFileSource::Snapshot(uint32_t lockWaitMs, std::vector<unsigned char>* header,
                             uint64_t* size, bool* locked, std::string* error) {
  platform::ReadFile& f = *m_file->file;
  *locked = f.LockShared(lockWaitMs);
  header->assign(kHeaderSize, 0);
  size_t got = 0;
  // The result is kept rather than returned at once, so that the unlock below runs on failure too.
  const bool ok = f.ReadAt(0, header->data(), kHeaderSize, &got, error) && f.Size(size, error);
  f.Unlock();
  // Cut to the bytes really read: a size below kHeaderSize is how Check learns that the file is
  // shorter than a header.
  header->resize(got);
  return ok;
}

bool LogFileSource::ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got,
                           std::string* error) {
  return m_file->file->ReadAt(offset, buffer, n, got, error);
}

std::shared_ptr<ByteSource> MemorySource(std::vector<unsigned char> bytes) {
  return std::make_shared<MemoryBytes>(std::move(bytes));
}

// --- the check

namespace {

void AddProblem(LogFile* file, uint64_t offset, std::string message) {
  file->problems.push_back(Problem{offset, std::move(message)});
}

// Checks a file from its header bytes (as read together with the size) and
// the source of the rest.
void Check(std::string path, const std::vector<unsigned char>& header, uint64_t size,
           const std::shared_ptr<ByteSource>& source, LogFile* file) {
  *file = LogFile();
  file->path = std::move(path);
  file->fileSize = size;
  // Trusts neither the buffer nor the size alone: the header counts as whole only if both reach
  // kHeaderSize.
  const size_t available =
      std::min<size_t>(header.size(), static_cast<size_t>(std::min<uint64_t>(size, kHeaderSize)));
  // Empty, or a header that was never written: the next write starts afresh.
  if (available == 0 || header[0] == 0) {
    file->empty = true;
    // The -1 stands for an errors flag that could not be read, here and in the cases below.
    file->identity = IdentityOf(file->path, -1);
    return;
  }
  if (available < kHeaderSize) {
    file->identity = IdentityOf(file->path, -1);
    AddProblem(file, available,
               Format("truncated header: it needs %llu bytes, the file ends at byte %llu",
                      kHeaderSize, available));
    return;
  }
  ReadHeader(header.data(), &file->header);
  file->headerRead = true;
  FileHeader& h = file->header;
  // The flag has a known meaning only in a known format version. The identity is set before the
  // version check returns, so an unknown file has one too.
  file->identity = IdentityOf(file->path, h.version == kFormatVersion ? h.errorsFlag : -1);
  if (h.version != kFormatVersion) {
    AddProblem(file, 0,
               Format("unknown format version %llu (this reader knows version %llu)", h.version,
                      kFormatVersion));
    return;
  }

  // Added in 64 bits, because a count near 4 GiB plus the header would wrap around in 32.
  const uint64_t contentEnd = kHeaderSize + static_cast<uint64_t>(h.recordBytes);
  const bool whole = size >= contentEnd;
  // A whole file is read up to the end its header gives, so bytes after that are never parsed as
  // records. A shorter one is read as far as it goes.
  RecordStream::Impl stream(h.HoldsErrorRecords(), source, kHeaderSize, whole ? contentEnd : size,
                            kDefaultChunkBytes);
  uint32_t crc = 0;
  if (whole) {
    // The checksum begins with the header from kCrcStart on and continues over the record bytes as
    // the stream reads them, so the file is read only once.
    crc = Crc32(header.data() + kCrcStart, static_cast<unsigned>(kHeaderSize - kCrcStart));
    stream.onBytes = [&crc](const unsigned char* bytes, size_t n) {
      crc = etabul::Crc32Continue(crc, bytes, n);
    };
  } else {
    AddProblem(file, size,
               Format("the header counts %llu record bytes, which end at byte %llu, but the file "
                      "ends at byte %llu",
                      h.recordBytes, contentEnd, size));
  }
  Record record;
  while (stream.Next(&record)) {
    const uint32_t date = record.date();
    // These are the smallest and largest dates, whatever the order of the records. The first
    // record sets both, as the initial values mean nothing.
    if (file->RecordCount() == 0 || date < file->firstDate) file->firstDate = date;
    if (file->RecordCount() == 0 || date > file->lastDate) file->lastDate = date;
    if (record.isError) {
      ++file->errorCount;
    } else {
      ++file->logCount;
    }
  }
  // The end of the last sound record, which is also the start of a damaged one if the stream
  // stopped there.
  file->recordsEnd = stream.position();
  // Bytes beyond the counted ones are only reported as a number and add no problem.
  if (whole) file->strayBytes = size - contentEnd;
  if (const Problem* fault = stream.problem()) {
    // The file is damaged whatever its CRC: the rest (up to the 4 GiB a
    // header may count) is not read for it.
    file->problems.push_back(*fault);
  } else if (whole && stream.end() < contentEnd) {
    // The size promised enough bytes, but the reads came up short: the file shrank after the
    // snapshot. The checksum covers too little then and is not compared.
    AddProblem(file, stream.end(),
               Format("the header counts %llu record bytes, which end at byte %llu, but the file "
                      "ends at byte %llu",
                      h.recordBytes, contentEnd, stream.end()));
  } else if (whole) {
    // Reached only after all counted bytes were read and parsed, so the checksum is complete.
    file->computedCrc = crc;
    file->crcChecked = true;
    if (crc != h.crc) {
      AddProblem(file, kCrcOffset,
                 Format("CRC-32 mismatch: the header says 0x%08llX, the content gives 0x%08llX",
                        h.crc, crc));
    }
  }
}

}  // namespace

// False means that the file could not be opened or read at the start, or that memory ran out. A
// damaged file returns true, with its problems in file.
bool ReadLogFile(const std::string& path, LogFile* file, std::string* error,
                 std::shared_ptr<ByteSource>* keep, uint32_t lockWaitMs) {
  std::shared_ptr<LogFileSource> source = LogFileSource::Open(path, error);
  if (!source) return false;
  std::vector<unsigned char> header;
  uint64_t size = 0;
  bool locked = false;
  if (!source->Snapshot(lockWaitMs, &header, &size, &locked, error)) return false;
  try {
    Check(path, header, size, source, file);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  // Set after Check, which begins by resetting the whole LogFile.
  file->unlocked = !locked;
  // Hands over the open source, so the records can be read again without opening the path a second
  // time.
  if (keep != nullptr) *keep = source;
  return true;
}

void ParseLogBytes(std::string path, const std::vector<unsigned char>& bytes, uint64_t fileSize,
                   LogFile* file) {
  std::vector<unsigned char> header(bytes.begin(),
                                    bytes.begin() + std::min(bytes.size(), kHeaderSize));
  // The bytes may stop short of the size given: the file is only what is there.
  Check(std::move(path), header, fileSize, MemorySource(bytes), file);
}

// Relies on the counts and recordsEnd that Check set, so it must run after it.
void LoadedLogFile::Collect(const std::shared_ptr<ByteSource>& source) {
  logs.clear();
  errors.clear();
  // Texts are copied into strings that never move (a vector of fixed size).
  m_texts = std::make_unique<std::vector<std::string>>();
  // Four is the most a record needs: three texts and the data of an error record. The vector must
  // not reallocate, because a short string keeps its characters inside itself, and the views to it
  // would dangle after a move.
  m_texts->reserve(RecordCount() * 4);
  const auto keep = [this](std::string_view text) {
    m_texts->emplace_back(text);
    return std::string_view(m_texts->back());
  };
  RecordStream stream(*this, source);
  Record record;
  // Stops unless four more strings fit, so the vector cannot grow even if the source now yields
  // more records than were counted. Three records reserve 12 places, and the third still passes
  // with 8 used.
  while (stream.Next(&record) && m_texts->size() + 4 <= m_texts->capacity()) {
    if (record.isError) {
      ErrorRecord r = record.error;
      // The view points into the stream's window, which the next record may overwrite, so it is
      // replaced by one to the kept copy.
      r.text1 = keep(r.text1);
      r.text2 = keep(r.text2);
      r.text3 = keep(r.text3);
      r.data = keep(r.data);
      errors.push_back(r);
    } else {
      LogRecord r = record.log;
      r.text = keep(r.text);
      logs.push_back(r);
    }
  }
}

void LoadedLogFile::Parse(std::string filePath, std::vector<unsigned char> bytes, uint64_t size) {
  // The source gets a copy, because the header is still taken from bytes below.
  std::shared_ptr<ByteSource> source = MemorySource(bytes);
  std::vector<unsigned char> header(bytes.begin(),
                                    bytes.begin() + std::min(bytes.size(), kHeaderSize));
  Check(std::move(filePath), header, size, source, this);
  Collect(source);
}

bool LoadLogFile(const std::string& path, LoadedLogFile* file, std::string* error) {
  std::shared_ptr<ByteSource> source;
  if (!ReadLogFile(path, file, error, &source)) return false;
  // Reads through the source that was checked, so both passes see the same open file even if the
  // path is replaced meanwhile.
  file->Collect(source);
  return true;
}

// Gives the checksum the file would have if it ended after recordBytes bytes of records. It covers
// the same range as Check does: the header from kCrcStart, then the records, here as one run of
// bytes.
bool PrefixCrc(ByteSource* source, uint32_t recordBytes, uint32_t* crc, std::string* error) {
  uint64_t at = kCrcStart;
  const uint64_t end = kHeaderSize + static_cast<uint64_t>(recordBytes);
  std::vector<unsigned char> buffer(
      static_cast<size_t>(std::min<uint64_t>(kDefaultChunkBytes, end - at)));
  uint32_t value = 0;
  bool first = true;
  while (at < end) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - at));
    size_t got = 0;
    if (!source->ReadAt(at, buffer.data(), want, &got, error)) return false;
    // A short read is a failure here, since a checksum over fewer bytes would say nothing about
    // the prefix asked for.
    if (got < want) {
      *error = "the file is shorter than it was";
      return false;
    }
    // The first block starts the checksum and later blocks continue it, so the block size does not
    // affect the result.
    value = first ? Crc32(buffer.data(), static_cast<unsigned>(got))
                  : etabul::Crc32Continue(value, buffer.data(), got);
    first = false;
    at += got;
  }
  *crc = value;
  return true;
}

}  // namespace etabul::dump
