/*
 * Loads log files into ClickHouse through the Writer calls, one file at a time. Setup creates the
 * database and tables, on one server or on a cluster's servers, and hands the clients to the
 * writer. Begin looks up what the database holds of a file and fixes the offset below which
 * records are skipped, Take packs the others into a block, and End sends the rest and then the
 * file's row. Begin resets the state kept per file, so two files must not overlap. After a failed
 * lookup or insert later Begin calls refuse, and Finish reports a run that stopped early.
 */
#include "clickhouse_writer.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

#include "clickhouse_http.h"
#include "clickhouse_rows.h"
#include "dump_format.h"
#include "load_decision.h"
#include "log_reader.h"

namespace etabul::dump {

namespace {

// The fields of a TSV line.
std::vector<std::string> Fields(const std::string& line) {
  // Looks at the first line alone. getline yields no field after a final tab, so "1\t2\t" gives 2
  // fields and an empty line none: a caller checks the size before it indexes.
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line.substr(0, line.find('\n')));
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

// NULL (\N), an empty field, text without a number and a value too large for 64 bits all become 0,
// so a caller that must tell "no rows" from a real 0 asks for count() as well.
uint64_t Number(const std::string& text) {
  try {
    return text.empty() || text == "\\N" ? 0 : std::stoull(text);
  } catch (...) {
    return 0;
  }
}

// A TabSeparated field as its text: \t, \n, \\ and the like undone.
std::string Unescaped(const std::string& field) {
  // A backslash that ends the field has nothing to escape and is kept. A letter not in the list
  // stands for itself, which also turns a doubled backslash into one.
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    const char c = field[++i];
    out += c == 't'   ? '\t'
           : c == 'n' ? '\n'
           : c == 'r' ? '\r'
           : c == '0' ? '\0'
           : c == 'b' ? '\b'
           : c == 'f' ? '\f'
                      : c;
  }
  return out;
}

// Goes into the updated column, by which argMax picks a file's current row. Microseconds keep two
// loads within one second apart, where whole seconds would tie.
uint64_t MicrosecondsNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Holds one file's rows at a time in m_block and m_load. Records go through m_http even on a
// cluster; the shard clients serve the deletions, which need the local tables.
class ClickhouseWriter : public Writer {
 public:
  ClickhouseWriter(std::unique_ptr<ClickhouseHttp> http,
                   std::vector<std::unique_ptr<ClickhouseHttp>> shards, bool cluster,
                   std::ostream& out, std::ostream& err)
      : m_http(std::move(http)),
        m_shards(std::move(shards)),
        m_cluster(cluster),
        m_out(out),
        m_err(err) {
    // Take checks the size after it has appended a row, so a block can pass the limit by its last
    // row. The 64 KiB on top of the 8 MiB leave room for that without a reallocation.
    m_block.reserve(kClickhouseBlockBytes + 64 * 1024);
    // A Distributed table's INSERT returns when every shard has the rows.
    m_settings = m_cluster ? "insert_distributed_sync=1" : "";
  }

  bool Begin(const LogFile& file) override {
    // Cleared before the check for an earlier failure, so that Take and End of a refused file find
    // m_inFile false and return false too.
    m_inFile = false;
    m_block.clear();
    m_added = 0;
    if (m_broken) return false;
    if (!Start(file)) {
      m_broken = true;
      return false;
    }
    m_inFile = true;
    return true;
  }

  bool Take(const LogFile& file, const Record& record) override {
    if (!m_inFile) return false;
    // Already in the database: not a failure, and not counted in m_added, on which WritesRow and
    // the summary rest.
    if (record.offset() < m_skipBelow) return true;
    if (record.isError) {
      AppendClickhouseErrorRow(&m_block, m_load.key, m_load.generation, m_machine, record.error);
    } else {
      AppendClickhouseLogRow(&m_block, m_load.key, m_load.generation, m_machine, record.log);
    }
    ++m_added;
    if (m_block.size() >= kClickhouseBlockBytes && !SendBlock(file)) return false;
    return true;
  }

