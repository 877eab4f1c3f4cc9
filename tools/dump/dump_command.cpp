// Options, paths and exit status of etabul-dump. Reading is log_reader's job,
// printing the writers'.
#include "dump_command.h"

#include <getopt.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "ETabul.h"
#include "html_report.h"
#include "log_reader.h"
#include "platform/env.h"
#include "postgres_writer.h"
#include "writers.h"

namespace etabul::dump {

namespace {

namespace fs = std::filesystem;

const char kProgram[] = "etabul-dump";

enum class Mode { kText, kJson, kSummary, kVerify };

void PrintUsage(std::ostream& out) {
  const std::string folder = DefaultLogFolder();
  out << "Usage: " << kProgram << " [OPTION]... [PATH]...\n"
      << "Reads ETabul log files, checks them (header, size, CRC-32) and prints their\n"
      << "records. Each PATH is a log file or a folder (read with its Weekly subfolder).\n"
      << "Without PATH: the current user's log folder"
      << (folder.empty() ? std::string(" (unknown here)") : ",\n  " + folder) << "\n\n"
      << "  (no option)    each file's header and records as text (texts cut after "
      << kTextPreviewBytes << " bytes)\n"
      << "  --summary      per file and id: records, total of the values (a counter's\n"
      << "                 total), first and last date\n"
      << "  --json         JSON Lines: an object per file, then one per record\n"
      << "  --verify       only check: one line per file\n"
      << "  --sqlite FILE  also load what was read into the SQLite database FILE (tables\n"
      << "                 files, log_records, error_records; a file loaded again\n"
      << "                 replaces its rows)";
  if (!SqliteAvailable()) out << "\n                 NOT AVAILABLE: this build has no SQLite";
  out << "\n"
      << "  --html FILE    write a report of what was read to FILE: one HTML page with\n"
      << "                 charts, to open in any browser (nothing is fetched)\n"
      << "  --postgres CONNINFO\n"
      << "                 also load what was read into a PostgreSQL database (libpq\n"
      << "                 connection string or URI); a file is keyed by its identity,\n"
      << "                 so loading it again adds only what was appended since";
  if (!PostgresAvailable()) out << "\n                 NOT AVAILABLE: this build has no libpq";
  out << "\n"
      << "  --help         this text\n"
      << "  --version      the version\n\n"
      << "Dates are the host's local wall-clock time. Spans read 90s (seconds) or 2h\n"
      << "(hours). Ids -1 and -16 are a session's start and end, -22 a snapshot value.\n\n"
      << "Exit status: 0 every file verified; 1 a file is damaged (what could be read\n"
      << "is still printed); 2 usage error or a path that cannot be read.\n";
}

bool IsLogFileName(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".log" || ext == ".error";
}

// The log files directly in a folder: statistics (.log) first, then errors
// (.error), each sorted by name. False when the folder cannot be listed.
bool ListLogFiles(const fs::path& folder, std::vector<std::string>* files) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return false;
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : it) {
    std::error_code statError;
    if (entry.is_regular_file(statError) && IsLogFileName(entry.path())) {
      found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    const bool aErrors = a.extension() == ".error";
    const bool bErrors = b.extension() == ".error";
    if (aErrors != bErrors) return bErrors;
    return a.filename().string() < b.filename().string();
  });
  for (const fs::path& p : found) files->push_back(p.string());
  return true;
}

// The files a PATH stands for. False (after a message) when it cannot be read.
bool CollectFiles(const std::string& path, std::vector<std::string>* files, std::ostream& err) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) {
    err << kProgram << ": " << path << ": no such file or folder\n";
    return false;
  }
  if (!fs::is_directory(status)) {
    if (!fs::is_regular_file(status)) {  // a pipe or device could block the read
      err << kProgram << ": " << path << ": not a regular file\n";
      return false;
    }
    files->push_back(path);
    return true;
  }
  const size_t before = files->size();
  if (!ListLogFiles(path, files)) {
    err << kProgram << ": " << path << ": cannot list the folder\n";
    return false;
  }
  const fs::path weekly = fs::path(path) / "Weekly";
  if (fs::is_directory(weekly, error) && !ListLogFiles(weekly, files)) {
    err << kProgram << ": " << weekly.string() << ": cannot list the folder\n";
    return false;
  }
  if (files->size() == before) err << kProgram << ": " << path << ": no log files here\n";
  return true;
}

}  // namespace

std::string DefaultLogFolder() {
  const char separator = platform::kPathSeparator;
  std::string folder = platform::Env::Current()->LocalAppDataFolder();
  if (folder.empty()) return folder;
  if (folder.back() == separator) folder.pop_back();
  return folder + separator + "Orlenn" + separator + "Log";
}

