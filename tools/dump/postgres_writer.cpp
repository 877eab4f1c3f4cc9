/*
 * Loads files into PostgreSQL, each in a transaction of its own. Begin opens the transaction,
 * locks the file's row and settles what to load; Take packs records into m_data and sends them in
 * pieces; End closes the copy, updates the row and commits, or rolls all of it back. The calls
 * must come in that order, since Begin resets the state that Take and End share. While a COPY is
 * open the connection takes no other statement, so EndCopy has to drain it before the row is
 * updated.
 */
#include "postgres_writer.h"

#include <libpq-fe.h>

#include <set>
#include <vector>

#include "dump_format.h"
#include "file_columns.h"
#include "log_reader.h"
#include "postgres_copy.h"

namespace etabul::dump {

namespace {

// Any fixed number: the key of the advisory lock the schema is made under.
constexpr long long kSchemaLockKey = 0x455461627531;
// COPY data is sent in pieces of about this size.
constexpr size_t kCopyChunk = 1 << 20;

// A result, cleared when it goes.
class Result {
 public:
  explicit Result(PGresult* result) : m_result(result) {}
  // PQclear accepts null, so a result libpq had no memory for needs no test here.
  ~Result() { PQclear(m_result); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  PGresult* get() const { return m_result; }
  // For a null result libpq reports PGRES_FATAL_ERROR, so callers compare the status and need no
  // null check.
  ExecStatusType status() const { return PQresultStatus(m_result); }

 private:
  PGresult* m_result;
};

// Parameters of one statement, as texts or NULL.
class Params {
 public:
  Params& Text(std::string value) {
    m_values.push_back(std::move(value));
    m_null.push_back(false);
    return *this;
  }
  Params& Int(long long value) { return Text(std::to_string(value)); }
  // The empty text is a placeholder that keeps m_values and m_null the same length; Pointers turns
  // it into a null pointer, which is how NULL differs from an empty text.
  Params& Null() {
    m_values.emplace_back();
    m_null.push_back(true);
    return *this;
  }
  // A text column from file bytes: as every loader stores such texts.
  Params& Utf8(std::string_view text) { return Text(DatabaseText(text)); }
  // The pointers lead into m_values: they hold as long as this object lives and no parameter is
  // added.
  std::vector<const char*> Pointers() const {
    std::vector<const char*> p;
    for (size_t i = 0; i < m_values.size(); ++i) {
      p.push_back(m_null[i] ? nullptr : m_values[i].c_str());
    }
    return p;
  }
  int size() const { return static_cast<int>(m_values.size()); }

 private:
  std::vector<std::string> m_values;
  std::vector<bool> m_null;
};

// libpq ends its messages with a newline, which would split the line they are printed in. The
// result is never empty.
std::string Trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "PostgreSQL error" : text;
}

class PostgresWriter : public Writer {
 public:
  PostgresWriter(PGconn* conn, std::ostream& out, std::ostream& err)
      : m_conn(conn), m_out(out), m_err(err) {
    // Take sends after the row that passes kCopyChunk, so the extra 64 KiB lets that row fit
    // without moving the buffer, unless it is a very long one.
    m_data.reserve(kCopyChunk + 64 * 1024);
  }
  ~PostgresWriter() override { PQfinish(m_conn); }

  bool Begin(const LogFile& file) override {
    m_failed = !Exec("BEGIN");
    // Set as soon as the transaction is open: when Start then fails, End still knows there is
    // something to roll back.
    m_inFile = !m_failed;
    m_copying = false;
    m_added = 0;
    m_data.clear();
    if (m_failed || !Start(file)) {
      m_failed = true;
      return false;
    }
    return true;
  }

  bool Take(const LogFile& file, const Record& record) override {
    // With m_skipBelow at 5000, a record at offset 4990 is passed over with success and one at
    // 5000 is loaded. After a failure each further record returns false.
    if (m_failed || record.offset() < m_skipBelow) return !m_failed;
    // COPY starts at the first record that is really loaded, so a file with nothing new sends
    // none.
    if (!m_copying && !StartCopy(file)) {
      m_failed = true;
      return false;
    }
    // The record picks the form of the row, but StartCopy picked the table from the file; the two
    // must agree, or the server gets rows with the wrong columns.
    if (record.isError) {
      AppendErrorRow(&m_data, m_fileId, record.error);
    } else {
      AppendLogRow(&m_data, m_fileId, record.log);
    }
    ++m_added;
    if (m_data.size() >= kCopyChunk && !Send()) {
      Fail(file.path, "cannot copy the records");
      m_failed = true;
      return false;
    }
    return true;
  }

