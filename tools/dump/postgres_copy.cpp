/*
 * Encodes log and error records as rows of PostgreSQL's binary COPY format, and holds the column
 * lists and the schema they are loaded into. A stream is one header, then rows, then one trailer.
 * A row is a 16-bit field count followed by the fields, each a 32-bit byte length and its bytes,
 * with integers in big-endian order. The server converts nothing in this format, so field order,
 * count and integer width have to agree with the column list and the table.
 */
#include "postgres_copy.h"

#include "dump_format.h"

namespace etabul::dump {

namespace {

// The cast keeps the low 8 bits, so the high byte goes first whatever the host's order: 15 becomes
// 00 0F.
void Be16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}
void Be32(std::string* out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void Be64(std::string* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>(v >> (8 * i)));
}
// The first 4 is the field's length, not data. Negative values go out in two's complement: id -1
// is 00 00 00 04 FF FF FF FF.
void BinInt4(std::string* out, int64_t v) {
  Be32(out, 4);
  Be32(out, static_cast<uint32_t>(v));
}
// Also carries the uint32_t values: PostgreSQL has no unsigned integers, and anything above
// 2147483647 would turn negative in an int4.
void BinInt8(std::string* out, int64_t v) {
  Be32(out, 8);
  Be64(out, static_cast<uint64_t>(v));
}
// A length of -1 with no bytes after it means NULL; an empty text has length 0 instead and stays
// distinct from it.
void BinNull(std::string* out) { Be32(out, 0xFFFFFFFFu); }
void BinBytes(std::string* out, std::string_view bytes) {
  Be32(out, static_cast<uint32_t>(bytes.size()));
  out->append(bytes.data(), bytes.size());
}
void BinText(std::string* out, std::string_view text) {
  // Text that needs no raw copy is appended straight from the record's view, without building a
  // temporary string.
  if (!NeedsRawText(text)) {
    BinBytes(out, text);
    return;
  }
  BinBytes(out, CopyText(text));
}
// PostgreSQL's own epoch is 2000-01-01 too: a timestamp is microseconds since.
void BinTimestamp(std::string* out, uint32_t secondsSince2000) {
  // 0 stands for no date. The row's date_raw column still gets the 0, so nothing is lost by the
  // NULL.
  if (secondsSince2000 == 0) {
    BinNull(out);
    return;
  }
  // Widened before multiplying, since 32 bits overflow after 4294 seconds: 86400 becomes
  // 86400000000, which is 2000-01-02 00:00:00.
  BinInt8(out, static_cast<int64_t>(secondsSince2000) * 1000000);
}
// SpanTextTo fills the local array and returns the length used, so the text needs no terminator
// and no allocation.
void BinSpan(std::string* out, uint16_t span) {
  char text[8];
  BinBytes(out, std::string_view(text, SpanTextTo(span, text)));
}

}  // namespace

std::string CopyText(std::string_view text) { return DatabaseText(text); }

void AppendCopyHeader(std::string* out) {
  // The length is explicit because the signature ends in a zero byte, which an append of a plain C
  // string would drop, leaving 10 bytes.
  out->append("PGCOPY\n\xff\r\n\0", 11);
  // No flags set, then a header extension of zero bytes.
  Be32(out, 0);
  Be32(out, 0);
}
// Stands where a row's field count would be; read as a signed 16-bit number it is -1, the end of
// the data.
void AppendCopyTrailer(std::string* out) { Be16(out, 0xFFFF); }

void AppendLogRow(std::string* out, int64_t fileId, const LogRecord& r) {
  // Has to equal the number of fields appended below and of names in kLogColumns; change all of
  // them together with the table.
  Be16(out, 15);
  BinInt8(out, fileId);
  BinInt8(out, static_cast<int64_t>(r.offset));
  BinTimestamp(out, r.date);
  BinInt8(out, r.date);
  BinInt4(out, r.id);
  BinSpan(out, r.usage);
  BinSpan(out, r.load);
  BinSpan(out, r.save);
  BinInt4(out, r.usage);
  BinInt4(out, r.load);
  BinInt4(out, r.save);
  BinInt8(out, r.value);
  BinInt4(out, r.contextKey);
  BinText(out, r.text);
  // The same test as in BinText, so text_raw holds the original bytes exactly when text went
  // through CopyText, and NULL means text is already exact.
  if (NeedsRawText(r.text)) {
    BinBytes(out, r.text);
  } else {
    BinNull(out);
  }
}

// Unlike a log row, this keeps no raw copy of its texts, so where CopyText changes one, only the
// changed form is stored. Empty data is stored as a zero-length value, not as NULL.
void AppendErrorRow(std::string* out, int64_t fileId, const ErrorRecord& r) {
  Be16(out, 11);
  BinInt8(out, fileId);
  BinInt8(out, static_cast<int64_t>(r.offset));
  BinTimestamp(out, r.date);
  BinInt8(out, r.date);
  BinInt4(out, r.id);
  BinInt4(out, r.kind);
  BinText(out, r.text1);
  BinText(out, r.text2);
  BinText(out, r.text3);
  BinInt8(out, static_cast<int64_t>(r.data.size()));
  BinBytes(out, r.data);
}

// Names the columns in the order AppendLogRow writes them; swapping two of the same type would
// load without an error but into the wrong columns.
const char kLogColumns[] =
    "file_id, record_offset, date, date_raw, id, usage, load, save, usage_raw, load_raw, "
    "save_raw, value, context_key, text, text_raw";
const char kErrorColumns[] =
    "file_id, record_offset, date, date_raw, id, kind, text1, text2, text3, data_size, data";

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
