#include "postgres_writer.h"

#include <libpq-fe.h>

#include <vector>

#include "dump_format.h"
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
  ~Result() { PQclear(m_result); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  PGresult* get() const { return m_result; }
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
  Params& Null() {
    m_values.emplace_back();
    m_null.push_back(true);
    return *this;
  }
  // A text column from file bytes: valid UTF-8 always.
  Params& Utf8(std::string_view text) {
    return Text(IsValidUtf8(text) ? std::string(text) : ReplaceInvalidUtf8(text));
  }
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

void AppendRow(std::string* data, long long fileId, const LogRecord& r) {
  AppendLogRow(data, fileId, r);
}
void AppendRow(std::string* data, long long fileId, const ErrorRecord& r) {
  AppendErrorRow(data, fileId, r);
}

std::string Trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "PostgreSQL error" : text;
}

class PostgresWriter : public Writer {
 public:
  PostgresWriter(PGconn* conn, std::ostream& err) : m_conn(conn), m_err(err) {}
  ~PostgresWriter() override { PQfinish(m_conn); }

  bool File(const LogFile& file) override {
    if (!Exec("BEGIN")) return false;
    if (!Load(file)) {
      Exec("ROLLBACK");
      return false;
    }
    return Exec("COMMIT");
  }

  bool Finish(const Totals& totals) override {
    m_err << "etabul-dump: PostgreSQL: " << totals.files << " files read, " << m_added
          << " new records loaded (" << m_unchanged << " files had nothing new, " << m_replaced
          << " were replaced)\n";
    return true;
  }

 private:
  bool Fail(const std::string& path, const char* what) {
    m_err << "etabul-dump: " << path << ": " << what << ": " << Trimmed(PQerrorMessage(m_conn))
          << "\n";
    return false;
  }

  bool Exec(const char* sql) {
    Result r(PQexec(m_conn, sql));
    if (r.status() == PGRES_COMMAND_OK || r.status() == PGRES_TUPLES_OK) return true;
    m_err << "etabul-dump: PostgreSQL: " << Trimmed(PQerrorMessage(m_conn)) << "\n";
    return false;
  }

  PGresult* Run(const char* sql, const Params& params) {
    const std::vector<const char*> values = params.Pointers();
    return PQexecParams(m_conn, sql, params.size(), nullptr, values.data(), nullptr, nullptr, 0);
  }

  bool Load(const LogFile& file) {
    const std::string identity = FileIdentity(file);
    {
      Result r(
          Run("INSERT INTO files(identity, path, verified) VALUES($1, $2, false) "
              "ON CONFLICT (identity) DO NOTHING",
              Params().Text(identity).Utf8(file.path)));
      if (r.status() != PGRES_COMMAND_OK) return Fail(file.path, "cannot add the file");
    }
    long long fileId = 0;
    uint64_t loadedBytes = 0;
    uint32_t loadedDigest = 0;
    {
      // The row lock on the file's identity: other loaders of this file wait
      // here until this transaction ends.
      Result r(
          Run("SELECT file_id, loaded_record_bytes, loaded_digest FROM files "
              "WHERE identity = $1 FOR UPDATE",
              Params().Text(identity)));
      if (r.status() != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) {
        return Fail(file.path, "cannot lock the file's row");
      }
      fileId = std::stoll(PQgetvalue(r.get(), 0, 0));
      loadedBytes = std::stoull(PQgetvalue(r.get(), 0, 1));
      loadedDigest = static_cast<uint32_t>(std::stoull(PQgetvalue(r.get(), 0, 2)));
    }

    // Record bytes already in the database.
    const uint64_t from = ResumePoint(file, loadedBytes, loadedDigest);
    if (loadedBytes > 0 && from == 0) {
      // The file starts differently: it was started afresh, so its rows go.
      Result d1(Run("DELETE FROM log_records WHERE file_id = $1", Params().Int(fileId)));
      Result d2(Run("DELETE FROM error_records WHERE file_id = $1", Params().Int(fileId)));
      if (d1.status() != PGRES_COMMAND_OK || d2.status() != PGRES_COMMAND_OK) {
        return Fail(file.path, "cannot replace earlier rows");
      }
      ++m_replaced;
    }

    uint64_t added = 0;
    if (!Copy(file, fileId, kHeaderSize + from, &added)) return false;
    if (added == 0) ++m_unchanged;
    m_added += added;

    const FilePrefix whole = DigestPrefix(file, UINT64_MAX);
    if (!UpdateFile(file, fileId, whole)) return Fail(file.path, "cannot update the file's row");
    return true;
  }