  bool End(const LogFile& file) override {
    if (!m_inFile) return false;
    m_inFile = false;
    bool ok = !m_failed;
    // Runs after a failure too, because the connection stays in copy mode until the copy is ended;
    // ROLLBACK could not be sent before that.
    if (m_copying) ok = EndCopy(file.path, ok) && ok;
    // A copy kept out leaves the row as the loaded copy made it.
    ok = ok && (m_step == LoadStep::kKeep || UpdateFile(file) ||
                Fail(file.path, "cannot update the file's row"));
    if (!ok) {
      // Also takes back the file's row if Start inserted it, and any rows it deleted.
      Exec("ROLLBACK");
      return false;
    }
    if (!Exec("COMMIT")) return false;
    // Counted after the commit, so the summary leaves out files that were rolled back.
    m_counts.records += m_added;
    m_counts.Count(m_step);
    // Lets Start tell DecideLoad that a later file with the same key was already loaded in this
    // run.
    m_loadedHere.insert(m_key);
    return true;
  }

  bool Finish(const Totals& totals) override {
    m_out << LoadSummaryLine(totals.files, totals.damaged, "PostgreSQL", m_counts) << "\n";
    return true;
  }

 private:
  // Returns false whatever happens, so that it can close an && or || chain. It reads the
  // connection's last message, so call it before another statement replaces that.
  bool Fail(const std::string& path, const char* what) {
    m_err << "etabul-dump: " << ShownPath(path) << ": " << what << ": "
          << Trimmed(PQerrorMessage(m_conn)) << "\n";
    return false;
  }

  bool Exec(const char* sql) {
    Result r(PQexec(m_conn, sql));
    if (r.status() == PGRES_COMMAND_OK || r.status() == PGRES_TUPLES_OK) return true;
    m_err << "etabul-dump: PostgreSQL: " << Trimmed(PQerrorMessage(m_conn)) << "\n";
    return false;
  }

  // The caller owns the result and wraps it in Result. Parameters go as text, and the server
  // infers their types from the statement.
  PGresult* Run(const char* sql, const Params& params) {
    const std::vector<const char*> values = params.Pointers();
    return PQexecParams(m_conn, sql, params.size(), nullptr, values.data(), nullptr, nullptr, 0);
  }

  // Inside the file's transaction: its row, locked, and what to load of it.
  bool Start(const LogFile& file) {
    m_key = LoadKey(file);
    {
      // The insert comes first because FOR UPDATE cannot lock a row that does not exist. If
      // another loader has inserted the same key and not yet committed, this statement waits for
      // it.
      Result r(
          Run("INSERT INTO files(identity_key, path, verified) VALUES($1, $2, false) "
              "ON CONFLICT (identity_key) DO NOTHING RETURNING file_id",
              Params().Text(m_key).Utf8(file.path)));
      if (r.status() != PGRES_TUPLES_OK) return Fail(file.path, "cannot add the file");
      // RETURNING gives a row just when the insert took place. Until DecideLoad replaces it,
      // kUnchanged here means no more than that the row existed.
      m_step = PQntuples(r.get()) == 1 ? LoadStep::kNew : LoadStep::kUnchanged;
    }
    // The row lock on the file's identity: other loaders of this file wait
    // here until this transaction ends.
    Result r(
        Run("SELECT file_id, loaded_bytes, loaded_crc, path FROM files "
            "WHERE identity_key = $1 FOR UPDATE",
            Params().Text(m_key)));
    if (r.status() != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) {
      return Fail(file.path, "cannot lock the file's row");
    }
    m_fileId = std::stoll(PQgetvalue(r.get(), 0, 0));
    LoadedFile loaded;
    // A row this transaction made is new, whatever a row without a load says.
    loaded.known = m_step != LoadStep::kNew;
    loaded.bytes = std::stoull(PQgetvalue(r.get(), 0, 1));
    loaded.hasCrc = !PQgetisnull(r.get(), 0, 2);
    loaded.crc = loaded.hasCrc ? static_cast<uint32_t>(std::stoull(PQgetvalue(r.get(), 0, 2))) : 0;
    loaded.thisRun = m_loadedHere.count(m_key) > 0;
    loaded.path = PQgetvalue(r.get(), 0, 3);
    m_step = DecideLoad(file, loaded);
    if (m_step == LoadStep::kKeep) m_err << KeptCopyNote(file, loaded) << "\n";
    m_skipBelow = LoadedThrough(m_step, loaded);
    if (m_step == LoadStep::kReplace) {
      // Other sessions go on seeing the old rows until the commit, and a rollback brings them
      // back.
      Result d1(Run("DELETE FROM log_records WHERE file_id = $1", Params().Int(m_fileId)));
      Result d2(Run("DELETE FROM error_records WHERE file_id = $1", Params().Int(m_fileId)));
      if (d1.status() != PGRES_COMMAND_OK || d2.status() != PGRES_COMMAND_OK) {
        return Fail(file.path, "cannot replace earlier rows");
      }
    }
    return true;
  }

  bool StartCopy(const LogFile& file) {
    const bool errors = file.HoldsErrorRecords();
    // The column list has to match the order in which AppendLogRow and AppendErrorRow write their
    // fields, as the binary format carries no names.
    const std::string sql = std::string("COPY ") + (errors ? "error_records(" : "log_records(") +
                            (errors ? kErrorColumns : kLogColumns) + ") FROM STDIN (FORMAT binary)";
    Result r(PQexec(m_conn, sql.c_str()));
    m_copying = r.status() == PGRES_COPY_IN;
    // Begin emptied m_data, so the header is the first thing in the stream, ahead of the row Take
    // adds next.
    if (m_copying) AppendCopyHeader(&m_data);
    return m_copying || Fail(file.path, "cannot start COPY");
  }

