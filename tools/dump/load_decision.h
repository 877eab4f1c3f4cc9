// What a database load does with one file, whatever the database: the key
// that tells one log file from another wherever it was collected, the step
// to take from what the database holds of it, and the one form in which a
// text from a file (a name, a path, a record's text) goes into a database.
// Every loader (SQLite, PostgreSQL, and any added later) uses these, so that
// all of them hold the same rows after the same loads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "log_reader.h"

namespace etabul::dump {

// The key of a file in a files table: its identity (number, code, digest,
// week and kind from its name), so the same file collected twice or under
// two paths is one file; a file whose name has no identity is keyed by its
// path. Always valid UTF-8: a byte that is not is written as \xNN (and a
// backslash as \\), so two names never share a key.
std::string LoadKey(const LogFile& file);

// What a load does with a file, from what the database holds of it.
enum class LoadStep {
  kNew,        // not loaded before: every record
  kUnchanged,  // loaded whole before and unchanged: nothing
  kAppend,     // it grew since: the records after the bytes loaded then
  kReplace,    // it starts differently (started afresh) or was damaged: all again
  kKeep,       // an older copy (fewer bytes), or a copy that disagrees with one
               // loaded in the same run: the loaded rows stay
};

// What the database holds of a file.
struct LoadedFile {
  bool known = false;    // the file has a row
  uint64_t bytes = 0;    // record bytes the last load took
  bool hasCrc = false;   // false when that load took a damaged file
  uint32_t crc = 0;      // the header's CRC-32 for those bytes
  bool thisRun = false;  // loaded by this run (from another copy)
  std::string path;      // where the loaded copy was read
};

// The step for a file. prefixCrc computes the CRC for the file's first n
// record bytes as they are now; false when it cannot. Of two copies of one
// file the longer one that extends the other wins: a shorter copy never
// replaces what was loaded. Two copies that disagree in one run keep the
// first; a later run that finds the file started afresh replaces it.
LoadStep DecideLoad(const LogFile& file, const LoadedFile& loaded,
                    const std::function<bool(uint32_t n, uint32_t* crc)>& prefixCrc);
// The same, reading the prefix from the file at file.path: what every
// loader does.
LoadStep DecideLoad(const LogFile& file, const LoadedFile& loaded);

// The offset below which the file's records are in the database already,
// once the step is taken: all of them for a copy kept out, those of the
// bytes loaded before for an unchanged or grown file, none otherwise.
uint64_t LoadedThrough(LoadStep step, const LoadedFile& loaded);

// The line a loader prints for a file it kept out (LoadStep::kKeep): both
// copies, and which one the database holds.
std::string KeptCopyNote(const LogFile& file, const LoadedFile& loaded);

// What a load did, one count per LoadStep, and its closing line:
// "loaded 3 files into X: 1 new, 1 grown, 0 replaced, 1 unchanged; 42 records
// added", with ", N copies kept out" when there were any and "; N damaged"
// when damaged files were among them (loaded as far as they could be read,
// and whole again next time).
struct LoadCounts {
  uint64_t steps[5] = {0, 0, 0, 0, 0};
  uint64_t records = 0;
  void Count(LoadStep step) { ++steps[static_cast<int>(step)]; }
};
std::string LoadSummaryLine(uint64_t files, uint64_t damaged, const std::string& where,
                            const LoadCounts& counts);

// A text from a file as a database text column takes it: valid UTF-8, with
// invalid bytes and zero bytes as U+FFFD. Whether the raw bytes need keeping
// beside it: NeedsRawText.
std::string DatabaseText(std::string_view text);
bool NeedsRawText(std::string_view text);

}  // namespace etabul::dump