  bool Copy(const LogFile& file, long long fileId, uint64_t fromOffset, uint64_t* added) {
    const bool errors = file.HoldsErrorRecords();
    std::string data;
    data.reserve(kCopyChunk + 64 * 1024);
    bool started = false;
    auto start = [&]() {
      const std::string sql = std::string("COPY ") + (errors ? "error_records(" : "log_records(") +
                              (errors ? kErrorColumns : kLogColumns) + ") FROM STDIN";
      Result r(PQexec(m_conn, sql.c_str()));
      started = r.status() == PGRES_COPY_IN;
      return started;
    };
    auto send = [&]() {
      if (data.empty()) return true;
      const bool ok = PQputCopyData(m_conn, data.data(), static_cast<int>(data.size())) == 1;
      data.clear();
      return ok;
    };
    bool ok = true;
    auto add = [&](const auto& r) {
      if (!ok || r.offset < fromOffset) return;
      if (!started && !start()) {
        ok = false;
        return;
      }
      AppendRow(&data, fileId, r);
      ++*added;
      if (data.size() >= kCopyChunk && !send()) ok = false;
    };
    if (errors) {
      for (const ErrorRecord& r : file.errors) add(r);
    } else {
      for (const LogRecord& r : file.logs) add(r);
    }
    if (!started) return ok || Fail(file.path, "cannot start COPY");
    ok = send() && ok;
    if (PQputCopyEnd(m_conn, ok ? nullptr : "etabul-dump stopped the copy") != 1) ok = false;
    bool resultOk = true;
    while (PGresult* raw = PQgetResult(m_conn)) {
      Result r(raw);
      if (r.status() != PGRES_COMMAND_OK) resultOk = false;
    }
    if (!ok || !resultOk) return Fail(file.path, "cannot copy the records");
    return true;
  }

  bool UpdateFile(const LogFile& file, long long fileId, const FilePrefix& whole) {
    Params p;
    p.Int(fileId).Utf8(file.path);
    const bool known = file.headerRead && file.header.version == kFormatVersion;
    if (known) {
      p.Text(KindText(file));
    } else {
      p.Null();
    }
    p.Text(file.Verified() ? "true" : "false");
    std::string problems;
    for (const Problem& pr : file.problems) {
      if (!problems.empty()) problems += "\n";
      problems += "at byte " + std::to_string(pr.offset) + ": " + pr.message;
    }
    if (problems.empty()) {
      p.Null();
    } else {
      p.Utf8(problems);
    }
    p.Int(static_cast<long long>(file.fileSize))
        .Int(static_cast<long long>(file.RecordCount()))
        .Int(static_cast<long long>(file.strayBytes));
    const NameParts name = ParseFileName(BaseName(file.path));
    if (name.matched) {
      p.Utf8(name.number).Utf8(name.code);
      if (name.week.empty()) {
        p.Null();
      } else {
        p.Text(name.week);
      }
    } else {
      p.Null().Null().Null();
    }
    if (file.headerRead) {
      p.Int(file.header.version);
    } else {
      p.Null();
    }
    if (known) {
      const FileHeader& h = file.header;
      p.Int(h.recordBytes).Int(h.crc);
      if (file.crcChecked) {
        p.Int(file.computedCrc);
      } else {
        p.Null();
      }
      p.Text(Hex(h.idNumberDigest, 16))
          .Text(Hex(h.idCodeDigest, 16))
          .Text(GuidText(h.application))
          .Text(VersionText(h.appVersion))
          .Text(Hex(h.databaseId, 16))
          .Int(h.info1)
          .Int(h.info2)
          .Int(h.info3)
          .Int(h.info4)
          .Int(h.info5)
          .Int(h.info6)
          .Int(h.info7);
      if (h.info7 != 0) {
        p.Text(IsoDate(h.info7));
      } else {
        p.Null();
      }
      p.Int(h.info8).Int(h.info9).Int(h.info10);
    } else {
      for (int i = 0; i < 19; ++i) p.Null();
    }
    p.Int(static_cast<long long>(whole.recordBytes)).Int(whole.digest);
    Result r(
        Run("UPDATE files SET path = $2, kind = $3, verified = $4, problems = $5, size = $6, "
            "records = $7, stray_bytes = $8, id_number = $9, id_code = $10, week = $11, "
            "version = $12, record_bytes = $13, crc = $14, crc_computed = $15, "
            "id_number_digest = $16, id_code_digest = $17, application = $18, "
            "app_version = $19, database_id = $20, info1 = $21, info2 = $22, info3 = $23, "
            "info4 = $24, info5 = $25, info6 = $26, info7 = $27, info7_date = $28, "
            "info8 = $29, info9 = $30, info10 = $31, loaded_record_bytes = $32, "
            "loaded_digest = $33, loaded_at = now() WHERE file_id = $1",
            p));
    return r.status() == PGRES_COMMAND_OK;
  }

  PGconn* m_conn;
  std::ostream& m_err;
  uint64_t m_added = 0;
  uint64_t m_unchanged = 0;
  uint64_t m_replaced = 0;
};

}  // namespace

bool PostgresAvailable() { return true; }

std::unique_ptr<Writer> MakePostgresWriter(const std::string& conninfo, std::ostream& err,
                                           std::string* error) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    *error = conn ? Trimmed(PQerrorMessage(conn)) : "cannot connect";
    PQfinish(conn);
    return nullptr;
  }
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
  Result r(PQexec(conn, schema.c_str()));
  if (r.status() != PGRES_COMMAND_OK) {
    *error = "cannot create the tables: " + Trimmed(PQerrorMessage(conn));
    Result rollback(PQexec(conn, "ROLLBACK"));
    PQfinish(conn);
    return nullptr;
  }
  return std::make_unique<PostgresWriter>(conn, err);
}

}  // namespace etabul::dump
