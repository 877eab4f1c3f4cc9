// What the PostgreSQL loader sends, without the server: the schema, the key
// that tells one log file from another wherever it was collected, what to do
// with a file loaded before, and the rows of COPY's binary format. Kept apart from libpq so that it
// builds and is tested everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "log_reader.h"

namespace etabul::dump {

// Tables, indexes, views and comments, each statement safe to run again.
extern const char kPostgresSchema[];

// The key of a file in the files table, as the SQLite loader keys it: its
// identity (number, code, digest, week and kind from its name), so the same
// file collected twice or under two paths is one file; a file whose name
// has no identity is keyed by its path.
std::string LoadKey(const LogFile& file);

// What a load does with a file, from what an earlier load took of it.
enum class LoadStep {
  kNew,        // not loaded before: every record
  kUnchanged,  // loaded whole before and unchanged: nothing
  kAppend,     // it grew since: the records after the bytes loaded then
  kReplace,    // it starts differently (started afresh) or was damaged: all again
};
// known: the file has a row; loadedBytes and loadedCrc: the record bytes the
// last load took and the header's CRC-32 for them (hasCrc false when that
// load took a damaged file). prefixCrc computes the CRC for the file's first
// n record bytes as they are now; false when it cannot.
LoadStep DecideLoad(const LogFile& file, bool known, uint64_t loadedBytes, bool hasCrc,
                    uint32_t loadedCrc,
                    const std::function<bool(uint32_t n, uint32_t* crc)>& prefixCrc);

// Whether a text needs its raw bytes kept beside it (invalid UTF-8 or a zero
// byte, which a PostgreSQL text cannot hold).
bool NeedsRawText(std::string_view text);
// The text as a PostgreSQL text column takes it: invalid UTF-8 and zero
// bytes become U+FFFD.
std::string CopyText(std::string_view text);

// COPY's binary format (big-endian; each field a 32-bit length, -1 for
// NULL, then its bytes): the header, one row for log_records or
// error_records (file_id first), and the trailer. Dates go as timestamps
// (microseconds since 2000-01-01, PostgreSQL's epoch), no date as NULL.
void AppendCopyHeader(std::string* out);
void AppendLogRow(std::string* out, int64_t fileId, const LogRecord& r);
void AppendErrorRow(std::string* out, int64_t fileId, const ErrorRecord& r);
void AppendCopyTrailer(std::string* out);

// The columns the rows fill, in their order.
extern const char kLogColumns[];
extern const char kErrorColumns[];

}  // namespace etabul::dump
