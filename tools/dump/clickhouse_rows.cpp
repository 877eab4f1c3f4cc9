/*
 * Builds the ClickHouse side of a load: the statements that create tables and views, and the bytes
 * of the rows that go into them. Rows are in the RowBinary layout, where fields follow one another
 * with no names or separators, so one field of the wrong width or place garbles everything after
 * it. Each table's definition, its column list at the end and its append function must therefore
 * change together. Records carry a generation number, and the views join them to each file's
 * latest load, so records of earlier generations stay stored but are not counted.
 */
#include "clickhouse_rows.h"

#include <memory>

#include "dump_format.h"
#include "load_decision.h"

namespace etabul::dump {

namespace {

// 2000-01-01 in Unix time: the files count seconds from there.
constexpr uint32_t kUnix2000 = 946684800;

// Writes the low bytes of v, lowest first, whatever the byte order of the host: 0x1234 in 2 bytes
// gives 34 12. Higher bits are dropped silently, and bytes must not exceed the 8 of the buffer.
void Le(std::string* out, uint64_t v, int bytes) {
  char b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out->append(b, static_cast<size_t>(bytes));
}
void U8(std::string* out, uint64_t v) { Le(out, v, 1); }
void U16(std::string* out, uint64_t v) { Le(out, v, 2); }
void U32(std::string* out, uint64_t v) { Le(out, v, 4); }
void U64(std::string* out, uint64_t v) { Le(out, v, 8); }
// The length goes first, seven bits to a byte from the lowest, with the top bit set while more
// follow: 300 is AC 02. The content may hold any bytes, zeros included.
void Str(std::string* out, std::string_view s) {
  uint64_t n = s.size();
  while (n >= 0x80) {
    out->push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out->push_back(static_cast<char>(n));
  out->append(s.data(), s.size());
}
// A text from a file, in the form every loader keeps it.
void Text(std::string* out, std::string_view s) {
  if (NeedsRawText(s)) {
    Str(out, DatabaseText(s));
  } else {
    Str(out, s);
  }
}
// A file's date as Nullable(DateTime): no date (0) is NULL.
void Date(std::string* out, uint32_t secondsSince2000) {
  // A Nullable field starts with a flag byte. After a 1 no value may follow, hence the early
  // return.
  if (secondsSince2000 == 0) {
    U8(out, 1);
    return;
  }
  U8(out, 0);
  // One day after the start, 86400, is stored as 946771200, which is 2000-01-02.
  U32(out, uint64_t{secondsSince2000} + kUnix2000);
}

// A 16-bit span as text: 0..32767 seconds ("90s"), else hours ("2h").
#define CH_SPAN(c)                                                                      \
  "if(" c "_raw <= 32767, concat(toString(" c "_raw), 's'), concat(toString(65536 - " c \
  "_raw), 'h'))"

// Dates are the wall-clock time of the machine that wrote the file, with no
// zone: shown as stored, hence UTC.
const char kFilesTable[] =
    " (identity_key String, path String, kind String, verified UInt8, problems String,"
    " size UInt64, records UInt64, stray_bytes UInt64,"
    " id_number String, id_code String, digest String, week String, machine String,"
    " version UInt8, record_bytes UInt32, crc UInt32, crc_computed UInt32,"
    " id_number_digest String, id_code_digest String, application String, app_version String,"
    " database_id String, info1 UInt32, info2 UInt32, info3 UInt8, info4 UInt32, info5 UInt8,"
    " info6 UInt32, info7 UInt32, info7_date Nullable(DateTime('UTC')), info8 UInt16,"
    " info9 UInt16, info10 UInt8,"
    " generation UInt32, loaded_bytes UInt64, loaded_crc UInt32, has_crc UInt8,"
    " loaded_at DateTime('UTC'), updated UInt64)"
    " ENGINE = ReplacingMergeTree(updated)"
    " ORDER BY (id_number, id_code, digest, week, kind, identity_key)";
// The sort key is the file, its generation and the record's offset, so loading a record again
// under the same generation replaces it. ClickHouse does this when it merges parts, so both copies
// can be visible for a while. The ALIAS columns are worked out on reading and take no bytes in a
// row: a usage_raw of 65534 reads as 65536 - 65534, "2h".
const char kLogTable[] =
    " (identity_key String, generation UInt32, record_offset UInt64, machine String,"
    " date Nullable(DateTime('UTC')), date_raw UInt32, id Int32,"
    " usage_raw UInt16, load_raw UInt16, save_raw UInt16,"
    " usage String ALIAS " CH_SPAN("usage") ", load String ALIAS " CH_SPAN("load") ","
    " save String ALIAS " CH_SPAN("save") ","
    " value UInt32, context_key UInt16, text String, text_raw String)"
    " ENGINE = ReplacingMergeTree ORDER BY (identity_key, generation, record_offset)";
// Has the same sort key as the log table, so repeated loads collapse in the same way.
const char kErrorTable[] =
    " (identity_key String, generation UInt32, record_offset UInt64, machine String,"
    " date Nullable(DateTime('UTC')), date_raw UInt32, id Int32, kind UInt8,"
    " text1 String, text2 String, text3 String, data_size UInt64, data String)"
    " ENGINE = ReplacingMergeTree ORDER BY (identity_key, generation, record_offset)";

// Each file's last load: which generation of its records counts, and the
// file's fields the views group by.
const char kCurrentFiles[] =
    "(SELECT identity_key, cur_generation AS generation, cur_app_version AS app_version,"
    " cur_kind AS file_kind FROM (SELECT identity_key,"
    " argMax(generation, updated) AS cur_generation,"
    " argMax(app_version, updated) AS cur_app_version, argMax(kind, updated) AS cur_kind"
    " FROM files GROUP BY identity_key))";

// What a log row and an error row begin with: the file, the record's place
// in it, the machine and the date (as a date and as its raw seconds).
void RowHead(std::string* out, const std::string& key, uint32_t generation,
             const std::string& machine, uint64_t offset, uint32_t date) {
  // Both row kinds open with these six columns in this order. The date is written twice because a
  // 0 becomes NULL in the first and stays 0 in the second.
  Str(out, key);
  U32(out, generation);
  U64(out, offset);
  Str(out, machine);
  Date(out, date);
  U32(out, date);
}

}  // namespace

// Makes a string literal of plain ASCII: quotes and backslashes get a backslash, control
// characters and bytes from 0x7f up become \x escapes. A name like it's comes out as 'it\'s', and
// a line feed as \x0a.
std::string ClickhouseQuote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "'";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// The suffix appears only when both flags are set: "files" becomes "files_local" on a cluster, and
// stays "files" on a single server even when the local table is asked for.
std::string ClickhouseTable(const char* name, bool local, bool cluster) {
  return std::string(name) + (local && cluster ? "_local" : "");
}

// The statements must run in this order: a Distributed table copies the columns of its local
// table, and the views read the tables. An empty cluster name means one server and gives 6
// statements; a cluster gives 9. As all of them say IF NOT EXISTS, running them again does no
// harm, but a table or view that already exists keeps its old definition.
std::vector<std::string> ClickhouseSchema(const std::string& cluster) {
  const bool c = !cluster.empty();
  std::vector<std::string> s;
  const std::pair<const char*, const char*> tables[] = {
      {"files", kFilesTable}, {"log_records", kLogTable}, {"error_records", kErrorTable}};
  for (const auto& t : tables) {
    s.push_back("CREATE TABLE IF NOT EXISTS " + ClickhouseTable(t.first, true, c) + t.second);
    if (c) {
      // One machine's rows on one shard: its files and records together.
      s.push_back("CREATE TABLE IF NOT EXISTS " + std::string(t.first) + " AS " +
                  ClickhouseTable(t.first, true, c) + " ENGINE = Distributed(" +
                  ClickhouseQuote(cluster) + ", currentDatabase(), " +
                  ClickhouseTable(t.first, true, c) + ", cityHash64(machine))");
    }
  }
  // GLOBAL: over a Distributed table the files are gathered once and sent
  // to every shard; on one server it is an ordinary join.
  s.push_back(
      std::string("CREATE VIEW IF NOT EXISTS sessions_per_day AS"
                  " SELECT toDate(date) AS day, app_version, count() AS sessions,"
                  " uniqExact(machine) AS machines FROM log_records GLOBAL ANY INNER JOIN ") +
      kCurrentFiles +
      " USING (identity_key, generation) WHERE id = -1 AND date IS NOT NULL"
      " GROUP BY day, app_version");
  // Sums values from statistics files only and leaves out zero values and three negative ids. The
  // join also matches on generation, so a file loaded again under a new generation does not count
  // twice.
  s.push_back(std::string("CREATE VIEW IF NOT EXISTS counter_totals AS"
                          " SELECT id, app_version, sum(value) AS total, count() AS records,"
                          " min(date) AS first_date, max(date) AS last_date"
                          " FROM log_records GLOBAL ANY INNER JOIN ") +
              kCurrentFiles +
              " USING (identity_key, generation) WHERE value != 0 AND id NOT IN (-1, -16, -22)"
              " AND file_kind = 'statistics' GROUP BY id, app_version");
  // Counts every error record of a current generation, with or without a date; min and max pass
  // over the NULL dates.
  s.push_back(std::string("CREATE VIEW IF NOT EXISTS errors_per_version AS"
                          " SELECT id, app_version, count() AS errors, uniqExact(machine) AS"
                          " machines, min(date) AS first_date, max(date) AS last_date"
                          " FROM error_records GLOBAL ANY INNER JOIN ") +
              kCurrentFiles + " USING (identity_key, generation) GROUP BY id, app_version");
  return s;
}

// Derives the number from the start of the file's records, not from its size or time. A file that
// has only grown since the last load has the same first record, so the same length goes into the
// CRC. 0 is returned when the format is unknown or the file cannot be opened or read.
uint32_t ClickhouseGeneration(const LogFile& file) {
  if (!file.KnownFormat()) return 0;
  std::string error;
  std::shared_ptr<ByteSource> source = LogFileSource::Open(file.path, &error);
  if (!source) return 0;
  uint32_t firstBytes = 0;
  {
    // The inner block ends the stream before PrefixCrc uses the same source.
    RecordStream stream(file, source, 64 * 1024);
    Record record;
    // The position after one record, less the header, is that record's length. A file without
    // records leaves it at 0.
    if (stream.Next(&record)) firstBytes = static_cast<uint32_t>(stream.position() - kHeaderSize);
  }
  uint32_t crc = 0;
  return PrefixCrc(source.get(), firstBytes, &crc, &error) ? crc : 0;
}

// A named file gives number and code, such as "4711_AB12"; any other counts as a machine of its
// own, by its path. The Distributed tables choose the shard by this text, so record rows must be
// given the same one as their file's row to land beside it.
std::string MachineOf(const LogFile& file) {
  return DatabaseText(file.identity.named ? file.identity.number + "_" + file.identity.code
                                          : "path:" + file.path);
}

// One append per column, in the order of kFilesTable. When the header is not of a known format,
// its fields are still written, as zeros or empty strings, because leaving one out would shift the
// rest.
void AppendClickhouseFileRow(std::string* out, const LogFile& file, const ClickhouseLoad& load) {
  const FileIdentity& name = file.identity;
  const bool known = file.KnownFormat();
  const FileHeader& h = file.header;
  std::string problems;
  for (const Problem& pr : file.problems) {
    if (!problems.empty()) problems += "\n";
    // The problems share one column, a line for each, so a file without any stores an empty
    // string.
    problems += "at byte " + std::to_string(pr.offset) + ": " + pr.message;
  }
  Str(out, load.key);
  Text(out, file.path);
  Str(out, known ? KindText(file) : "");
  U8(out, file.Verified() ? 1 : 0);
  Text(out, problems);
  U64(out, file.fileSize);
  U64(out, file.RecordCount());
  U64(out, file.strayBytes);
  Text(out, name.named ? name.number : "");
  Text(out, name.named ? name.code : "");
  Str(out, name.named ? name.digest : "");
  Str(out, name.named ? name.week : "");
  Str(out, MachineOf(file));
  // Depends on headerRead alone, unlike the header fields after it, so the version number of an
  // unknown format is still recorded.
  U8(out, file.headerRead ? h.version : 0);
  U32(out, known ? h.recordBytes : 0);
  U32(out, known ? h.crc : 0);
  U32(out, file.crcChecked ? file.computedCrc : 0);
  Str(out, known ? Hex(h.idNumberDigest, 16) : "");
  Str(out, known ? Hex(h.idCodeDigest, 16) : "");
  Str(out, known ? GuidText(h.application) : "");
  Str(out, known ? VersionText(h.appVersion) : "");
  Str(out, known ? Hex(h.databaseId, 16) : "");
  U32(out, known ? h.info1 : 0);
  U32(out, known ? h.info2 : 0);
  U8(out, known ? h.info3 : 0);
  U32(out, known ? h.info4 : 0);
  U8(out, known ? h.info5 : 0);
  U32(out, known ? h.info6 : 0);
  U32(out, known ? h.info7 : 0);
  // The same field again, as a date: 0, which an unknown header also gives, becomes NULL here.
  Date(out, known ? h.info7 : 0);
  U16(out, known ? h.info8 : 0);
  U16(out, known ? h.info9 : 0);
  U8(out, known ? h.info10 : 0);
  U32(out, load.generation);
  U64(out, load.loadedBytes);
  U32(out, load.loadedCrc);
  U8(out, load.hasCrc ? 1 : 0);
  U32(out, load.loadedAt);
  // Among rows with the same sort key ClickHouse keeps the one with the largest value here, and
  // the views pick a file's generation by it. A later load must therefore carry a larger number,
  // or the older row wins.
  U64(out, load.updated);
}

// Writes the stored columns only; the three ALIAS columns of the table have no place here.
void AppendClickhouseLogRow(std::string* out, const std::string& key, uint32_t generation,
                            const std::string& machine, const LogRecord& r) {
  RowHead(out, key, generation, machine, r.offset, r.date);
  // The cast keeps the bits: -1 goes out as FF FF FF FF, which the Int32 column reads as -1 again.
  U32(out, static_cast<uint32_t>(r.id));
  U16(out, r.usage);
  U16(out, r.load);
  U16(out, r.save);
  U32(out, r.value);
  U16(out, r.contextKey);
  // As every loader keeps a text; the bytes beside it when they differ.
  if (NeedsRawText(r.text)) {
    Str(out, DatabaseText(r.text));
    Str(out, r.text);
  } else {
    Str(out, r.text);
    // An empty text_raw means that text already holds the record's exact bytes.
    Str(out, "");
  }
}

// The three texts go through Text and keep no copy of the original bytes when they are changed.
// data is written as it is, with its size in a column before it.
void AppendClickhouseErrorRow(std::string* out, const std::string& key, uint32_t generation,
                              const std::string& machine, const ErrorRecord& r) {
  RowHead(out, key, generation, machine, r.offset, r.date);
  U32(out, r.id);
  U8(out, r.kind);
  Text(out, r.text1);
  Text(out, r.text2);
  Text(out, r.text3);
  U64(out, r.data.size());
  Str(out, r.data);
}

// These lists go by position: each name must stand where the matching append function writes its
// field.
const char kClickhouseFileColumns[] =
    "identity_key, path, kind, verified, problems, size, records, stray_bytes, id_number, "
    "id_code, digest, week, machine, version, record_bytes, crc, crc_computed, "
    "id_number_digest, id_code_digest, application, app_version, database_id, info1, info2, "
    "info3, info4, info5, info6, info7, info7_date, info8, info9, info10, generation, "
    "loaded_bytes, loaded_crc, has_crc, loaded_at, updated";
// usage, load and save are missing because ClickHouse does not accept values for ALIAS columns;
// their _raw columns stand in the list instead.
const char kClickhouseLogColumns[] =
    "identity_key, generation, record_offset, machine, date, date_raw, id, usage_raw, "
    "load_raw, save_raw, value, context_key, text, text_raw";
const char kClickhouseErrorColumns[] =
    "identity_key, generation, record_offset, machine, date, date_raw, id, kind, text1, "
    "text2, text3, data_size, data";

}  // namespace etabul::dump