  // The order matters: last block, files row, deletion of old generations. A load that breaks off
  // before the row leaves records that the next Start finds by their offsets and does not send
  // again.
  bool End(const LogFile& file) override {
    if (!m_inFile) return false;
    m_inFile = false;
    if (!SendBlock(file)) return false;
    if (WritesRow(file)) {
      m_load.loadedAt = static_cast<uint32_t>(std::time(nullptr));
      m_load.updated = MicrosecondsNow();
      // A file that did not verify gets a row with 0 bytes and no CRC, so that the next load does
      // not take a damaged state for one that was loaded and checked.
      const bool verified = file.KnownFormat() && file.Verified();
      m_load.loadedBytes = verified ? file.header.recordBytes : 0;
      m_load.loadedCrc = verified ? file.header.crc : 0;
      m_load.hasCrc = verified;
      std::string row;
      AppendClickhouseFileRow(&row, file, m_load);
      if (!m_http->Insert(
              std::string("INSERT INTO files(") + kClickhouseFileColumns + ") FORMAT RowBinary",
              row, m_settings)) {
        return Fail(file, "cannot write the file's row", *m_http);
      }
      // Comes after the new row is in, as until then the files table still names the old
      // generation. A failed deletion is reported but does not fail the load.
      if (m_dropGeneration) DropOtherGenerations(file);
    } else if (m_step != LoadStep::kKeep) {
      // The same file again, its rows all there.
      m_step = LoadStep::kUnchanged;
    }
    // Reached when the inserts went through, so a file that failed is missing from the counts. The
    // key is remembered so that another copy of the file later in the run is seen as loaded by
    // this run.
    m_counts.records += m_added;
    m_counts.Count(m_step);
    m_loadedHere.insert(m_load.key);
    return true;
  }

  bool Finish(const Totals& totals) override {
    if (m_broken) {
      // The summary of a broken run counts the files whose End succeeded, not the files read: with
      // steps of 3 new and 2 unchanged it says 5.
      uint64_t files = 0;
      for (const uint64_t n : m_counts.steps) files += n;
      m_out << LoadSummaryLine(files, totals.damaged, "ClickHouse, then stopped at a fault",
                               m_counts)
            << "\n";
      return false;
    }
    m_out << LoadSummaryLine(totals.files, totals.damaged, "ClickHouse", m_counts) << "\n";
    return true;
  }

 private:
  // Takes the client that failed, since the error text is kept there. Returns false so that a
  // caller can report and leave in one statement.
  bool Fail(const LogFile& file, const char* what, const ClickhouseHttp& http) {
    m_err << "etabul-dump: " << ShownPath(file.path) << ": " << what << ": " << http.error()
          << "\n";
    m_broken = true;
    return false;
  }

  // The names without _local: on a cluster these are the Distributed tables, so inserts and
  // lookups reach the shards through one server.
  const char* RecordsTable(const LogFile& file) const {
    return file.HoldsErrorRecords() ? "error_records" : "log_records";
  }

  // What the last load took of the file, what to do now, and where the
  // records already there end.
  bool Start(const LogFile& file) {
    // A fresh struct, so that no generation or CRC of the file before is carried over.
    m_load = ClickhouseLoad();
    m_load.key = LoadKey(file);
    m_machine = MachineOf(file);
    m_dropGeneration = false;
    const std::string key = ClickhouseQuote(m_load.key);
    std::string result;
    // argMax takes each value from the row with the largest updated, so older rows of the same key
    // do not matter. Without GROUP BY the query answers one line even when no row matches, hence
    // the count().
    if (!m_http->Query("SELECT argMax(generation, updated), argMax(loaded_bytes, updated), "
                       "argMax(loaded_crc, updated), argMax(has_crc, updated), count(), "
                       "argMax(path, updated) "
                       "FROM files WHERE identity_key = " +
                           key + " FORMAT TabSeparated",
                       &result)) {
      return Fail(file, "cannot look the file up", *m_http);
    }
    const std::vector<std::string> f = Fields(result);
    LoadedFile loaded;
    // A key without rows has count 0, and its empty last field makes Fields return 5 entries;
    // either way the file counts as unknown.
    loaded.known = f.size() == 6 && Number(f[4]) > 0;
    const uint32_t storedGeneration = loaded.known ? static_cast<uint32_t>(Number(f[0])) : 0;
    if (loaded.known) {
      loaded.bytes = Number(f[1]);
      loaded.crc = static_cast<uint32_t>(Number(f[2]));
      loaded.hasCrc = Number(f[3]) != 0;
      loaded.path = Unescaped(f[5]);
    }
    loaded.thisRun = m_loadedHere.count(m_load.key) > 0;
    m_step = DecideLoad(file, loaded);
    m_skipBelow = LoadedThrough(m_step, loaded);
    m_presentEnd = 0;
    switch (m_step) {
      // Leaves before the records are looked up. The generation stays 0, and WritesRow refuses
      // this step, so the row of the longer copy is not replaced.
      case LoadStep::kKeep:
        m_err << KeptCopyNote(file, loaded) << "\n";
        return true;
      case LoadStep::kUnchanged:
      case LoadStep::kAppend:
        // Rows that are added must carry the generation of those already there, or the views would
        // not read them together.
        m_load.generation = storedGeneration;
        break;
      case LoadStep::kNew:
      case LoadStep::kReplace:
        m_load.generation = ClickhouseGeneration(file);
        // Old rows have to go only when the file was known under another generation. If the
        // computed one equals the stored one, the rows present belong to this start of the file
        // and stay.
        m_dropGeneration = loaded.known && m_load.generation != storedGeneration;
        break;
    }
    // Records of this generation that an earlier load sent, finished or not.
    if (!m_http->Query(std::string("SELECT max(record_offset), count() FROM ") +
                           RecordsTable(file) + " WHERE identity_key = " + key +
                           " AND generation = " + std::to_string(m_load.generation) +
                           " FORMAT TabSeparated",
                       &result)) {
      return Fail(file, "cannot look the file's records up", *m_http);
    }
    const std::vector<std::string> r = Fields(result);
    if (r.size() == 2 && Number(r[1]) > 0) {
      // One past the last record's start is enough, as Take skips offsets below the bound. With a
      // largest offset of 500 the bound is 501: the record at 500 is skipped and the next one
      // sent.
      m_presentEnd = Number(r[0]) + 1;
      // Raises the bound, never lowers it: what the files row vouches for stays skipped even when
      // fewer records are found.
      if (m_presentEnd > m_skipBelow) m_skipBelow = m_presentEnd;
    }
    return true;
  }