  bool Send() {
    if (m_data.empty()) return true;
    const bool ok = PQputCopyData(m_conn, m_data.data(), static_cast<int>(m_data.size())) == 1;
    // Dropped even when sending failed: the copy is then cancelled and nothing is sent again.
    m_data.clear();
    return ok;
  }

  // Ends the copy (cancels it when !ok); true when the server took it all.
  bool EndCopy(const std::string& path, bool ok) {
    m_copying = false;
    // When ok is false the trailer is not sent, as Send is skipped; Begin clears it for the next
    // file.
    AppendCopyTrailer(&m_data);
    ok = ok && Send();
    // A text in place of null makes the server fail the COPY, so none of its rows are kept.
    if (PQputCopyEnd(m_conn, ok ? nullptr : "etabul-dump stopped the copy") != 1) ok = false;
    bool taken = true;
    // libpq needs the results read until null before the next command. The server's verdict on the
    // rows arrives here, not from PQputCopyData.
    while (PGresult* raw = PQgetResult(m_conn)) {
      Result r(raw);
      if (r.status() != PGRES_COMMAND_OK) taken = false;
    }
    return (ok && taken) || Fail(path, "cannot copy the records");
  }

  bool UpdateFile(const LogFile& file) {
    // Built once. With two columns a and b it reads: UPDATE files SET a = $2, b = $3, loaded_at =
    // now() WHERE file_id = $1.
    static const std::string sql = [] {
      std::string text = "UPDATE files SET ";
      int n = 1;
      for (const FileColumn& c : FileColumns()) {
        text += std::string(c.name) + " = $" + std::to_string(++n) + ", ";
      }
      return text + "loaded_at = now() WHERE file_id = $1";
    }();
    // The order must follow the statement: the id is $1, then the columns from $2 on, with row[i]
    // the value for columns[i].
    Params p;
    p.Int(m_fileId);
    const std::vector<FileColumn>& columns = FileColumns();
    const std::vector<ColumnValue> row = FileRow(file);
    for (size_t i = 0; i < columns.size(); ++i) {
      const ColumnValue& v = row[i];
      if (v.null) {
        p.Null();
      } else if (columns[i].type == ColumnType::kBoolean) {
        p.Text(v.number ? "true" : "false");
      } else if (columns[i].type == ColumnType::kInteger) {
        p.Int(v.number);
      } else {
        p.Text(v.text);
      }
    }
    Result r(Run(sql.c_str(), p));
    return r.status() == PGRES_COMMAND_OK;
  }

  PGconn* m_conn;
  std::ostream& m_out;
  std::ostream& m_err;
  // The file being loaded.
  std::string m_key;
  long long m_fileId = 0;
  LoadStep m_step = LoadStep::kNew;
  uint64_t m_skipBelow = 0;  // records before this offset are in the database already
  bool m_inFile = false;
  bool m_copying = false;
  bool m_failed = false;
  uint64_t m_added = 0;
  std::string m_data;  // COPY rows not sent yet
  // Over the run.
  LoadCounts m_counts;
  std::set<std::string> m_loadedHere;  // keys this run loaded
};

}  // namespace

bool PostgresAvailable() { return true; }

std::unique_ptr<Writer> MakePostgresWriter(const std::string& conninfo, std::ostream& out,
                                           std::ostream& err, std::string* error) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    *error = conn ? Trimmed(PQerrorMessage(conn)) : "cannot connect";
    // PQfinish does nothing on null, so both failures can share this path.
    PQfinish(conn);
    return nullptr;
  }
  // Texts are sent as UTF-8; with another client encoding the server would misread them, those in
  // COPY rows too.
  if (PQsetClientEncoding(conn, "UTF8") != 0) {
    *error = Trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    return nullptr;
  }
  // "already exists, skipping" notices are not news on a second load.
  const std::string schema =
      "SET client_min_messages = warning; BEGIN;"
      " SELECT pg_advisory_xact_lock(" +
      std::to_string(kSchemaLockKey) + ");\n" + kPostgresSchema + "COMMIT;";
  // PQexec stops at the first statement that fails and returns the last result, so one status
  // covers the whole script. The advisory lock goes when the transaction ends.
  Result r(PQexec(conn, schema.c_str()));
  if (r.status() != PGRES_COMMAND_OK) {
    *error = "cannot create the tables: " + Trimmed(PQerrorMessage(conn));
    // Comes after the message was copied, because a new command overwrites it. Results outlive
    // their connection, so clearing them after PQfinish is allowed.
    Result rollback(PQexec(conn, "ROLLBACK"));
    PQfinish(conn);
    return nullptr;
  }
  // From here the writer owns the connection and closes it.
  return std::make_unique<PostgresWriter>(conn, out, err);
}

}  // namespace etabul::dump
