// What the PostgreSQL loader sends, without the server: the schema and the
// rows of COPY's binary format (what to load of a file: load_decision.h).
// Kept apart from libpq so that it builds and is tested everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "load_decision.h"
#include "log_reader.h"

namespace etabul::dump {

// Tables, indexes, views and comments, each statement safe to run again.
extern const char kPostgresSchema[];

// The text as a PostgreSQL text column takes it (DatabaseText).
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
