#include "postgres_copy.h"

#include <cstdio>

#include "dump_format.h"

namespace etabul::dump {

namespace {

void Tab(std::string* row) { *row += '\t'; }

void Number(std::string* row, long long n) {
  char text[24];
  const int length = std::snprintf(text, sizeof text, "%lld", n);
  row->append(text, static_cast<size_t>(length));
}

void Span(std::string* row, uint16_t span) {
  char text[8];
  row->append(text, SpanTextTo(span, text));
}

}  // namespace

std::string LoadKey(const LogFile& file) {
  return file.identity.named ? file.identity.Key() : "path:" + file.path;
}

LoadStep DecideLoad(const LogFile& file, bool known, uint64_t loadedBytes, bool hasCrc,
                    uint32_t loadedCrc,
                    const std::function<bool(uint32_t n, uint32_t* crc)>& prefixCrc) {
  if (!known) return LoadStep::kNew;
  // Only a file that verified, then and now, is continued.
  if (!hasCrc || !file.Verified() || !file.KnownFormat() || loadedBytes > file.header.recordBytes) {
    return LoadStep::kReplace;
  }
  if (loadedBytes == file.header.recordBytes) {
    return loadedCrc == file.header.crc ? LoadStep::kUnchanged : LoadStep::kReplace;
  }
  uint32_t crc = 0;
  if (!prefixCrc(static_cast<uint32_t>(loadedBytes), &crc) || crc != loadedCrc) {
    return LoadStep::kReplace;
  }
  return LoadStep::kAppend;
}

bool NeedsRawText(std::string_view text) {
  bool ascii = true;
  for (const char c : text) {
    if (c == '\0') return true;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  return !ascii && !IsValidUtf8(text);
}

void AppendCopyText(std::string* row, std::string_view text) {
  // Most texts need no escape: copied in one piece.
  bool plain = true;
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x80 || c == '\\' || c == '\t' || c == '\n' || c == '\r' || c == '\0') {
      plain = false;
      break;
    }
  }
  if (plain) {
    row->append(text.data(), text.size());
    return;
  }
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
  char text[20];
  IsoDateTo(secondsSince2000, text);
  row->append(text, 19);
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
  Span(out, r.usage);
  Tab(out);
  Span(out, r.load);
  Tab(out);
  Span(out, r.save);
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
    " identity_key text NOT NULL UNIQUE,"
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
    " loaded_bytes bigint NOT NULL DEFAULT 0,"
    " loaded_crc bigint,"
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
    "COMMENT ON COLUMN files.identity_key IS 'identity, week and kind from the file name: the"
    " same file collected twice or under two paths is loaded once';\n";

}  // namespace etabul::dump
