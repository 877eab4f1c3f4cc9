// Loads what was read into an SQLite database: one row per file, per log
// record and per error record, with the decoded fields as columns. A file is
// keyed by its identity, not its path, so a copy collected twice is loaded
// once; loading it again adds what was appended since, or replaces its rows
// when its start changed. Every value goes in as a bound parameter.
#include <sqlite3.h>

#include <chrono>
#include <set>
#include <string>

#include "dump_format.h"
#include "file_columns.h"
#include "load_decision.h"
#include "writers.h"

namespace etabul::dump {

namespace {

// Seconds since 2000 as 2016-03-14T12:34:56 (946684800 is 2000 in Unix
// time); a span's 16-bit form as 90s or 2h.
#define DATE_SQL "strftime('%Y-%m-%dT%H:%M:%S', date_raw + 946684800, 'unixepoch')"
#define SPAN_SQL(column) \
  "CASE WHEN " column " <= 32767 THEN " column " || 's' ELSE (65536 - " column ") || 'h' END"

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS files("
    " file_id INTEGER PRIMARY KEY,"
    " identity_key TEXT NOT NULL UNIQUE,"
    " path TEXT NOT NULL,"
    " kind TEXT,"
    " verified INTEGER NOT NULL,"
    " problems TEXT,"
    " size INTEGER, records INTEGER, stray_bytes INTEGER,"
    " id_number TEXT, id_code TEXT, week TEXT,"
    " version INTEGER, record_bytes INTEGER, crc INTEGER, crc_computed INTEGER,"
    " id_number_digest TEXT, id_code_digest TEXT,"
    " application TEXT, app_version TEXT, database_id TEXT,"
    " info1 INTEGER, info2 INTEGER, info3 INTEGER, info4 INTEGER, info5 INTEGER,"
    " info6 INTEGER, info7 INTEGER, info7_date TEXT, info8 INTEGER, info9 INTEGER,"
    " info10 INTEGER,"
    " loaded_bytes INTEGER NOT NULL DEFAULT 0,"
    " loaded_crc INTEGER);"
    "CREATE TABLE IF NOT EXISTS log_records("
    " file_id INTEGER NOT NULL REFERENCES files(file_id),"
    " record_offset INTEGER NOT NULL,"
    " date_raw INTEGER NOT NULL,"
    " id INTEGER NOT NULL,"
    " usage_raw INTEGER, load_raw INTEGER, save_raw INTEGER,"
    " value INTEGER NOT NULL,"
    " context_key INTEGER,"
    " text TEXT,"
    " text_raw BLOB,"
    // The readable forms are worked out when read, which keeps the load fast.
    " date TEXT GENERATED ALWAYS AS (" DATE_SQL ") VIRTUAL,"
    " usage TEXT GENERATED ALWAYS AS (" SPAN_SQL("usage_raw") ") VIRTUAL,"
    " load TEXT GENERATED ALWAYS AS (" SPAN_SQL("load_raw") ") VIRTUAL,"
    " save TEXT GENERATED ALWAYS AS (" SPAN_SQL("save_raw") ") VIRTUAL);"
    "CREATE TABLE IF NOT EXISTS error_records("
    " file_id INTEGER NOT NULL REFERENCES files(file_id),"
    " record_offset INTEGER NOT NULL,"
    " date_raw INTEGER NOT NULL,"
    " id INTEGER NOT NULL,"
    " kind INTEGER,"
    " text1 TEXT, text2 TEXT, text3 TEXT,"
    " data_size INTEGER, data BLOB,"
    " date TEXT GENERATED ALWAYS AS (" DATE_SQL ") VIRTUAL);"
    // The views of the PostgreSQL load, with the same columns.
    "CREATE VIEW IF NOT EXISTS sessions_per_day AS"
    " SELECT substr(r.date, 1, 10) AS day, f.app_version, count(*) AS sessions,"
    " count(DISTINCT f.id_number || '_' || f.id_code) AS machines"
    " FROM log_records r JOIN files f USING (file_id)"
    " WHERE r.id = -1 AND r.date_raw <> 0 GROUP BY 1, 2;"
    "CREATE VIEW IF NOT EXISTS counter_totals AS"
    " SELECT r.id, f.app_version, sum(r.value) AS total, count(*) AS records,"
    " min(r.date) AS first_date, max(r.date) AS last_date"
    " FROM log_records r JOIN files f USING (file_id)"
    " WHERE r.value <> 0 AND r.id NOT IN (-1, -16, -22) AND f.kind = 'statistics'"
    " GROUP BY 1, 2;";

// Made after a load; on a database loaded for the first time they are made
// once at the end, which is faster than keeping them up to date row by row.
const char kIndexes[] =
    "CREATE INDEX IF NOT EXISTS log_records_file ON log_records(file_id);"
    "CREATE INDEX IF NOT EXISTS error_records_file ON error_records(file_id);"
    "CREATE INDEX IF NOT EXISTS log_records_id_date ON log_records(id, date_raw);"
    "CREATE INDEX IF NOT EXISTS error_records_id_date ON error_records(id, date_raw);";
const char kDropIndexes[] =
    "DROP INDEX IF EXISTS log_records_file; DROP INDEX IF EXISTS error_records_file;"
    "DROP INDEX IF EXISTS log_records_id_date; DROP INDEX IF EXISTS error_records_id_date;";

// A bulk load: the page cache bounded (16 MiB); a rollback journal, which
// for new pages holds next to nothing (a write-ahead log would take every
// page twice); the commit still syncs.
// How long a load waits for a database that another program holds.
constexpr int kBusyTimeoutMs = 10000;

const char kPragmas[] =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-16384;"
    "PRAGMA foreign_keys=OFF;";

// A prepared statement, finalized when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    m_ok = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) == SQLITE_OK;
  }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Int(int index, long long value) {
    m_ok = m_ok && sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK;
    return *this;
  }
  Statement& Text(int index, std::string_view text) {
    // Never a null pointer: SQLite would store NULL for an empty text.
    m_ok = m_ok && sqlite3_bind_text64(m_stmt, index, text.empty() ? "" : text.data(), text.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
    return *this;
  }
  // A text that stays put until Run: not copied.
  Statement& Kept(int index, std::string_view text) {
    m_ok = m_ok && sqlite3_bind_text64(m_stmt, index, text.empty() ? "" : text.data(), text.size(),
                                       SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
    return *this;
  }
  Statement& Blob(int index, std::string_view bytes) {
    m_ok = m_ok && (bytes.empty() ? sqlite3_bind_zeroblob(m_stmt, index, 0)
                                  : sqlite3_bind_blob64(m_stmt, index, bytes.data(), bytes.size(),
                                                        SQLITE_TRANSIENT)) == SQLITE_OK;
    return *this;
  }
  Statement& Null(int index) {
    m_ok = m_ok && sqlite3_bind_null(m_stmt, index) == SQLITE_OK;
    return *this;
  }
  // A text column from file bytes: as every loader stores such texts.
  Statement& Utf8(int index, std::string_view text) {
    return NeedsRawText(text) ? Text(index, DatabaseText(text)) : Kept(index, text);
  }
  // The first n columns of the first row, and column n as a text when
  // asked for; false when there is none.
  bool Row(long long* values, bool* nulls, int n, std::string* text = nullptr) {
    const int rc = m_ok ? sqlite3_step(m_stmt) : SQLITE_ERROR;
    const bool row = rc == SQLITE_ROW;
    for (int i = 0; row && i < n; ++i) {
      values[i] = sqlite3_column_int64(m_stmt, i);
      nulls[i] = sqlite3_column_type(m_stmt, i) == SQLITE_NULL;
    }
    if (row && text != nullptr) {
      const unsigned char* t = sqlite3_column_text(m_stmt, n);
      *text = t ? reinterpret_cast<const char*>(t) : "";
    }
    m_ok = m_ok && (row || rc == SQLITE_DONE);
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    return row;
  }
  bool ok() const { return m_ok; }
  // Runs it once and makes it ready for the next row.
  bool Run() {
    const int rc = m_ok ? sqlite3_step(m_stmt) : SQLITE_ERROR;
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    const bool done = m_ok && (rc == SQLITE_DONE || rc == SQLITE_ROW);
    m_ok = m_ok && done;
    return done;
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
  bool m_ok = false;
};

// The upsert of a file's row, from the shared column table.
std::string InsertFileSql() {
  std::string names = "identity_key", values = "?1", updates;
  int n = 1;
  for (const FileColumn& c : FileColumns()) {
    names += std::string(", ") + c.name;
    values += ", ?" + std::to_string(++n);
    updates += std::string(updates.empty() ? "" : ", ") + c.name + " = excluded." + c.name;
  }
  return "INSERT INTO files(" + names + ") VALUES(" + values +
         ") ON CONFLICT(identity_key) DO UPDATE SET " + updates;
}

class SqliteWriter : public Writer {
 public:
  SqliteWriter(sqlite3* db, std::string path, std::ostream& out, std::ostream& err, bool progress)
      : m_db(db),
        m_path(std::move(path)),
        m_out(out),
        m_err(err),
        m_progress(progress),
        m_start(std::chrono::steady_clock::now()),
        m_find(db,
               "SELECT file_id, loaded_bytes, loaded_crc, path FROM files WHERE identity_key = ?1"),
        m_deleteLogs(db, "DELETE FROM log_records WHERE file_id = ?1"),
        m_deleteErrors(db, "DELETE FROM error_records WHERE file_id = ?1"),
        m_insertFile(db, InsertFileSql().c_str()),
        m_fileId(db, "SELECT file_id FROM files WHERE identity_key = ?1"),
        m_insertLog(db,
                    "INSERT INTO log_records(file_id, record_offset, date_raw, id, usage_raw, "
                    "load_raw, save_raw, value, context_key, text, text_raw) VALUES(?1, ?2, ?3, "
                    "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"),
        m_insertLogs(db, BatchInsert().c_str()),
        m_insertError(db,
                      "INSERT INTO error_records(file_id, record_offset, date_raw, id, kind, "
                      "text1, text2, text3, data_size, data) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                      "?8, ?9, ?10)") {}
  ~SqliteWriter() override {
    if (m_inTransaction) Exec("ROLLBACK");
    // Statements go before the connection.
  }

  bool Start() {
    if (!Exec(kPragmas)) return false;
    long long rows = 0;
    bool isNull = false;
    Statement count(m_db, "SELECT COUNT(*) FROM files");
    count.Row(&rows, &isNull, 1);
    // The write lock is taken here, waited for as long as the busy timeout.
    if (!Exec("BEGIN IMMEDIATE")) return false;
    m_inTransaction = true;
    // A first load makes its indexes at the end.
    if (rows == 0 && !Exec(kDropIndexes)) return false;
    const bool ok = (m_find.ok() && m_insertFile.ok() && m_insertLog.ok() && m_insertLogs.ok() &&
                     m_insertError.ok()) ||
                    Fail("cannot prepare the statements");
    m_started = ok;
    return ok;
  }

  bool Begin(const LogFile& file) override {
    if (m_failed) return false;
    m_skipBelow = 0;
    m_fileIdValue = -1;
    m_key = LoadKey(file);
    // What an earlier load took from this file.
    long long found[3] = {0, 0, 0};  // file_id, loaded_bytes, loaded_crc
    bool nulls[3] = {false, false, true};
    LoadedFile loaded;
    loaded.known = m_find.Text(1, m_key).Row(found, nulls, 3, &loaded.path);
    if (!m_find.ok()) return Fail("cannot look up the file");
    const long long fileId = found[0];
    loaded.bytes = static_cast<uint64_t>(found[1]);
    loaded.hasCrc = !nulls[2];
    loaded.crc = static_cast<uint32_t>(found[2]);
    loaded.thisRun = m_loadedHere.count(m_key) > 0;
    const LoadStep step = DecideLoad(file, loaded);
    m_counts.Count(step);
    m_bytesDone += file.fileSize;
    ++m_filesDone;
    m_skipBelow = LoadedThrough(step, loaded);
    if (step == LoadStep::kKeep) {
      // The row stays as the loaded copy made it.
      m_err << KeptCopyNote(file, loaded) << "\n";
      return true;
    }
    if (step == LoadStep::kReplace &&
        (!m_deleteLogs.Int(1, fileId).Run() || !m_deleteErrors.Int(1, fileId).Run())) {
      return Fail("cannot replace earlier rows");
    }
    if (!InsertFile(file)) return false;
    long long id = 0;
    bool isNull = false;
    if (!m_fileId.Text(1, m_key).Row(&id, &isNull, 1)) return Fail("cannot find the file row");
    m_fileIdValue = id;
    m_loadedHere.insert(m_key);
    Progress();
    return true;
  }

  bool Take(const LogFile&, const Record& record) override {
    if (m_failed) return false;
    if (record.offset() < m_skipBelow) return true;
    ++m_records;
    if ((m_records & 0xFFFF) == 0) Progress();
    if (record.isError) {
      const ErrorRecord& r = record.error;
      m_insertError.Int(1, m_fileIdValue)
          .Int(2, static_cast<long long>(r.offset))
          .Int(3, r.date)
          .Int(4, r.id)
          .Int(5, r.kind)
          .Utf8(6, r.text1)
          .Utf8(7, r.text2)
          .Utf8(8, r.text3)
          .Int(9, static_cast<long long>(r.data.size()))
          .Blob(10, r.data);
      return m_insertError.Run() || Fail("cannot insert an error record");
    }
    // Log records go in groups of kBatch rows per statement: the statement's
    // own cost is shared by the group.
    const LogRecord& r = record.log;
    PendingLog& slot = m_pending[m_pendingCount++];
    slot.record = r;
    slot.fileId = m_fileIdValue;
    slot.valid = !NeedsRawText(r.text);
    if (slot.valid) {
      slot.text.assign(r.text.data(), r.text.size());
    } else {
      slot.text = DatabaseText(r.text);
      slot.raw.assign(r.text.data(), r.text.size());
    }
    return m_pendingCount < kBatch || FlushLogs();
  }

  bool End(const LogFile&) override { return !m_failed && FlushLogs(); }

  bool Finish(const Totals& totals) override {
    if (m_failed || !FlushLogs()) return false;
    if (m_shownProgress) m_err << "\n";
    if (!Exec(kIndexes) || !Exec("COMMIT")) return false;
    m_inTransaction = false;
    m_counts.records = m_records;
    m_out << LoadSummaryLine(totals.files, totals.damaged, ShownPath(m_path), m_counts) << "\n";
    return true;
  }

 private:
  static constexpr int kBatch = 128;
  static constexpr int kLogColumns = 11;
  struct PendingLog {
    LogRecord record;
    long long fileId = 0;
    bool valid = true;
    std::string text;  // the record's text as UTF-8
    std::string raw;   // its bytes, when they were not UTF-8
  };

  static std::string BatchInsert() {
    std::string sql =
        "INSERT INTO log_records(file_id, record_offset, date_raw, id, usage_raw, load_raw, "
        "save_raw, value, context_key, text, text_raw) VALUES";
    for (int i = 0; i < kBatch; ++i) {
      sql += i ? ",(" : "(";
      for (int k = 0; k < kLogColumns; ++k) sql += k ? ",?" : "?";
      sql += ")";
    }
    return sql;
  }

  // Binds one pending row from parameter first + 1 on.
  static void BindLog(Statement& s, int first, const PendingLog& p) {
    const LogRecord& r = p.record;
    s.Int(first + 1, p.fileId)
        .Int(first + 2, static_cast<long long>(r.offset))
        .Int(first + 3, r.date)
        .Int(first + 4, r.id)
        .Int(first + 5, r.usage)
        .Int(first + 6, r.load)
        .Int(first + 7, r.save)
        .Int(first + 8, r.value)
        .Int(first + 9, r.contextKey)
        .Kept(first + 10, p.text);
    if (!p.valid) s.Blob(first + 11, p.raw);
  }

  // Writes the pending log records: a whole group at once, else one by one.
  bool FlushLogs() {
    if (m_pendingCount == kBatch) {
      for (int i = 0; i < kBatch; ++i) BindLog(m_insertLogs, i * kLogColumns, m_pending[i]);
      m_pendingCount = 0;
      return m_insertLogs.Run() || Fail("cannot insert log records");
    }
    for (int i = 0; i < m_pendingCount; ++i) {
      BindLog(m_insertLog, 0, m_pending[i]);
      if (!m_insertLog.Run()) {
        m_pendingCount = 0;
        return Fail("cannot insert a log record");
      }
    }
    m_pendingCount = 0;
    return true;
  }

  bool Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    Report(message ? message : "SQLite error");
    sqlite3_free(message);
    return false;
  }

  // One message for the first fault; the load stops there.
  bool Fail(const char* what) {
    Report(std::string(what) + ": " + sqlite3_errmsg(m_db));
    return false;
  }

  // Keeps the first fault's message; once the load has started it is
  // printed (before, the caller prints it).
  void Report(std::string message) {
    if (m_failed) return;
    m_failed = true;
    if (sqlite3_errcode(m_db) == SQLITE_BUSY) {
      message += " (another program held it for " + std::to_string(kBusyTimeoutMs / 1000) + " s)";
    }
    m_error = message;
    if (m_started) m_err << "etabul-dump: " << ShownPath(m_path) << ": " << message << "\n";
  }

 public:
  const std::string& error() const { return m_error; }

 private:
  // A line on the terminal once the load has run a second, rewritten in place.
  void Progress() {
    if (!m_progress) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_start < std::chrono::seconds(1) ||
        now - m_lastProgress < std::chrono::milliseconds(200)) {
      return;
    }
    m_lastProgress = now;
    m_shownProgress = true;
    m_err << "\retabul-dump: loading: " << m_filesDone << " files, " << (m_bytesDone >> 20)
          << " MiB read, " << m_records << " records added" << std::flush;
  }

  bool InsertFile(const LogFile& file) {
    Statement& s = m_insertFile;
    s.Text(1, m_key);
    const std::vector<FileColumn>& columns = FileColumns();
    m_fileRow = FileRow(file);  // kept until the statement ran
    for (size_t i = 0; i < columns.size(); ++i) {
      const ColumnValue& v = m_fileRow[i];
      const int index = static_cast<int>(i) + 2;
      if (v.null) {
        s.Null(index);
      } else if (columns[i].type == ColumnType::kText || columns[i].type == ColumnType::kDate) {
        s.Kept(index, v.text);
      } else {
        s.Int(index, v.number);
      }
    }
    return s.Run() || Fail("cannot insert the file");
  }

  sqlite3* m_db;
  std::string m_path;
  std::ostream& m_out;
  std::ostream& m_err;
  bool m_progress;
  bool m_shownProgress = false;
  bool m_inTransaction = false;
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_lastProgress;
  PendingLog m_pending[kBatch];
  int m_pendingCount = 0;
  Statement m_find, m_deleteLogs, m_deleteErrors, m_insertFile, m_fileId, m_insertLog, m_insertLogs,
      m_insertError;
  std::string m_key;
  std::vector<ColumnValue> m_fileRow;
  long long m_fileIdValue = -1;
  uint64_t m_skipBelow = 0;
  uint64_t m_records = 0;
  uint64_t m_filesDone = 0;
  uint64_t m_bytesDone = 0;
  LoadCounts m_counts;
  std::set<std::string> m_loadedHere;  // keys this run loaded
  bool m_failed = false;               // after the first fault nothing more is tried
  bool m_started = false;
  std::string m_error;
};

// Owns the connection so that it closes after the writer's statements.
class SqliteConnection {
 public:
  explicit SqliteConnection(sqlite3* db) : m_db(db) {}
  ~SqliteConnection() { sqlite3_close(m_db); }
  sqlite3* m_db;
};

class SqliteLoader : public Writer {
 public:
  SqliteLoader(sqlite3* db, const std::string& path, std::ostream& out, std::ostream& err,
               bool progress)
      : m_connection(db), m_writer(db, path, out, err, progress) {}
  bool Start() { return m_writer.Start(); }
  const std::string& error() const { return m_writer.error(); }
  bool Begin(const LogFile& file) override { return m_writer.Begin(file); }
  bool Take(const LogFile& file, const Record& record) override {
    return m_writer.Take(file, record);
  }
  bool End(const LogFile& file) override { return m_writer.End(file); }
  bool Finish(const Totals& totals) override { return m_writer.Finish(totals); }