  // Whether the files row is written: not for an unchanged file, nor for a
  // shorter copy of a file whose longer copy was loaded (its row stays).
  bool WritesRow(const LogFile& file) const {
    if (m_step == LoadStep::kKeep) return false;
    if (m_step == LoadStep::kUnchanged && m_added == 0) return false;
    // With nothing added, records that reach beyond this copy mean that a longer one was loaded: a
    // last offset of 900 against a recordsEnd of 700 leaves the row alone. A new file without
    // records has m_presentEnd 0 and still gets its row.
    return m_added > 0 || m_presentEnd <= file.recordsEnd;
  }

  bool SendBlock(const LogFile& file) {
    // ClickHouse is not asked to insert nothing, as when End follows a file whose records were all
    // skipped.
    if (m_block.empty()) return true;
    const bool errors = file.HoldsErrorRecords();
    const std::string statement = std::string("INSERT INTO ") + RecordsTable(file) + "(" +
                                  (errors ? kClickhouseErrorColumns : kClickhouseLogColumns) +
                                  ") FORMAT RowBinary";
    const bool ok = m_http->Insert(statement, m_block, m_settings);
    // Emptied whether or not the insert worked; a block that failed is not kept for another try,
    // and the next run finds from the offsets what is missing.
    m_block.clear();
    return ok || Fail(file, "cannot insert the records", *m_http);
  }

  // After a file started afresh: its rows of other generations go. A
  // mutation, which the server carries out in the background.
  void DropOtherGenerations(const LogFile& file) {
    const std::string where = " DELETE WHERE identity_key = " + ClickhouseQuote(m_load.key) +
                              " AND generation != " + std::to_string(m_load.generation);
    // ALTER TABLE ... DELETE does not work on a Distributed table, so it names the table that
    // holds the data and is sent to each server of the cluster in turn.
    const std::string table = ClickhouseTable(RecordsTable(file), true, m_cluster);
    if (m_shards.empty()) {
      if (!m_http->Query("ALTER TABLE " + table + where)) {
        m_err << "etabul-dump: " << ShownPath(file.path)
              << ": cannot delete the rows of its earlier start: " << m_http->error() << "\n";
      }
      return;
    }
    for (const auto& shard : m_shards) {
      // A shard that fails is reported and the others are still asked.
      if (!shard->Query("ALTER TABLE " + table + where)) {
        m_err << "etabul-dump: " << ShownPath(file.path)
              << ": cannot delete the rows of its earlier start: " << shard->error() << "\n";
      }
    }
  }