int RunDump(int argc, char** argv, std::ostream& out, std::ostream& err) {
  static const option kOptions[] = {
      {"json", no_argument, nullptr, 'j'},
      {"summary", no_argument, nullptr, 's'},
      {"verify", no_argument, nullptr, 'c'},
      {"sqlite", required_argument, nullptr, 'q'},
      {"html", required_argument, nullptr, 'H'},
      {"postgres", required_argument, nullptr, 'P'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  Mode mode = Mode::kText;
  int modes = 0;
  std::string database;
  std::string report;    // --html
  std::string conninfo;  // --postgres
  optind = 0;            // start afresh: the function may run more than once in a process
  opterr = 0;            // our own messages
  for (;;) {
    const int c = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'j':
        mode = Mode::kJson;
        ++modes;
        break;
      case 's':
        mode = Mode::kSummary;
        ++modes;
        break;
      case 'c':
        mode = Mode::kVerify;
        ++modes;
        break;
      case 'q':
        database = optarg;
        break;
      case 'H':
        report = optarg;
        break;
      case 'P':
        conninfo = optarg;
        if (conninfo.empty()) conninfo = " ";  // libpq's defaults; still asked for
        break;
      case 'h':
        PrintUsage(out);
        return kExitVerified;
      case 'V':
        out << kProgram << " " << ETABUL_VERSION_MAJOR << "." << ETABUL_VERSION_MINOR << "."
            << ETABUL_VERSION_PATCH << "\n";
        return kExitVerified;
      default: {
        const char* arg = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
        if (c == ':') {
          err << kProgram << ": " << arg << " needs a value\n";
        } else {
          err << kProgram << ": unknown option " << arg << "\n";
        }
        err << "Try '" << kProgram << " --help'.\n";
        return kExitUsage;
      }
    }
  }
  if (modes > 1) {
    err << kProgram << ": --json, --summary and --verify exclude each other\n";
    return kExitUsage;
  }

  int status = kExitVerified;
  std::vector<std::string> files;
  if (optind >= argc) {
    const std::string folder = DefaultLogFolder();
    if (folder.empty()) {
      err << kProgram << ": the user's application-data folder is unknown; give a PATH\n";
      return kExitUsage;
    }
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
      err << kProgram << ": no log folder at " << folder << " (nothing logged yet?)\n";
      return kExitUsage;
    }
    if (!CollectFiles(folder, &files, err)) status = kExitUsage;
  } else {
    for (int i = optind; i < argc; ++i) {
      if (!CollectFiles(argv[i], &files, err)) status = kExitUsage;
    }
  }

  // A report or a load alone prints no dump of the records.
  const bool printRecords = modes > 0 || (report.empty() && conninfo.empty());
  std::unique_ptr<Writer> writer;
  if (printRecords) switch (mode) {
      case Mode::kText:
        writer = MakeTextWriter(out);
        break;
      case Mode::kJson:
        writer = MakeJsonWriter(out);
        break;
      case Mode::kSummary:
        writer = MakeSummaryWriter(out);
        break;
      case Mode::kVerify:
        writer = MakeVerifyWriter(out);
        break;
    }
  std::unique_ptr<Writer> sqlite;
  if (!database.empty()) {
    std::string error;
    sqlite = MakeSqliteWriter(database, err, &error);
    if (!sqlite) {
      err << kProgram << ": " << database << ": " << error << "\n";
      return kExitUsage;
    }
  }

  std::unique_ptr<Writer> html;
  if (!report.empty()) {
    std::string error;
    html = MakeHtmlWriter(report, "", &error);
    if (!html) {
      err << kProgram << ": " << report << ": " << error << "\n";
      return kExitUsage;
    }
  }
  std::unique_ptr<Writer> postgres;
  if (!conninfo.empty()) {
    std::string error;
    postgres = MakePostgresWriter(conninfo, err, &error);
    if (!postgres) {
      // Not the connection string itself: it may hold a password.
      err << kProgram << ": PostgreSQL: " << error << "\n";
      return kExitUsage;
    }
  }

  Totals totals;
  for (const std::string& path : files) {
    LogFile file;
    std::string error;
    if (!ReadLogFile(path, &file, &error)) {
      err << kProgram << ": " << path << ": " << error << "\n";
      status = kExitUsage;
      continue;
    }
    ++totals.files;
    totals.records += file.RecordCount();
    if (!file.Verified()) {
      ++totals.damaged;
      if (status == kExitVerified) status = kExitDamaged;
      // JSON goes to a script; say it where a person looks as well.
      if (mode == Mode::kJson) err << kProgram << ": " << path << ": " << Verdict(file) << "\n";
    }
    if (writer) writer->File(file);
    if (sqlite && !sqlite->File(file)) status = kExitUsage;
    if (html) html->File(file);
    if (postgres && !postgres->File(file)) status = kExitUsage;
  }
  if (writer && mode != Mode::kJson && totals.files > 0) writer->Finish(totals);
  if (html) {
    if (html->Finish(totals)) {
      err << kProgram << ": wrote the report of " << totals.files << " files, " << totals.records
          << " records to " << report << "\n";
    } else {
      err << kProgram << ": " << report << ": cannot write the report\n";
      status = kExitUsage;
    }
  }
  if (postgres) postgres->Finish(totals);
  if (sqlite) {
    sqlite->Finish(totals);
    err << kProgram << ": loaded " << totals.files << " files, " << totals.records
        << " records into " << database << "\n";
  }
  return status;
}

int RunDump(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> copies;
  copies.reserve(args.size() + 1);
  copies.push_back(kProgram);
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : copies) argv.push_back(s.data());
  argv.push_back(nullptr);
  return RunDump(static_cast<int>(copies.size()), argv.data(), out, err);
}

}  // namespace etabul::dump
