#include "postgres_copy.h"

#include "dump_format.h"
#include "files/crc32.h"

namespace etabul::dump {

namespace {

size_t Leb128Size(uint64_t n) {
  size_t size = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++size;
  }
  return size;
}

size_t PutLeb128(unsigned char* out, uint64_t n) {
  size_t i = 0;
  while (n >= 0x80) {
    out[i++] = static_cast<unsigned char>(n | 0x80);
    n >>= 7;
  }
  out[i++] = static_cast<unsigned char>(n);
  return i;
}

void Put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t CrcText(uint32_t crc, std::string_view text) {
  unsigned char length[8];
  crc = Crc32Continue(crc, length, PutLeb128(length, text.size()));
  return Crc32Continue(crc, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

uint32_t CrcRecord(uint32_t crc, const LogRecord& r) {
  unsigned char fixed[20];
  Put32(fixed, r.date);
  Put16(fixed + 4, r.usage);
  Put16(fixed + 6, r.load);
  Put16(fixed + 8, r.save);
  Put32(fixed + 10, static_cast<uint32_t>(r.id));
  Put32(fixed + 14, r.value);
  Put16(fixed + 18, r.contextKey);
  return CrcText(Crc32Continue(crc, fixed, sizeof fixed), r.text);
}

uint32_t CrcRecord(uint32_t crc, const ErrorRecord& r) {
  unsigned char fixed[7];
  Put32(fixed, r.date);
  fixed[4] = r.kind;
  Put16(fixed + 5, r.id);
  crc = Crc32Continue(crc, fixed, sizeof fixed);
  crc = CrcText(CrcText(CrcText(crc, r.text1), r.text2), r.text3);
  unsigned char length[4];
  Put32(length, static_cast<uint32_t>(r.data.size()));
  crc = Crc32Continue(crc, length, sizeof length);
  return Crc32Continue(crc, reinterpret_cast<const unsigned char*>(r.data.data()), r.data.size());
}

template <typename Record>
FilePrefix Digest(const std::vector<Record>& records, uint64_t upTo) {
  FilePrefix prefix;
  prefix.endsAtRecord = upTo == 0;
  uint32_t crc = 0;
  for (const Record& r : records) {
    const uint64_t end = RecordEnd(r) - kHeaderSize;
    if (end > upTo) break;
    crc = CrcRecord(crc, r);
    prefix.recordBytes = end;
    if (end == upTo) prefix.endsAtRecord = true;
  }
  prefix.digest = crc;
  return prefix;
}

void Tab(std::string* row) { *row += '\t'; }

void Number(std::string* row, long long n) { *row += std::to_string(n); }

}  // namespace

std::string FileIdentity(const LogFile& file) {
  const NameParts name = ParseFileName(BaseName(file.path));
  if (!name.matched) return "path|" + file.path;
  return name.number + "|" + name.code + "|" + name.digest + "|" + name.week + "|" +
         (file.headerRead ? KindText(file) : name.extension);
}

uint64_t RecordEnd(const LogRecord& r) {
  return r.offset + kLogRecordFixedSize + Leb128Size(r.text.size()) + r.text.size();
}

uint64_t RecordEnd(const ErrorRecord& r) {
  return r.offset + kErrorRecordFixedSize + Leb128Size(r.text1.size()) + r.text1.size() +
         Leb128Size(r.text2.size()) + r.text2.size() + Leb128Size(r.text3.size()) + r.text3.size() +
         4 + r.data.size();
}

FilePrefix DigestPrefix(const LogFile& file, uint64_t upTo) {
  return file.HoldsErrorRecords() ? Digest(file.errors, upTo) : Digest(file.logs, upTo);
}

uint64_t ResumePoint(const LogFile& file, uint64_t loadedBytes, uint32_t loadedDigest) {
  if (loadedBytes == 0) return 0;
  const FilePrefix prefix = DigestPrefix(file, loadedBytes);
  const bool same =
      prefix.endsAtRecord && prefix.recordBytes == loadedBytes && prefix.digest == loadedDigest;
  return same ? loadedBytes : 0;
}

bool NeedsRawText(std::string_view text) {
  return text.find('\0') != std::string_view::npos || !IsValidUtf8(text);
}

void AppendCopyText(std::string* row, std::string_view text) {
  const bool clean = IsValidUtf8(text);
  const std::string replaced = clean ? std::string() : ReplaceInvalidUtf8(text);
  const std::string_view valid = clean ? text : std::string_view(replaced);
  for (const char c : valid) {
    switch (c) {
      case '\\':
        *row += "\\\\";
        break;
      case '\t':
        *row += "\\t";
        break;
      case '\n':
        *row += "\\n";
        break;
      case '\r':
        *row += "\\r";
        break;
      case '\0':
        *row += "\xEF\xBF\xBD";
        break;
      default:
        *row += c;
    }
  }
}

void AppendCopyBytea(std::string* row, std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  *row += "\\\\x";
  for (const char c : bytes) {
    const unsigned char b = static_cast<unsigned char>(c);
    *row += kDigits[b >> 4];
    *row += kDigits[b & 15];
  }
}

void AppendCopyTimestamp(std::string* row, uint32_t secondsSince2000) {
  if (secondsSince2000 == 0) {
    *row += "\\N";
    return;
  }
  *row += IsoDate(secondsSince2000);
}

const char kLogColumns[] =
    "file_id, record_offset, date, date_raw, id, usage, load, save, usage_raw, load_raw, "
    "save_raw, value, context_key, text, text_raw";
const char kErrorColumns[] =
    "file_id, record_offset, date, date_raw, id, kind, text1, text2, text3, data_size, data";

void AppendLogRow(std::string* out, int64_t fileId, const LogRecord& r) {
  Number(out, fileId);
  Tab(out);
  Number(out, static_cast<long long>(r.offset));
  Tab(out);
  AppendCopyTimestamp(out, r.date);
  Tab(out);
  Number(out, r.date);
  Tab(out);
  Number(out, r.id);
  Tab(out);
  *out += SpanText(r.usage);
  Tab(out);
  *out += SpanText(r.load);
  Tab(out);
  *out += SpanText(r.save);
  Tab(out);
  Number(out, r.usage);
  Tab(out);
  Number(out, r.load);
  Tab(out);
  Number(out, r.save);
  Tab(out);
  Number(out, r.value);
  Tab(out);
  Number(out, r.contextKey);
  Tab(out);
  AppendCopyText(out, r.text);
  Tab(out);
  if (NeedsRawText(r.text)) {
    AppendCopyBytea(out, r.text);
  } else {
    *out += "\\N";
  }
  *out += '\n';
}

void AppendErrorRow(std::string* out, int64_t fileId, const ErrorRecord& r) {
  Number(out, fileId);
  Tab(out);
  Number(out, static_cast<long long>(r.offset));
  Tab(out);
  AppendCopyTimestamp(out, r.date);
  Tab(out);
  Number(out, r.date);
  Tab(out);
  Number(out, r.id);
  Tab(out);
  Number(out, r.kind);
  Tab(out);
  AppendCopyText(out, r.text1);
  Tab(out);
  AppendCopyText(out, r.text2);
  Tab(out);
  AppendCopyText(out, r.text3);
  Tab(out);
  Number(out, static_cast<long long>(r.data.size()));
  Tab(out);
  AppendCopyBytea(out, r.data);
  *out += '\n';
}

// Dates are timestamps without a zone: the files keep the wall-clock time of
// the machine that wrote them and nothing about its zone. The record tables
// have their primary key (which makes a record loaded twice impossible) and
// no foreign key or index on id and date: each would about halve the speed
// of COPY, and the loader deletes a file's rows itself. An analyst who asks
// by id often adds the index once.
const char kPostgresSchema[] =
    "CREATE TABLE IF NOT EXISTS files("
    " file_id bigserial PRIMARY KEY,"
    " identity text NOT NULL UNIQUE,"
    " path text NOT NULL,"
    " kind text,"
    " verified boolean NOT NULL,"
    " problems text,"
    " size bigint, records bigint, stray_bytes bigint,"
    " id_number text, id_code text, week text,"
    " version integer, record_bytes bigint, crc bigint, crc_computed bigint,"
    " id_number_digest text, id_code_digest text,"
    " application text, app_version text, database_id text,"
    " info1 bigint, info2 bigint, info3 integer, info4 bigint, info5 integer,"
    " info6 bigint, info7 bigint, info7_date timestamp, info8 integer, info9 integer,"
    " info10 integer,"
    " loaded_record_bytes bigint NOT NULL DEFAULT 0,"
    " loaded_digest bigint NOT NULL DEFAULT 0,"
    " loaded_at timestamptz);\n"
    "CREATE TABLE IF NOT EXISTS log_records("
    " file_id bigint NOT NULL,"
    " record_offset bigint NOT NULL,"
    " date timestamp, date_raw bigint NOT NULL,"
    " id integer NOT NULL,"
    " usage text, load text, save text,"
    " usage_raw integer, load_raw integer, save_raw integer,"
    " value bigint NOT NULL,"
    " context_key integer,"
    " text text,"
    " text_raw bytea,"
    " PRIMARY KEY(file_id, record_offset));\n"
    "CREATE TABLE IF NOT EXISTS error_records("
    " file_id bigint NOT NULL,"
    " record_offset bigint NOT NULL,"
    " date timestamp, date_raw bigint NOT NULL,"
    " id integer NOT NULL,"
    " kind integer,"
    " text1 text, text2 text, text3 text,"
    " data_size bigint, data bytea,"
    " PRIMARY KEY(file_id, record_offset));\n"

    "CREATE INDEX IF NOT EXISTS error_records_id_date ON error_records(id, date);\n"
    "CREATE OR REPLACE VIEW sessions_per_day AS"
    " SELECT r.date::date AS day, f.app_version, count(*) AS sessions,"
    " count(DISTINCT f.id_number || '_' || f.id_code) AS machines"
    " FROM log_records r JOIN files f USING (file_id)"
    " WHERE r.id = -1 AND r.date IS NOT NULL GROUP BY 1, 2;\n"
    "CREATE OR REPLACE VIEW counter_totals AS"
    " SELECT r.id, f.app_version, sum(r.value) AS total, count(*) AS records,"
    " min(r.date) AS first_date, max(r.date) AS last_date"
    " FROM log_records r JOIN files f USING (file_id)"
    " WHERE r.value <> 0 AND r.id NOT IN (-1, -16, -22) AND f.kind = 'statistics'"
    " GROUP BY 1, 2;\n"
    "COMMENT ON COLUMN log_records.date IS 'local wall-clock time of the machine that wrote the"
    " file, as stored; the files carry no time zone (NULL: no date)';\n"
    "COMMENT ON COLUMN error_records.date IS 'local wall-clock time of the machine that wrote the"
    " file, as stored; the files carry no time zone (NULL: no date)';\n"
    "COMMENT ON COLUMN files.identity IS 'number|code|digest|week|kind from the file name: the"
    " same file collected twice or under two paths is loaded once';\n";

}  // namespace etabul::dump