  // Answers the lookups and takes the inserts, on a cluster as well.
  std::unique_ptr<ClickhouseHttp> m_http;
  std::vector<std::unique_ptr<ClickhouseHttp>> m_shards;  // a cluster's servers
  bool m_cluster;
  std::ostream& m_out;
  std::ostream& m_err;
  // Sent along with each INSERT; empty for a single server.
  std::string m_settings;
  // The file being loaded.
  ClickhouseLoad m_load;
  std::string m_machine;
  // Chosen in Start; End may turn it into kUnchanged before it is counted.
  LoadStep m_step = LoadStep::kNew;
  uint64_t m_skipBelow = 0;   // records before this offset are in the database already
  uint64_t m_presentEnd = 0;  // after the last record of this generation there
  bool m_dropGeneration = false;
  bool m_inFile = false;
  // Records of this file put into a block, sent or not.
  uint64_t m_added = 0;
  std::string m_block;  // rows not sent yet
  // Over the run. After a failure the server is not asked again.
  bool m_broken = false;
  LoadCounts m_counts;
  std::set<std::string> m_loadedHere;  // keys this run loaded
};

// Each statement makes what is missing; one that another loader's same
// statement raced with is tried again.
bool RunSchema(ClickhouseHttp& http, const std::vector<std::string>& schema, std::string* error) {
  // In the given order, and the first statement that fails three times ends the run. The waits add
  // at most 400 ms to a statement.
  for (const std::string& statement : schema) {
    bool done = false;
    for (int attempt = 0; attempt < 3 && !done; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      done = http.Query(statement);
    }
    if (!done) {
      *error = "cannot create the tables: " + http.error();
      return false;
    }
  }
  return true;
}

// The names that say "this machine".
bool IsLoopback(const std::string& host) {
  // Compares the exact spelling, brackets included. Another name for this machine merely leads to
  // the compression probe.
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// The database, asked for in the server's default one.
bool CreateDatabase(ClickhouseAddress address, std::string* error) {
  // The address is a copy, so the caller's keeps its database. A request that names a database
  // which does not exist yet is refused, hence the detour through "default".
  const std::string database = address.database;
  address.database = "default";
  ClickhouseHttp http(address);
  if (!http.Query("CREATE DATABASE IF NOT EXISTS " + database)) {
    *error = http.error();
    return false;
  }
  return true;
}

}  // namespace

bool ClickhouseAvailable() { return true; }

// The database must exist before a client that names it sends a query, and the tables before the
// writer's first lookup. An early return gives null with *error set and frees the clients made so
// far.
std::unique_ptr<Writer> MakeClickhouseWriter(const ClickhouseTarget& target, std::ostream& out,
                                             std::ostream& err, std::string* error) {
  ClickhouseAddress address;
  if (!ParseClickhouseUrl(target.url, &address, error)) return nullptr;
  if (!CreateDatabase(address, error)) return nullptr;
  auto http = std::make_unique<ClickhouseHttp>(address);
  // Bytes to a server on this machine cost less than compressing them.
  if (!IsLoopback(address.host)) http->ProbeCompression();
  const std::vector<std::string> schema = ClickhouseSchema(target.cluster);
  std::vector<std::unique_ptr<ClickhouseHttp>> shards;
  if (!target.cluster.empty()) {
    // Every server of the cluster gets the tables: as the server knows it,
    // at the URL's port, or at the addresses given.
    std::string list;
    // The order is part of the contract: the addresses in target.shards are matched to these lines
    // by position.
    if (!http->Query("SELECT host_address, port FROM system.clusters WHERE cluster = " +
                         ClickhouseQuote(target.cluster) +
                         " ORDER BY shard_num, replica_num FORMAT TabSeparated",
                     &list)) {
      *error = http->error();
      return nullptr;
    }
    std::istringstream lines(list);
    std::string line;
    std::vector<std::string> hosts;
    while (std::getline(lines, line)) {
      if (!line.empty()) hosts.push_back(Fields(line)[0]);
    }
    if (hosts.empty()) {
      *error = "the server knows no cluster " + ClickhouseQuote(target.cluster);
      return nullptr;
    }
    // A list of another length could not be matched by position. Replicas count too, as the query
    // gives a line for each server.
    if (!target.shards.empty() && target.shards.size() != hosts.size()) {
      *error = "the cluster has " + std::to_string(hosts.size()) + " servers, " +
               std::to_string(target.shards.size()) + " shard URLs were given";
      return nullptr;
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
      ClickhouseAddress shard;
      if (target.shards.empty()) {
        shard = WithHostPort(address, hosts[i], address.port);
      } else if (!ParseClickhouseUrl(target.shards[i], &shard, error)) {
        return nullptr;
      } else {
        // The database is that of the main URL whatever the shard's own URL says. User and
        // password are taken over where the shard's URL leaves them out.
        shard.database = address.database;
        if (shard.user.empty()) shard.user = address.user;
        if (shard.password.empty()) shard.password = address.password;
      }
      shards.push_back(std::make_unique<ClickhouseHttp>(shard));
      ClickhouseHttp& s = *shards.back();
      // Counted from 1 for the reader of the message.
      const std::string which = "server " + std::to_string(i + 1) + " of the cluster: ";
      if (!CreateDatabase(s.address(), error)) {
        *error = which + *error;
        return nullptr;
      }
      if (!RunSchema(s, schema, error)) {
        *error = which + *error;
        return nullptr;
      }
    }
  } else if (!RunSchema(*http, schema, error)) {
    return nullptr;
  }
  // The flag comes from the cluster's name, and the writer takes ownership of the clients.
  return std::make_unique<ClickhouseWriter>(std::move(http), std::move(shards),
                                            !target.cluster.empty(), out, err);
}

}  // namespace etabul::dump
