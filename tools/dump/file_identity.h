// Who wrote a log file, as its name and header tell: the identity number and
// code, the digest of the application, version and database, the week of a
// snapshot file, and the kind of records it holds. Two copies of one file,
// collected twice or found under two paths, have the same identity.
#pragma once

#include <string>
#include <string_view>

namespace etabul::dump {

enum class FileKind { kStatistics, kErrors, kSnapshot };

// "statistics", "errors", "snapshot".
const char* KindName(FileKind kind);
// From the words a user types: stats|statistics, errors, snapshots|snapshot.
bool ParseKind(std::string_view word, FileKind* kind);

struct FileIdentity {
  bool named = false;  // the name has the library's pattern; the fields below come from it
  std::string number;  // identity number as in the name, empty for none
  std::string code;    // identity code as in the name (may be empty)
  std::string digest;  // 32 hex digits of the application-version-database digest
  std::string week;    // YYYYWW of a weekly snapshot file, else empty
  FileKind kind = FileKind::kStatistics;

  // One text that names the file whatever its folder: number_code_digest,
  // the week, the kind. Empty for a file whose name has no identity.
  std::string Key() const;
  // number_code_digest: what a statistics file shares with its errors file.
  std::string Stem() const;
  // For people: "4711/AB12" ("-" for an empty part).
  std::string Label() const;
};

// The identity of the file at path; errorsFlag is header byte 9 when the
// header was read (then it decides the kind), else -1 (the extension does).
FileIdentity IdentityOf(std::string_view path, int errorsFlag);

}  // namespace etabul::dump
