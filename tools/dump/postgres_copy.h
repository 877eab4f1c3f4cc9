// What the PostgreSQL loader sends, without the server: the schema, the key
// that tells one log file from another wherever it was collected, the digest
// that tells whether a file still starts as it did at its last load, and the
// rows of COPY's text format. Kept apart from libpq so that it builds and is
// tested everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log_reader.h"

namespace etabul::dump {

// Tables, indexes, views and comments, each statement safe to run again.
extern const char kPostgresSchema[];

// The identity of a log file: its name's identity number, code, digest,
// week and kind ("4711|AB12|<digest>|201611|statistics"), so the same file
// collected twice, or under two paths, is one file. A name that is not a
// log file's name falls back to "path|" and the path.
std::string FileIdentity(const LogFile& file);

// Where a record's bytes end in the file (its offset plus its encoded size).
uint64_t RecordEnd(const LogRecord& r);
uint64_t RecordEnd(const ErrorRecord& r);

// The records of a file read up to a point. upTo is a count of record bytes
// after the header; prefixEnds is true when a record ends exactly there.
struct FilePrefix {
  uint64_t recordBytes = 0;  // bytes of the whole records decoded
  uint32_t digest = 0;       // CRC-32 over the records' encodings up to upTo
  bool endsAtRecord = false;
};
// The digest of the records that end at or before upTo record bytes, over
// their encodings as the file holds them (rebuilt from the decoded fields,
// which the reader accepts in one form only).
FilePrefix DigestPrefix(const LogFile& file, uint64_t upTo);

// Where a new load of the file starts, in record bytes after the header: at
// loadedBytes when the file still holds, up to there, whole records whose
// digest is loadedDigest (it only grew since), else at 0 (it was started
// afresh, or is not the file loaded then: its rows are replaced).
uint64_t ResumePoint(const LogFile& file, uint64_t loadedBytes, uint32_t loadedDigest);

// One field of COPY's text format: backslash, tab, line feed and carriage
// return escaped; a zero byte (which a PostgreSQL text cannot hold) and
// invalid UTF-8 become U+FFFD.
void AppendCopyText(std::string* row, std::string_view text);
// A bytea field in hex form (\\x0a1b...).
void AppendCopyBytea(std::string* row, std::string_view bytes);
// A timestamp field from seconds since 2000 (no date, 0, is \N: NULL).
void AppendCopyTimestamp(std::string* row, uint32_t secondsSince2000);

// Whether a text needs its raw bytes kept beside it (invalid UTF-8 or a zero
// byte, which the text column cannot show as they are).
bool NeedsRawText(std::string_view text);

// One row for log_records / error_records (file_id first), ending in "\n".
void AppendLogRow(std::string* out, int64_t fileId, const LogRecord& r);
void AppendErrorRow(std::string* out, int64_t fileId, const ErrorRecord& r);

// The columns the rows fill, in their order.
extern const char kLogColumns[];
extern const char kErrorColumns[];

}  // namespace etabul::dump