 private:
  SqliteConnection m_connection;  // destroyed last
  SqliteWriter m_writer;
};

}  // namespace

bool SqliteAvailable() { return true; }

std::unique_ptr<Writer> MakeSqliteWriter(const std::string& database, std::ostream& out,
                                         std::ostream& err, bool progress, std::string* error) {
  sqlite3* db = nullptr;
  // One thread uses the connection: no locking inside SQLite.
  if (sqlite3_open_v2(database.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "cannot open the database";
    sqlite3_close(db);
    return nullptr;
  }
  char* message = nullptr;
  // A database another loader is writing is waited for, a bounded time.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Large pages for a new database (an existing one keeps its own).
  if (sqlite3_exec(db, "PRAGMA page_size=16384", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = message ? message : sqlite3_errmsg(db);
    if (sqlite3_errcode(db) == SQLITE_BUSY) {
      *error += " (another program held it for " + std::to_string(kBusyTimeoutMs / 1000) + " s)";
    }
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  // A database of an older etabul-dump keys its files by path.
  sqlite3_stmt* probe = nullptr;
  const bool current =
      sqlite3_prepare_v2(db, "SELECT identity_key, loaded_bytes, loaded_crc FROM files", -1, &probe,
                         nullptr) == SQLITE_OK;
  sqlite3_finalize(probe);
  if (!current) {
    *error = "made by an older etabul-dump (files keyed by path): load into a new database";
    sqlite3_close(db);
    return nullptr;
  }
  auto loader = std::make_unique<SqliteLoader>(db, database, out, err, progress);
  if (!loader->Start()) {
    *error = loader->error().empty() ? "cannot start the load" : loader->error();
    return nullptr;
  }
  return loader;
}

}  // namespace etabul::dump
