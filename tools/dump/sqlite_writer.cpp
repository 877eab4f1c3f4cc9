// Loads what was read into an SQLite database: one row per file, per log
// record and per error record, with the decoded fields as columns. Loading a
// file again replaces its rows. Every value goes in as a bound parameter.
#include <sqlite3.h>

#include "dump_format.h"
#include "writers.h"

namespace etabul::dump {

namespace {

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS files("
    " file_id INTEGER PRIMARY KEY,"
    " path TEXT NOT NULL UNIQUE,"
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
    " info10 INTEGER);"
    "CREATE TABLE IF NOT EXISTS log_records("
    " file_id INTEGER NOT NULL REFERENCES files(file_id),"
    " record_offset INTEGER NOT NULL,"
    " date TEXT NOT NULL, date_raw INTEGER NOT NULL,"
    " id INTEGER NOT NULL,"
    " usage TEXT, load TEXT, save TEXT,"
    " usage_raw INTEGER, load_raw INTEGER, save_raw INTEGER,"
    " value INTEGER NOT NULL,"
    " context_key INTEGER,"
    " text TEXT,"
    " text_raw BLOB);"
    "CREATE TABLE IF NOT EXISTS error_records("
    " file_id INTEGER NOT NULL REFERENCES files(file_id),"
    " record_offset INTEGER NOT NULL,"
    " date TEXT NOT NULL, date_raw INTEGER NOT NULL,"
    " id INTEGER NOT NULL,"
    " kind INTEGER,"
    " text1 TEXT, text2 TEXT, text3 TEXT,"
    " data_size INTEGER, data BLOB);"
    "CREATE INDEX IF NOT EXISTS log_records_id_date ON log_records(id, date);"
    "CREATE INDEX IF NOT EXISTS error_records_id_date ON error_records(id, date);";

// A prepared statement, finalized when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    m_ok = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) == SQLITE_OK;
  }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return m_ok; }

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
  // A text column from file bytes: valid UTF-8 always.
  Statement& Utf8(int index, std::string_view text) {
    return IsValidUtf8(text) ? Text(index, text) : Text(index, ReplaceInvalidUtf8(text));
  }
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

class SqliteWriter : public Writer {
 public:
  SqliteWriter(sqlite3* db, std::string path, std::ostream& err)
      : m_db(db), m_path(std::move(path)), m_err(err) {}
  ~SqliteWriter() override { sqlite3_close(m_db); }

  bool File(const LogFile& file) override {
    if (!Exec("BEGIN")) return false;
    const bool ok = Load(file);
    if (!ok) {
      Exec("ROLLBACK");
      return false;
    }
    return Exec("COMMIT");
  }

 private:
  bool Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    m_err << "etabul-dump: " << m_path << ": " << (message ? message : "SQLite error") << "\n";
    sqlite3_free(message);
    return false;
  }

  bool Fail(const char* what) {
    m_err << "etabul-dump: " << m_path << ": " << what << ": " << sqlite3_errmsg(m_db) << "\n";
    return false;
  }

