// Options, paths and exit status of etabul-dump. Finding files is
// file_search's job, reading them log_reader's, printing the writers'. The
// options are one table: each row names the option, its value, its help
// line and what it sets, so a new option or mode is one more row.
#include "dump_command.h"

#include <getopt.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <system_error>

#include "ETabul.h"
#include "aggregation.h"
#include "clickhouse_writer.h"
#include "dump_format.h"
#include "file_search.h"
#include "html_report.h"
#include "log_reader.h"
#include "platform/env.h"
#include "platform/reader/read_file.h"
#include "postgres_writer.h"
#include "record_filter.h"
#include "record_sorter.h"
#include "writers.h"

namespace etabul::dump {

namespace {

namespace fs = std::filesystem;

// Starts the messages on the error stream, and stands in as argv[0] when RunDump is called with a
// vector.
const char kProgram[] = "etabul-dump";

// kJson is not set by an option directly: RunDump chooses it when --json comes without another
// mode. kText is what remains when nothing is asked for.
enum class Mode { kText, kJson, kSummary, kVerify, kSessions };

// Everything the options set.
struct Options {
  Mode mode = Mode::kText;
  // Counted rather than flagged, so that two modes can be refused after parsing, and so that 0
  // tells the default from a choice.
  int modes = 0;      // mode options given (--json aside)
  bool json = false;  // --json: the records, or with --summary or --sessions their JSON form
  bool merge = false;
  bool follow = false;
  uint64_t lastRecords = 0;  // -n: records shown first of each followed file
  bool hasGroupBy = false;
  bool hasSort = false;  // --sort or --top
  Grouping groups;
  // Here and in the next fields an empty string means that the output was not asked for.
  std::string database;
  std::string report;  // --html
  bool includeDamaged = false;
  std::string conninfo;         // --postgres
  ClickhouseTarget clickhouse;  // --clickhouse, --clickhouse-cluster, --clickhouse-shards
  std::string filterNote;       // the filters as given, for the report
  RecordFilter filter;
  // Read once before parsing, so that --since and --until reckon back from the same moment.
  LocalNow now;
};

// One row feeds the parser's tables, the help text and the action. The actions capture nothing,
// which lets them convert to plain function pointers. help and version have a null action: RunDump
// must handle them before it calls apply.
struct OptionRow {
  const char* name;
  char shortName;     // 0: none
  const char* value;  // name of its value, null for a flag
  const char* help;   // may hold line breaks
  // Applies the option; false with *error for a bad value.
  bool (*apply)(Options& options, const char* value, std::string* error);
};

// Returns true so that an option's action can end with it.
bool SetMode(Options& o, Mode mode) {
  o.mode = mode;
  ++o.modes;
  return true;
}

// since picks which end of the time range is set. On a bad date the filter is left as it was.
bool SetWhen(Options& o, const char* value, std::string* error, bool since) {
  uint32_t seconds = 0;
  if (!ParseWhen(value, o.now, &seconds, error)) return false;
  if (since) {
    o.filter.SetSince(seconds);
  } else {
    o.filter.SetUntil(seconds);
  }
  return true;
}

// The position of a row is its code for getopt_long (1000 plus the index) and its place in the
// help. RunDump and PrintUsage also find some rows by name, so a renamed option must be renamed
// there as well.
const OptionRow kOptions[] = {
    {"json", 0, nullptr,
     "JSON Lines: an object per file, then one per record; each record\n"
     "names its file, identity (number, code), application version and kind;\n"
     "with --summary or --sessions, their rows as JSON Lines",
     [](Options& o, const char*, std::string*) {
       // Does not count as a mode, because it also combines with --summary and --sessions.
       o.json = true;
       return true;
     }},
    {"summary", 0, nullptr,
     "per file and id: records, total of the values (a counter's total),\n"
     "first and last date",
     [](Options& o, const char*, std::string*) { return SetMode(o, Mode::kSummary); }},
    {"by", 0, "KEY[,KEY...]",
     "with --summary (implied): totals across all files, one row per group\n"
     "and id; a KEY is version, day, identity, file or id (version,day:\n"
     "both). Counters are summed, a snapshot value is each machine's\n"
     "latest added over the machines, session starts count sessions",
     [](Options& o, const char* v, std::string* error) {
       if (!ParseGroupList(v, &o.groups)) {
         *error = "--by takes id, version, day, identity or file, separated by commas";
         return false;
       }
       // Kept apart from the groups themselves, so that RunDump can tell --by from the default
       // grouping.
       o.hasGroupBy = true;
       return true;
     }},
    {"sort", 0, "FIELD",
     "with --by: rows by keys (the default), records or total (largest\n"
     "first), first or last (earliest first)",
     [](Options& o, const char* v, std::string* error) {
       if (!ParseGroupSort(v, &o.groups.sort)) {
         *error = "--sort takes keys, records, total, first or last";
         return false;
       }
       // Lets RunDump refuse --sort without --by.
       o.hasSort = true;
       return true;
     }},
    {"top", 0, "N", "with --by: only the first N rows",
     [](Options& o, const char* v, std::string* error) {
       char* end = nullptr;
       const unsigned long long n = std::strtoull(v, &end, 10);
       // strtoull alone would take "-5", " 5" or "+5", so the first character must be a digit from
       // 1 to 9. *end refuses "10x", and a number too large for the type comes back as the largest
       // value, which the upper limit catches.
       if (*v < '1' || *v > '9' || *end != '\0' || n > 1000000000ULL) {
         *error = "--top takes a number of rows";
         return false;
       }
       o.groups.top = static_cast<size_t>(n);
       o.hasSort = true;
       return true;
     }},
    {"verify", 0, nullptr, "only check: one line per file",
     [](Options& o, const char*, std::string*) { return SetMode(o, Mode::kVerify); }},
    {"sessions", 0, nullptr,
     "one line per session: start, length (from its end record), identity,\n"
     "application version, events and errors",
     [](Options& o, const char*, std::string*) { return SetMode(o, Mode::kSessions); }},
    {"merge", 0, nullptr,
     "records of all files in one list in date order, each line naming\n"
     "its identity and kind (with text or --json)",
     [](Options& o, const char*, std::string*) {
       o.merge = true;
       return true;
     }},
    {"follow", 'f', nullptr,
     "print records as they are appended to the files of PATH (until\n"
     "interrupted); a file being written is never reported damaged",
     [](Options& o, const char*, std::string*) {
       o.follow = true;
       return true;
     }},
    {"lines", 'n', "N", "with --follow: show each file's last N records first (as tail -n)",
     [](Options& o, const char* v, std::string* error) {
       char* end = nullptr;
       const unsigned long long n = std::strtoull(v, &end, 10);
       // As for --top, but 0 is allowed and means the default: start with what is appended from
       // now on.
       if (*v < '0' || *v > '9' || *end != '\0' || n > 1000000000ULL) {
         *error = "-n takes a number of records";
         return false;
       }
       o.lastRecords = n;
       return true;
     }},
    {"since", 0, "DATE",
     "only records from DATE on: 2016-03-14, 2016-03-14T12:00[:00], now,\n"
     "today, yesterday, or back from now: -2w, -7d, -12h, -30m, -90s",
     [](Options& o, const char* v, std::string* error) { return SetWhen(o, v, error, true); }},
    {"until", 0, "DATE", "only records up to DATE (as --since)",
     [](Options& o, const char* v, std::string* error) { return SetWhen(o, v, error, false); }},
    {"id", 0, "N[,N...]", "only records with these ids",
     [](Options& o, const char* v, std::string* error) {
       if (!o.filter.AddIds(v)) {
         *error = "--id takes whole numbers separated by commas";
         return false;
       }
       return true;
     }},
    {"grep", 0, "TEXT", "only records whose text holds TEXT (error records: any text)",
     [](Options& o, const char* v, std::string* error) {
       // An empty value, as from an unset shell variable, is refused as a text to look for.
       if (*v == '\0') {
         *error = "--grep needs a text";
         return false;
       }
       o.filter.SetGrep(v);
       return true;
     }},
    {"ignore-case", 'i', nullptr, "--grep matches whatever the case of ASCII letters",
     [](Options& o, const char*, std::string*) {
       o.filter.SetIgnoreCase(true);
       return true;
     }},
    {"kind", 0, "KIND",
     "only files of a kind: statistics, errors or snapshot, as the outputs\n"
     "name them (stats and snapshots do too; repeatable)",
     [](Options& o, const char* v, std::string* error) {
       FileKind kind;
       if (!ParseKind(v, &kind)) {
         *error = "--kind takes statistics, errors or snapshot";
         return false;
       }
       // Adds to the kinds given before, so the option can be repeated.
       o.filter.AddKind(kind);
       return true;
     }},
    {"sqlite", 0, "FILE",
     "load whole files into the SQLite database FILE (tables files,\n"
     "log_records, error_records); a file is known by its identity, so a\n"
     "copy is loaded once and a later load adds only what was appended (an\n"
     "older copy never replaces it); views sessions_per_day, counter_totals.\n"
     "Waits up to 10 s for a database in use. Alone it prints one summary\n"
     "line; --kind applies",
     [](Options& o, const char* v, std::string*) {
       o.database = v;
       return true;
     }},
    {"html", 0, "FILE",
     "write a report of what was read to FILE: one HTML page with charts\n"
     "(sessions, lengths, events, counters, errors, snapshots, versions,\n"
     "machines) that any browser shows without fetching anything; filters\n"
     "apply, damaged files are named and left out.\n"
     "Alone it prints one summary line",
     [](Options& o, const char* v, std::string* error) {
       // An empty name would read as "no report asked for" in the later checks, and the records
       // would be printed instead.
       if (!*v) {
         *error = "--html needs a file name";
         return false;
       }
       o.report = v;
       return true;
     }},
    {"include-damaged", 0, nullptr,
     "with --html: the records of damaged files count in the figures too\n"
     "(by default the files are only named in the report)",
     [](Options& o, const char*, std::string*) {
       o.includeDamaged = true;
       return true;
     }},
    {"postgres", 0, "CONNINFO",
     "load whole files into a PostgreSQL database (libpq connection string\n"
     "or URI): the tables of --sqlite plus the views sessions_per_day and\n"
     "counter_totals, one transaction per file; several loaders may load\n"
     "into one server at once. Alone it prints one summary line; --kind applies",
     [](Options& o, const char* v, std::string*) {
       o.conninfo = *v ? v : " ";  // empty: libpq's defaults, still asked for
       return true;
     }},
    {"clickhouse", 0, "URL",
     "load whole files into ClickHouse over HTTP (http://host:8123/\n"
     "?database=NAME; user and password from the URL or CLICKHOUSE_USER and\n"
     "CLICKHOUSE_PASSWORD): the tables and views of --postgres; a load\n"
     "broken off is finished by the next. Alone it prints one summary line",
     [](Options& o, const char* v, std::string* error) {
       // Refused here because an empty URL means "no ClickHouse load" everywhere else.
       if (!*v) {
         *error = "--clickhouse needs a URL";
         return false;
       }
       o.clickhouse.url = v;
       return true;
     }},
    {"clickhouse-cluster", 0, "NAME",
     "with --clickhouse: the tables on every server of the cluster NAME and\n"
     "Distributed tables over them, one machine's records on one shard",
     [](Options& o, const char* v, std::string* error) {
       if (!*v) {
         *error = "--clickhouse-cluster needs a cluster name";
         return false;
       }
       o.clickhouse.cluster = v;
       return true;
     }},
    {"clickhouse-shards", 0, "URL,...",
     "with --clickhouse-cluster: the cluster's servers' HTTP URLs in its\n"
     "order, where they are not each server's host at the port of --clickhouse",
     [](Options& o, const char* v, std::string*) {
       std::string list = v;
       size_t start = 0;
       // Empty pieces are skipped: "a,,b" gives a and b. The last piece ends at the size of the
       // list, after which start is one past it and the loop stops. Repeating the option adds to
       // the list.
       while (start <= list.size()) {
         size_t comma = list.find(',', start);
         if (comma == std::string::npos) comma = list.size();
         if (comma > start) o.clickhouse.shards.push_back(list.substr(start, comma - start));
         start = comma + 1;
       }
       return true;
     }},
    {"help", 'h', nullptr, "this text", nullptr},
    {"version", 'V', nullptr, "the version line", nullptr},
};

// The option column is 28 characters wide and the help text starts after it. Help lines are broken
// by hand in the table; nothing is wrapped here.
void PrintUsage(std::ostream& out) {
  const std::string folder = DefaultLogFolder();
  out << "Usage: " << kProgram << " [OPTION]... [PATH]...\n"
      << "Reads ETabul log files, checks them (header, size, CRC-32) and prints their\n"
      << "records. Each PATH is a log file or a folder, searched with all its subfolders\n"
      << "(a folder of machines' folders works); other files there are skipped with a\n"
      << "warning. Without PATH: the current user's log folder"
      << (folder.empty() ? std::string(" (unknown here)") : ",\n  " + ShownPath(folder)) << "\n\n";
  for (const OptionRow& row : kOptions) {
    std::string left = "  ";
    // Without a short letter four spaces take the place of "-f, ", so the long names line up.
    left += row.shortName ? std::string("-") + row.shortName + ", " : "    ";
    left += std::string("--") + row.name;
    if (row.value) left += std::string(" ") + row.value;
    std::string help = row.help;
    // The option stays listed and the note is added as one more help line, which the loop below
    // prints like the others.
    if (std::string(row.name) == "sqlite" && !SqliteAvailable()) {
      help += "\nNOT AVAILABLE: this build has no SQLite";
    }
    if (std::string(row.name) == "postgres" && !PostgresAvailable()) {
      help += "\nNOT AVAILABLE: this build has no libpq";
    }
    if (std::string(row.name) == "clickhouse" && !ClickhouseAvailable()) {
      help += "\nNOT AVAILABLE: this build has no libcurl";
    }
    size_t start = 0;
    bool first = true;
    while (start <= help.size()) {
      const size_t end = help.find('\n', start);
      // substr takes npos as "to the end", so the last line needs no case of its own.
      const std::string line = help.substr(start, end == std::string::npos ? end : end - start);
      std::string lead = first ? left : "";
      // A left part that fills the column goes on a line of its own. "--by KEY[,KEY...]" is 23
      // characters with its indent and shares the line with its help; "--clickhouse-shards
      // URL,..." is 33 and does not.
      if (lead.size() >= 28) {
        out << lead << "\n";
        lead.clear();
      }
      lead.resize(28, ' ');
      out << lead << line << "\n";
      first = false;
      // The last line has no break after it; without this stop start would wrap round to 0 and the
      // loop begin again.
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  out << "\n"
      << "--kind applies in every mode. The record filters (--since, --until, --id,\n"
      << "--grep) apply to every output but the loads: --sqlite, --postgres and\n"
      << "--clickhouse take whole files and refuse them (filter in SQL).\n"
      << "Dates are the host's local wall-clock time. Spans read 90s (seconds) or 2h\n"
      << "(hours). Ids -1 and -16 are a session's start and end, -22 a snapshot value.\n"
      << "An empty file, or one whose header was never written, is shown as \"empty\n"
      << "(started afresh by the next write)\" and is no fault.\n\n"
      << "Exit status: 0 every file verified; 1 a file is damaged (what could be read\n"
      << "is still printed); 2 usage error, a path that cannot be read or holds no\n"
      << "log file, or a load or report that failed.\n";
}

// getopt_long's table from ours; the short options after the long ones.
struct Parsed {
  std::vector<option> longOptions;
  // The leading colon makes getopt_long return ':' for a missing value instead of '?', so that
  // RunDump can word the two faults differently.
  std::string shortOptions = ":";
};

// For the present table the short options come out as ":fn:ihV": a colon after n, as that one
// takes a value. The entries point to the names in kOptions, which live as long as the program.
Parsed ParserTables() {
  Parsed p;
  int index = 0;
  for (const OptionRow& row : kOptions) {
    p.longOptions.push_back(
        option{row.name, row.value ? required_argument : no_argument, nullptr, 1000 + index});
    if (row.shortName) {
      p.shortOptions += row.shortName;
      if (row.value) p.shortOptions += ':';
    }
    ++index;
  }
  // getopt_long stops at an entry of zeros.
  p.longOptions.push_back(option{nullptr, 0, nullptr, 0});
  return p;
}

// Takes either form back to its row: 1000 is the first row, 'f' is found by its letter. '?' and
// ':' belong to no row and give null, which the caller reads as an error.
const OptionRow* RowOf(int c) {
  if (c >= 1000 && c < 1000 + static_cast<int>(std::size(kOptions))) return &kOptions[c - 1000];
  for (const OptionRow& row : kOptions) {
    if (row.shortName && row.shortName == c) return &row;
  }
  return nullptr;
}

// Goes through Env, like the log folder, and not to the system clock directly.
LocalNow Now() {
  SYSTEMTIME t{};
  platform::Env::Current()->LocalTime(&t);
  LocalNow now;
  now.year = t.wYear;
  now.month = t.wMonth;
  now.day = t.wDay;
  now.hour = t.wHour;
  now.minute = t.wMinute;
  now.second = t.wSecond;
  return now;
}

// --- one run

class Run {
 public:
  // Options, streams and context are kept by reference, so they must outlive the run.
  Run(const Options& options, std::ostream& out, std::ostream& err, const RunContext& context)
      : m_options(options), m_out(out), m_err(err), m_context(context) {}

  // status is what the search for files came to. It is the starting point, so a path that could
  // not be searched still shows in the exit status when the files found are fine.
  int Go(const std::vector<FoundFile>& found, int status) {
    m_status = status;
    // An output that cannot be opened ends the run before a file is read.
    if (!MakeWriters()) return kExitUsage;
    // A copy, since the sessions mode changes the order and found belongs to the caller.
    std::vector<FoundFile> files = found;
    if (m_options.mode == Mode::kSessions) {
      // Sessions come from statistics files; errors files then add to them.
      std::stable_partition(files.begin(), files.end(),
                            [](const FoundFile& f) { return !IsErrorsName(f.path); });
    }
    // OneFile catches its own lack of memory and the run goes on with the next file. A merge fails
    // as a whole, but the writers below are still finished.
    if (m_options.merge) {
      try {
        Merge(files);
      } catch (const std::bad_alloc&) {
        m_err << kProgram << ": out of memory while merging the files\n";
        Worse(kExitUsage);
      }
    } else {
      for (const FoundFile& f : files) OneFile(f);
    }
    // Set before Finish, so that the writers can tell a run that failed from a complete one.
    m_totals.failed = m_status == kExitUsage;
    for (const auto& writer : m_writers) {
      // A writer that fails does not keep the others from finishing; a load that broke reports it
      // here.
      if (!writer->Finish(m_totals)) Worse(kExitUsage);
    }
    return m_status;
  }

  int Follow(const std::vector<std::string>& paths, const std::vector<FoundFile>& found);

 private:
  static bool IsErrorsName(const std::string& path) {
    // Something must come before the ending, so a path that is just ".error" does not match.
    return path.size() > 6 && path.compare(path.size() - 6, 6, ".error") == 0;
  }

  void Worse(int status) {
    // A usage or load error replaces whatever was there, while damage replaces only "verified". A
    // damaged file after a failed load thus leaves status 2 as it is.
    if (status == kExitUsage || m_status == kExitVerified) m_status = status;
  }

  bool MakeWriters() {
    // A load or a report alone prints no dump of the records.
    const bool sqliteOnly = (!m_options.database.empty() || !m_options.report.empty() ||
                             !m_options.conninfo.empty() || !m_options.clickhouse.url.empty()) &&
                            m_options.modes == 0 && !m_options.json && !m_options.merge &&
                            !m_options.hasGroupBy;
    if (!sqliteOnly) {
      switch (m_options.mode) {
        case Mode::kText:
          m_writers.push_back(MakeTextWriter(m_out, m_options.merge));
          break;
        case Mode::kJson:
          m_writers.push_back(MakeJsonWriter(m_out));
          break;
        case Mode::kSummary: {
          // Null means the plain summary per file. The pointer leads into m_options, which
          // outlives the writers.
          const Grouping* groups = m_options.hasGroupBy ? &m_options.groups : nullptr;
          m_writers.push_back(m_options.json ? MakeJsonSummaryWriter(m_out, groups)
                                             : MakeSummaryWriter(m_out, groups));
          break;
        }
        case Mode::kVerify:
          m_writers.push_back(MakeVerifyWriter(m_out));
          break;
        case Mode::kSessions:
          m_writers.push_back(m_options.json ? MakeJsonSessionsWriter(m_out)
                                             : MakeSessionsWriter(m_out));
          break;
      }
    }
    if (!m_options.database.empty()) {
      std::string error;
      auto sqlite =
          MakeSqliteWriter(m_options.database, m_out, m_err, m_context.errIsTerminal, &error);
      if (!sqlite) {
        m_err << kProgram << ": " << ShownPath(m_options.database) << ": " << error << "\n";
        return false;
      }
      m_sqlite = sqlite.get();
      // m_writers owns the writers, and they are called in the order they were added: the printed
      // output first, then the loads and the report.
      m_writers.push_back(std::move(sqlite));
    }
    if (!m_options.report.empty()) {
      std::string error;
      auto html = MakeHtmlWriter(m_options.report, m_options.filterNote, m_out, &error,
                                 m_options.includeDamaged);
      if (!html) {
        m_err << kProgram << ": " << ShownPath(m_options.report) << ": " << error << "\n";
        return false;
      }
      m_writers.push_back(std::move(html));
    }
    if (!m_options.conninfo.empty()) {
      std::string error;
      auto postgres = MakePostgresWriter(m_options.conninfo, m_out, m_err, &error);
      if (!postgres) {
        // Not the connection string itself: it may hold a password.
        m_err << kProgram << ": PostgreSQL: " << error << "\n";
        return false;
      }
      m_writers.push_back(std::move(postgres));
    }
    if (!m_options.clickhouse.url.empty()) {
      std::string error;
      auto clickhouse = MakeClickhouseWriter(m_options.clickhouse, m_out, m_err, &error);
      if (!clickhouse) {
        // Not the URL itself: it may hold a password.
        m_err << kProgram << ": ClickHouse: " << error << "\n";
        return false;
      }
      m_writers.push_back(std::move(clickhouse));
    }
    return true;
  }

  // Reads and checks one file; false when it is not to be shown.
  bool Check(const FoundFile& found, LogFile* file, std::shared_ptr<ByteSource>* source) {
    std::string error;
    // *source is the opened file, which the callers hand on to RecordStream, so the records come
    // from the file that was checked.
    if (!ReadLogFile(found.path, file, &error, source)) {
      m_err << kProgram << ": cannot read " << ShownPath(found.path) << ": " << error << "\n";
      Worse(kExitUsage);
      return false;
    }
    // In a searched folder, a file named as a log file but with a header of
    // another kind is somebody else's.
    if (found.searched && file->headerRead && !file->KnownFormat()) {
      m_err << kProgram << ": warning: skipped " << ShownPath(found.path)
            << ": not a log file (its first byte is " << unsigned(file->header.version)
            << ", not the format version " << unsigned(kFormatVersion) << ")\n";
      return false;
    }
    // Comes before the totals, so a file of a kind not asked for is neither counted nor able to
    // change the exit status.
    if (!m_options.filter.MatchesFile(*file)) return false;
    ++m_totals.files;
    m_totals.records += file->RecordCount();
    if (file->empty) ++m_totals.empty;
    // A damaged file still gives true: what could be read of it is shown, and the status tells of
    // the damage.
    if (!file->Verified()) {
      ++m_totals.damaged;
      Worse(kExitDamaged);
      // JSON goes to a script; say it where a person looks as well.
      if (m_options.json) {
        m_err << kProgram << ": " << ShownPath(file->path) << ": " << Verdict(*file) << "\n";
      }
    }
    return true;
  }

  // Reading the records a second time after the check can be saved when no writer looks at them.
  bool WantsRecords() const {
    for (const auto& writer : m_writers) {
      if (writer->WantsRecords()) return true;
    }
    return false;
  }

  void Begin(const LogFile& file) {
    for (const auto& writer : m_writers) {
      // The other writers still get the file when one refuses it. The writer that refused is also
      // called for the records and the end, so it must cope with that, as the ClickHouse one does
      // with m_inFile.
      if (!writer->Begin(file)) Worse(kExitUsage);
    }
  }
  void Take(const LogFile& file, const Record& record) {
    // The one place where records are filtered for every output; shown counts what is left.
    if (!m_options.filter.Matches(record)) return;
    ++m_totals.shown;
    for (const auto& writer : m_writers) {
      if (!writer->Take(file, record)) Worse(kExitUsage);
    }
  }
  void End(const LogFile& file) {
    for (const auto& writer : m_writers) {
      if (!writer->End(file)) Worse(kExitUsage);
    }
  }

  void OneFile(const FoundFile& found) {
    LogFile file;
    std::shared_ptr<ByteSource> source;
    // A file too large for memory costs that file alone. Its records read before that may be
    // printed already.
    try {
      if (!Check(found, &file, &source)) return;
      Begin(file);
      if (WantsRecords()) {
        RecordStream stream(file, source);
        Record record;
        while (stream.Next(&record)) Take(file, record);
      } else {
        // Without a pass over the records the count from the check stands in.
        m_totals.shown += file.RecordCount();
      }
      End(file);
    } catch (const std::bad_alloc&) {
      m_err << kProgram << ": " << ShownPath(found.path) << ": out of memory\n";
      Worse(kExitUsage);
    }
  }

  // Every file's records in one date order. The files are read one at a
  // time into a sorter that keeps a bounded buffer and spills sorted runs to
  // a temporary file; records of one date keep their files' order.
  void Merge(const std::vector<FoundFile>& found) {
    // A deque, because push_back leaves references to its elements valid, and the stream below is
    // given one. A vector would move the files as it grows.
    std::deque<LogFile> files;
    const bool wantsRecords = WantsRecords();
    RecordSorter sorter;
    std::string error;
    // A session's end record keeps its start's date: it is placed where
    // the session ended.
    const auto when = [](const Record& r) -> uint64_t {
      if (!r.isError && r.log.id == kSessionEndId) {
        // A session started at 1000 with a span of 90 seconds sorts at 1090, after the events in
        // between. The sum is made in 64 bits, so a late date with a long span does not wrap.
        return uint64_t{r.log.date} + SpanSeconds(r.log.usage);
      }
      return r.date();
    };
    for (const FoundFile& f : found) {
      LogFile file;
      std::shared_ptr<ByteSource> source;
      if (!Check(f, &file, &source)) continue;
      files.push_back(std::move(file));
      if (!wantsRecords) continue;
      RecordStream stream(files.back(), source);
      Record record;
      // Goes through the sorter with the record and leads back to its file when the records come
      // out in date order.
      const uint32_t index = static_cast<uint32_t>(files.size() - 1);
      while (stream.Next(&record)) {
        // Filtered before sorting, so that records nobody will see take no room in the sorter.
        // Take filters once more, with the same result.
        if (!m_options.filter.Matches(record)) continue;
        if (!sorter.Add(index, when(record), record, &error)) {
          m_err << kProgram << ": " << error << "\n";
          Worse(kExitUsage);
          // Returns before the first Begin, so a sorter that fails leaves no half-printed list.
          return;
        }
      }
    }  // each file is closed once read
    // The records of the files come out mixed, so every file must be announced before the first
    // record and none ended before the last.
    for (const LogFile& file : files) Begin(file);
    if (wantsRecords) {
      uint32_t index = 0;
      Record record;
      while (sorter.Next(&index, &record, &error)) Take(files[index], record);
      // Next gives false at the end and on a failure alike; the text tells them apart.
      if (!error.empty()) {
        m_err << kProgram << ": " << error << "\n";
        Worse(kExitUsage);
      }
    } else {
      for (const LogFile& file : files) m_totals.shown += file.RecordCount();
    }
    for (const LogFile& file : files) End(file);
  }

  const Options& m_options;
  std::ostream& m_out;
  std::ostream& m_err;
  const RunContext& m_context;
  std::vector<std::unique_ptr<Writer>> m_writers;
  Writer* m_sqlite = nullptr;
  Totals m_totals;
  // Changed through Worse, which keeps the gravest outcome.
  int m_status = kExitVerified;
};

// Following: every poll takes each file's header and size under the shared
// lock and reads the records its count has gained since the last poll; a
// folder is searched again now and then for new files. A file that was
// replaced (its header's identity part changed, its count went down, or the
// bytes just before the offset shown are no longer the ones read there) is
// read from its start.
int Run::Follow(const std::vector<std::string>& paths, const std::vector<FoundFile>& found) {
  constexpr uint32_t kPollMs = 200;
  // With 200 ms between polls the folders are searched about once a second.
  constexpr int kPollsPerSearch = 5;
  // Bytes before the offset shown that are compared at each poll.
  static constexpr size_t kTailBytes = 64;
  m_status = kExitVerified;
  if (m_options.mode != Mode::kJson) {
    // The form for mixed files, in which a line names its identity and kind, since records of
    // several files follow one another.
    m_writers.push_back(MakeTextWriter(m_out, true));
  } else {
    m_writers.push_back(MakeJsonWriter(m_out));
  }
  // What is remembered of a file between polls. The file itself is opened anew at each poll, so
  // one that was replaced under the same name is noticed. An empty header or tail means that there
  // is nothing to compare with yet.
  struct Followed {
    LogFile file;
    uint64_t known = kHeaderSize;       // offset up to which records were shown
    std::vector<unsigned char> header;  // as last seen
    std::vector<unsigned char> tail;    // the bytes before known, as read
  };
  std::map<std::string, std::unique_ptr<Followed>> followed;
  // The offset of the last n records of a file.
  const auto lastRecordsStart = [](const FoundFile& f, uint64_t n) -> uint64_t {
    // UINT64_MAX stands for "nothing to show"; add cuts it down to the end of the records.
    if (n == 0) return UINT64_MAX;
    LogFile file;
    std::shared_ptr<ByteSource> source;
    std::string error;
    if (!ReadLogFile(f.path, &file, &error, &source)) return UINT64_MAX;
    const uint64_t count = file.RecordCount();
    if (count <= n) return kHeaderSize;
    RecordStream stream(file, source);
    Record record;
    // With 10 records and n = 3 the loop passes over 7, and the next one read, the eighth, gives
    // the offset. If the stream ends early the file starts at its end.
    for (uint64_t i = 0; i < count - n && stream.Next(&record);) ++i;
    return stream.Next(&record) ? record.offset() : UINT64_MAX;
  };
  const auto add = [&](const FoundFile& f, bool fromStart) {
    // A folder is searched again and again and paths may overlap, so a file already followed is
    // left as it is.
    if (followed.count(f.path)) return;
    auto entry = std::make_unique<Followed>();
    std::string error;
    if (!ReadLogFile(f.path, &entry->file, &error)) {
      m_err << kProgram << ": cannot read " << ShownPath(f.path) << ": " << error << "\n";
      return;
    }
    if (f.searched && entry->file.headerRead && !entry->file.KnownFormat()) return;
    if (!m_options.filter.MatchesFile(entry->file)) return;
    // Files there at the start show their last n records, none by default. A file that turns up
    // later is shown from its first record, as all of it is new.
    entry->known = fromStart ? kHeaderSize
                             : std::min<uint64_t>(entry->file.recordsEnd,
                                                  lastRecordsStart(f, m_options.lastRecords));
    Begin(entry->file);
    followed.emplace(f.path, std::move(entry));
  };
  const auto readTail = [](ByteSource* source, uint64_t known, std::vector<unsigned char>* tail) {
    // Up to 64 bytes, but none from the header, whose count and CRC change as the file grows: 10
    // bytes after the header give a tail of 10. known must be at least kHeaderSize, as the
    // subtraction is unsigned.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kTailBytes, known - kHeaderSize));
    tail->assign(n, 0);
    size_t got = 0;
    std::string error;
    if (n > 0 && (!source->ReadAt(known - n, tail->data(), n, &got, &error) || got != n)) {
      // An empty tail switches the comparison off at the next poll, where half-read bytes would
      // look like a replaced file.
      tail->clear();
      return false;
    }
    return true;
  };
  for (const FoundFile& f : found) add(f, false);
  m_err << kProgram << ": following " << followed.size()
        << (followed.size() == 1 ? " file" : " files") << "\n";
  // Without a callback the loop runs until the process is stopped.
  for (int poll = 1; !m_context.keepFollowing || m_context.keepFollowing(); ++poll) {
    // Before the pause, so that records shown in this round reach a terminal or pipe at once and
    // not when a buffer fills.
    for (const auto& writer : m_writers) writer->Flush();
    m_out.flush();
    platform::PauseMs(kPollMs);
    if (poll % kPollsPerSearch == 0) {
      std::ostringstream quiet;  // warnings were given at the start
      for (const std::string& path : paths) {
        std::vector<FoundFile> now;
        FindLogFiles(path, &now, quiet);
        for (const FoundFile& f : now) add(f, true);
      }
    }
    for (auto& [path, entry] : followed) {
      std::string error;
      std::shared_ptr<LogFileSource> source = LogFileSource::Open(path, &error);
      if (!source) continue;  // removed: maybe it comes back
      std::vector<unsigned char> header;
      uint64_t size = 0;
      bool locked = false;
      // The header and size are taken together under the lock, so they fit each other. When that
      // fails the state is kept and the next poll tries again.
      if (!source->Snapshot(kLockWaitMs, &header, &size, &locked, &error)) continue;
      if (header.size() < kHeaderSize || header[0] != kFormatVersion) {
        // Whatever is written next is a new start, so it is read from its first record. Clearing
        // the header and tail keeps the next poll from comparing it with the old file.
        entry->known = kHeaderSize;  // empty or being started afresh
        entry->header.clear();
        entry->tail.clear();
        continue;
      }
      // Not past the bytes the header counts nor past the size of the file, so a record still
      // being written is left for a later poll.
      const uint64_t end = std::min<uint64_t>(size, kHeaderSize + GetU32(header.data() + 1));
      // The header past its count and CRC names who wrote the file.
      const bool otherHeader =
          !entry->header.empty() &&
          !std::equal(header.begin() + kErrorsFlagOffset, header.begin() + kHeaderSize,
                      entry->header.begin() + kErrorsFlagOffset);
      std::vector<unsigned char> tail;
      // Catches a file replaced by one of the same writer that is as long or longer, where neither
      // the count nor the header tells. The bytes can be compared only if the file still reaches
      // the offset; failing to read them counts as a difference.
      const bool otherBytes = end >= entry->known && !entry->tail.empty() &&
                              (!readTail(source.get(), entry->known, &tail) || tail != entry->tail);
      if (end < entry->known || otherHeader || otherBytes) {
        // If no record had been shown and the header is the same, there is nothing to read again
        // and no message is needed.
        if (entry->known > kHeaderSize || otherHeader) {
          m_err << kProgram << ": " << ShownPath(path)
                << " was replaced: reading it from its start\n";
        }
        entry->known = kHeaderSize;
        std::string readError;
        LogFile fresh;
        // The old file is ended and the new one begun for the writers only when the new one can be
        // read. Until then its records are shown under the old entry.
        if (ReadLogFile(path, &fresh, &readError)) {
          End(entry->file);
          entry->file = std::move(fresh);
          Begin(entry->file);
        }
      }
      // Stored after the comparisons above, which need the header of the poll before.
      entry->header = header;
      if (end == entry->known) {
        // Also fills the tail of a file that was just added, since add leaves it empty.
        readTail(source.get(), entry->known, &entry->tail);
        continue;
      }
      // Reads just the stretch from known to end, with the kind of record taken from the header of
      // this poll.
      RecordStream stream(header[kErrorsFlagOffset] == 1, source, entry->known, end);
      Record record;
      while (stream.Next(&record)) Take(entry->file, record);
      if (stream.problem() != nullptr) {
        m_err << kProgram << ": " << ShownPath(path) << ": DAMAGED at byte "
              << stream.problem()->offset << ": " << EscapeForTerminal(stream.problem()->message)
              << "\n";
        Worse(kExitDamaged);
        // Skipping to the end keeps the same damage from being reported at each poll; records
        // appended later are read from there.
        entry->known = end;  // nothing tells where the next record starts
      } else {
        entry->known = stream.position();
      }
      // Must follow the new offset, or the next poll would compare bytes of another place and take
      // the file for replaced.
      readTail(source.get(), entry->known, &entry->tail);
    }
  }
  // Reached when the callback says to stop; files that have vanished since are ended too.
  for (auto& [path, entry] : followed) End(entry->file);
  for (const auto& writer : m_writers) writer->Finish(m_totals);
  return m_status;
}

}  // namespace

std::string DefaultLogFolder() {
  const char separator = platform::kPathSeparator;
  std::string folder = platform::Env::Current()->LocalAppDataFolder();
  // Empty means that the folder is unknown; PrintUsage and RunDump both check for that.
  if (folder.empty()) return folder;
  // Otherwise a folder that ends in a separator would get two in a row.
  if (folder.back() == separator) folder.pop_back();
  return folder + separator + "Orlenn" + separator + "Log";
}

// Parses the options, refuses combinations that do not fit, finds the files and hands them to a
// Run. The combinations are checked after parsing, so the order of the options does not matter.
// Nothing is opened for output before the checks have passed.
int RunDump(int argc, char** argv, std::ostream& out, std::ostream& err,
            const RunContext& context) {
  const Parsed tables = ParserTables();
  Options options;
  options.now = Now();
  optind = 0;  // start afresh: the function may run more than once in a process
  opterr = 0;  // our own messages
  for (;;) {
    const int c =
        getopt_long(argc, argv, tables.shortOptions.c_str(), tables.longOptions.data(), nullptr);
    if (c == -1) break;
    const OptionRow* row = RowOf(c);
    if (row == nullptr) {
      // optind is past the argument just read, so the one before it is shown; the bounds keep argv
      // from being read outside its range.
      const char* arg = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
      if (c == ':') {
        err << kProgram << ": " << EscapeForTerminal(arg) << " needs a value\n";
      } else {
        err << kProgram << ": unknown option " << EscapeForTerminal(arg) << "\n";
      }
      err << "Try '" << kProgram << " --help'.\n";
      return kExitUsage;
    }
    // Handled here because the row has no action to call. It takes effect when it is reached, so a
    // faulty option before it is reported first.
    if (std::string(row->name) == "help") {
      PrintUsage(out);
      return kExitVerified;
    }
    if (std::string(row->name) == "version") {
      out << kProgram << " " << ETABUL_VERSION_MAJOR << "." << ETABUL_VERSION_MINOR << "."
          << ETABUL_VERSION_PATCH << "\n";
      return kExitVerified;
    }
    // The report names the filters it was made with.
    static const char* const kFilters[] = {"since", "until", "id", "grep", "kind"};
    for (const char* name : kFilters) {
      // Collects the filters as typed, for example "--since -7d, --kind errors". A value that
      // proves bad below ends the run, so the note is not used then.
      if (optarg != nullptr && std::string(row->name) == name) {
        options.filterNote +=
            std::string(options.filterNote.empty() ? "" : ", ") + "--" + name + " " + optarg;
      }
    }
    std::string error;
    // An action that gives no text of its own is reported by the option's name.
    if (!row->apply(options, optarg, &error)) {
      err << kProgram << ": " << EscapeForTerminal(error.empty() ? row->name : error);
      if (optarg != nullptr) err << " ('" << EscapeForTerminal(optarg) << "')";
      err << "\n";
      return kExitUsage;
    }
  }
  // Before the checks below, so that --by alone passes as --summary, and --by with --json gives
  // the summary as JSON instead of the records.
  if (options.hasGroupBy && options.modes == 0) SetMode(options, Mode::kSummary);
  if (options.modes > 1) {
    err << kProgram << ": --summary, --verify and --sessions exclude each other\n";
    return kExitUsage;
  }
  if (options.json && options.modes == 0) options.mode = Mode::kJson;
  if (options.json && options.mode == Mode::kVerify) {
    err << kProgram << ": --json goes with the records, --summary or --sessions\n";
    return kExitUsage;
  }
  if (options.hasSort && !options.hasGroupBy) {
    err << kProgram << ": --sort and --top go with --by\n";
    return kExitUsage;
  }
  // Catches --by with --verify or --sessions, where a mode was given and the line above did not
  // step in.
  if (options.hasGroupBy && options.mode != Mode::kSummary) {
    err << kProgram << ": --by goes with --summary\n";
    return kExitUsage;
  }
  // A merge begins every file before the first record, while a writer such as ClickhouseWriter
  // holds the state of one file and starts over at each Begin.
  if (options.merge &&
      ((options.mode != Mode::kText && options.mode != Mode::kJson) || !options.report.empty() ||
       !options.conninfo.empty() || !options.clickhouse.url.empty())) {
    err << kProgram << ": --merge goes with the text or the --json output\n";
    return kExitUsage;
  }
  if (!options.database.empty() && options.filter.FiltersRecords()) {
    // A load keeps what it took of each file; a part of it would be
    // mistaken for the whole by the next load.
    err << kProgram << ": --sqlite loads whole files: filter in SQL, or with --kind\n";
    return kExitUsage;
  }
  if (!options.conninfo.empty() && options.filter.FiltersRecords()) {
    err << kProgram << ": --postgres loads whole files: filter in SQL, or with --kind\n";
    return kExitUsage;
  }
  // The loader takes the records present as an unbroken run from the file's start. If a filter had
  // let through only those at offsets 100 and 900, the next load would skip everything below 901
  // and the gap would stay.
  if (!options.clickhouse.url.empty() && options.filter.FiltersRecords()) {
    err << kProgram << ": --clickhouse loads whole files: filter in SQL, or with --kind\n";
    return kExitUsage;
  }
  if (options.clickhouse.url.empty() &&
      (!options.clickhouse.cluster.empty() || !options.clickhouse.shards.empty())) {
    err << kProgram << ": --clickhouse-cluster and --clickhouse-shards go with --clickhouse\n";
    return kExitUsage;
  }
  if (options.lastRecords > 0 && !options.follow) {
    err << kProgram << ": -n goes with --follow\n";
    return kExitUsage;
  }
  // Following makes its own text or JSON writer and does not go through MakeWriters, so another
  // output would be ignored without a word. The record filters do work, as Take applies them.
  if (options.follow && (!options.database.empty() || !options.report.empty() ||
                         !options.conninfo.empty() || !options.clickhouse.url.empty() ||
                         (options.mode != Mode::kText && options.mode != Mode::kJson))) {
    err << kProgram << ": --follow goes with the text or the --json output\n";
    return kExitUsage;
  }

  int status = kExitVerified;
  std::vector<std::string> paths;
  // getopt_long moves the paths behind the options, so what starts at optind is paths, wherever
  // they stood on the command line.
  if (optind >= argc) {
    const std::string folder = DefaultLogFolder();
    if (folder.empty()) {
      err << kProgram << ": the user's application-data folder is unknown; give a PATH\n";
      return kExitUsage;
    }
    std::error_code error;
    // With an error_code a folder that cannot be examined gives false instead of an exception.
    if (!fs::is_directory(fs::u8path(folder), error)) {
      err << kProgram << ": no log folder at " << ShownPath(folder) << " (nothing logged yet?)\n";
      return kExitUsage;
    }
    paths.push_back(folder);
  } else {
    for (int i = optind; i < argc; ++i) paths.push_back(argv[i]);
  }
  std::vector<FoundFile> files;
  for (const std::string& path : paths) {
    // A path that fails sets the exit status to 2, but the files found under the others are still
    // read.
    if (!FindLogFiles(path, &files, err)) status = kExitUsage;
  }

  Run run(options, out, err, context);
  if (options.follow) {
    const int followed = run.Follow(paths, files);
    // A fault in the search outweighs what following came to; Go gets the same status as its
    // starting value instead.
    return status == kExitVerified ? followed : status;
  }
  return run.Go(files, status);
}

// The form for callers that have no argv, with the arguments alone and no program name.
int RunDump(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const RunContext& context) {
  std::vector<std::string> copies;
  copies.reserve(args.size() + 1);
  copies.push_back(kProgram);
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once the copies are complete, as a growing vector could move them.
  // getopt_long may reorder this array, which leaves the caller's arguments as they were.
  for (std::string& s : copies) argv.push_back(s.data());
  // argv ends with a null pointer as main's does; it is not counted in argc.
  argv.push_back(nullptr);
  return RunDump(static_cast<int>(copies.size()), argv.data(), out, err, context);
}

}  // namespace etabul::dump
