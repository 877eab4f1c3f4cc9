// What etabul-dump does with the files it has read: print them as text, as
// JSON Lines, as a summary or a verification line, list their sessions, or
// load them into SQLite. A writer sees each file's check first, then the
// records that pass the run's filter, then the file's end; in a merged run
// the records of several files come in date order between their files'
// Begin and End.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "aggregation.h"
#include "log_reader.h"

namespace etabul::dump {

// Counts over every file of one run.
struct Totals {
  uint64_t files = 0;
  uint64_t damaged = 0;
  uint64_t empty = 0;
  uint64_t records = 0;  // records the files hold
  uint64_t shown = 0;    // of them, those that passed the filter
  bool failed = false;   // a path or a file could not be read, or a writer failed
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Whether the writer wants records at all (a verification does not).
  virtual bool WantsRecords() const { return true; }
  // One file, after it was read and checked. False when the writer itself
  // failed (not for damage in the file).
  virtual bool Begin(const LogFile& file) = 0;
  // A record of a file that Begin saw; its views live only during the call.
  virtual bool Take(const LogFile& file, const Record& record) {
    (void)file;
    (void)record;
    return true;
  }
  virtual bool End(const LogFile& file) {
    (void)file;
    return true;
  }
  // Passes on what is buffered (while following files).
  virtual bool Flush() { return true; }
  // After the last file.
  virtual bool Finish(const Totals& totals) {
    (void)totals;
    return true;
  }
};

// Texts longer than this are cut in the text output (JSON has them whole).
constexpr size_t kTextPreviewBytes = 1024;
// Bytes of an error record's data shown in the text output.
constexpr size_t kDataPreviewBytes = 16;

// merged: records of several files in one date-ordered list, each line
// naming its file's identity.
std::unique_ptr<Writer> MakeTextWriter(std::ostream& out, bool merged = false);
std::unique_ptr<Writer> MakeJsonWriter(std::ostream& out);
// Per file and id; with a grouping, totals across all files instead: one
// row per group and id.
std::unique_ptr<Writer> MakeSummaryWriter(std::ostream& out, const Grouping* groups = nullptr);
std::unique_ptr<Writer> MakeVerifyWriter(std::ostream& out);
// The summary and the sessions as JSON Lines: an object per row (per file
// and id without a grouping, per group and id with one) or per session,
// then one with the run's totals.
std::unique_ptr<Writer> MakeJsonSummaryWriter(std::ostream& out, const Grouping* groups);
std::unique_ptr<Writer> MakeJsonSessionsWriter(std::ostream& out);
std::unique_ptr<Writer> MakeSessionsWriter(std::ostream& out);

// Whether this build has the SQLite loader.
bool SqliteAvailable();
// Opens (or creates) the database and its tables. Null, with *error set,
// when that fails or when this build has no SQLite. Files are keyed by
// their identity: a file loaded before gets only its records appended since,
// or is replaced when its start changed. The load is one transaction; its
// summary line goes to out, faults to err, and with progress a line on err
// tells how far a load that runs longer than a second has come.
std::unique_ptr<Writer> MakeSqliteWriter(const std::string& database, std::ostream& out,
                                         std::ostream& err, bool progress, std::string* error);

// A file held whole in memory through a writer: Begin, every record, End.
bool WriteLoadedFile(Writer& writer, const LoadedLogFile& file);

// The one-line verdict on a file, shared by the text writers: "verified",
// "empty (started afresh by the next write)" or "DAMAGED at byte N: ...".
std::string Verdict(const LogFile& file);
// The closing line: "3 files, 42 records: all verified"; a run that failed
// ends on "NOT all read" instead.
std::string TotalsLine(const Totals& totals);
// A path as a terminal may show it: control characters escaped.
std::string ShownPath(const std::string& path);

}  // namespace etabul::dump
