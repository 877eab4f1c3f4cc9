// What etabul-dump does with each file it has read: print it as text, as
// JSON Lines, as a summary or a verification line, or load it into SQLite.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "log_reader.h"

namespace etabul::dump {

// Counts over every file of one run.
struct Totals {
  uint64_t files = 0;
  uint64_t damaged = 0;
  uint64_t records = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // One file, after it was read and checked. False when the writer itself
  // failed (not for damage in the file).
  virtual bool File(const LogFile& file) = 0;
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

std::unique_ptr<Writer> MakeTextWriter(std::ostream& out);
std::unique_ptr<Writer> MakeJsonWriter(std::ostream& out);
std::unique_ptr<Writer> MakeSummaryWriter(std::ostream& out);
std::unique_ptr<Writer> MakeVerifyWriter(std::ostream& out);

// Whether this build has the SQLite loader.
bool SqliteAvailable();
// Opens (or creates) the database and its tables. Null, with *error set,
// when that fails or when this build has no SQLite.
std::unique_ptr<Writer> MakeSqliteWriter(const std::string& database, std::ostream& err,
                                         std::string* error);

// The one-line verdict on a file, shared by the text writers: "verified" or
// "DAMAGED at byte N: ...".
std::string Verdict(const LogFile& file);
// The closing line: "3 files, 42 records: all verified".
std::string TotalsLine(const Totals& totals);

}  // namespace etabul::dump