  bool Load(const LogFile& file) {
    // A file loaded before is replaced, so loading twice does not count twice.
    {
      Statement del1(
          m_db,
          "DELETE FROM log_records WHERE file_id IN (SELECT file_id FROM files WHERE path = ?1)");
      Statement del2(
          m_db,
          "DELETE FROM error_records WHERE file_id IN (SELECT file_id FROM files WHERE path = ?1)");
      Statement del3(m_db, "DELETE FROM files WHERE path = ?1");
      if (!del1.Text(1, file.path).Run() || !del2.Text(1, file.path).Run() ||
          !del3.Text(1, file.path).Run()) {
        return Fail("cannot replace earlier rows");
      }
    }

    Statement insertFile(
        m_db,
        "INSERT INTO files(path, kind, verified, problems, size, records, "
        "stray_bytes, id_number, id_code, week, version, record_bytes, crc, "
        "crc_computed, id_number_digest, id_code_digest, application, app_version, "
        "database_id, info1, info2, info3, info4, info5, info6, info7, info7_date, "
        "info8, info9, info10) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, "
        "?25, ?26, ?27, ?28, ?29, ?30)");
    insertFile.Text(1, file.path).Int(3, file.Verified() ? 1 : 0);
    const bool known = file.headerRead && file.header.version == kFormatVersion;
    if (known) insertFile.Text(2, KindText(file));
    std::string problems;
    for (const Problem& p : file.problems) {
      if (!problems.empty()) problems += "\n";
      problems += "at byte " + std::to_string(p.offset) + ": " + p.message;
    }
    if (!problems.empty()) insertFile.Text(4, problems);
    insertFile.Int(5, static_cast<long long>(file.fileSize))
        .Int(6, static_cast<long long>(file.RecordCount()))
        .Int(7, static_cast<long long>(file.strayBytes));
    const NameParts name = ParseFileName(BaseName(file.path));
    if (name.matched) {
      insertFile.Text(8, name.number).Text(9, name.code);
      if (!name.week.empty()) insertFile.Text(10, name.week);
    }
    if (file.headerRead) insertFile.Int(11, file.header.version);
    if (known) {
      const FileHeader& h = file.header;
      insertFile.Int(12, h.recordBytes).Int(13, h.crc);
      if (file.crcChecked) insertFile.Int(14, file.computedCrc);
      insertFile.Text(15, Hex(h.idNumberDigest, 16))
          .Text(16, Hex(h.idCodeDigest, 16))
          .Text(17, GuidText(h.application))
          .Text(18, VersionText(h.appVersion))
          .Text(19, Hex(h.databaseId, 16))
          .Int(20, h.info1)
          .Int(21, h.info2)
          .Int(22, h.info3)
          .Int(23, h.info4)
          .Int(24, h.info5)
          .Int(25, h.info6)
          .Int(26, h.info7)
          .Int(28, h.info8)
          .Int(29, h.info9)
          .Int(30, h.info10);
      if (h.info7 != 0) insertFile.Text(27, IsoDate(h.info7));
    }
    if (!insertFile.Run()) return Fail("cannot insert the file");
    const long long fileId = sqlite3_last_insert_rowid(m_db);

    Statement insertLog(
        m_db,
        "INSERT INTO log_records(file_id, record_offset, date, date_raw, id, usage, "
        "load, save, usage_raw, load_raw, save_raw, value, context_key, text, "
        "text_raw) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?14, ?15)");
    for (const LogRecord& r : file.logs) {
      insertLog.Int(1, fileId)
          .Int(2, static_cast<long long>(r.offset))
          .Text(3, IsoDate(r.date))
          .Int(4, r.date)
          .Int(5, r.id)
          .Text(6, SpanText(r.usage))
          .Text(7, SpanText(r.load))
          .Text(8, SpanText(r.save))
          .Int(9, r.usage)
          .Int(10, r.load)
          .Int(11, r.save)
          .Int(12, r.value)
          .Int(13, r.contextKey)
          .Utf8(14, r.text);
      if (!IsValidUtf8(r.text)) insertLog.Blob(15, r.text);
      if (!insertLog.Run()) return Fail("cannot insert a log record");
    }

    Statement insertError(m_db,
                          "INSERT INTO error_records(file_id, record_offset, date, date_raw, id, "
                          "kind, text1, text2, text3, data_size, data) VALUES(?1, ?2, ?3, ?4, ?5, "
                          "?6, ?7, ?8, ?9, ?10, ?11)");
    for (const ErrorRecord& r : file.errors) {
      insertError.Int(1, fileId)
          .Int(2, static_cast<long long>(r.offset))
          .Text(3, IsoDate(r.date))
          .Int(4, r.date)
          .Int(5, r.id)
          .Int(6, r.kind)
          .Utf8(7, r.text1)
          .Utf8(8, r.text2)
          .Utf8(9, r.text3)
          .Int(10, static_cast<long long>(r.data.size()))
          .Blob(11, r.data);
      if (!insertError.Run()) return Fail("cannot insert an error record");
    }
    return true;
  }

  sqlite3* m_db;
  std::string m_path;
  std::ostream& m_err;
};

}  // namespace

bool SqliteAvailable() { return true; }

std::unique_ptr<Writer> MakeSqliteWriter(const std::string& database, std::ostream& err,
                                         std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "cannot open the database";
    sqlite3_close(db);
    return nullptr;
  }
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = message ? message : "cannot create the tables";
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  return std::make_unique<SqliteWriter>(db, database, err);
}

}  // namespace etabul::dump
