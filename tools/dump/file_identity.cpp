/*
 * Works out a file's identity from its name and the header's errors flag, and puts it into texts
 * for keys and for people. IdentityOf fills the fields; Stem, Key and Label only join them.
 */
#include "file_identity.h"

#include "dump_format.h"

namespace etabul::dump {

const char* KindName(FileKind kind) {
  switch (kind) {
    case FileKind::kErrors:
      return "errors";
    case FileKind::kSnapshot:
      return "snapshot";
    case FileKind::kStatistics:
      break;
  }
  return "statistics";
}

// On an unknown word *kind keeps its value. The comparison is case-sensitive.
bool ParseKind(std::string_view word, FileKind* kind) {
  if (word == "stats" || word == "statistics") {
    *kind = FileKind::kStatistics;
  } else if (word == "errors" || word == "error") {
    *kind = FileKind::kErrors;
  } else if (word == "snapshots" || word == "snapshot") {
    *kind = FileKind::kSnapshot;
  } else {
    return false;
  }
  return true;
}

std::string FileIdentity::Stem() const {
  if (!named) return std::string();
  return number + "_" + code + "_" + digest;
}

std::string FileIdentity::Key() const {
  if (!named) return std::string();
  // The week and kind keep files with the same stem apart, for example stem_201611.snapshot and
  // stem.statistics.
  return Stem() + (week.empty() ? "" : "_" + week) + "." + KindName(kind);
}

std::string FileIdentity::Label() const {
  if (!named) return "?";
  return (number.empty() ? "-" : number) + "/" + (code.empty() ? "-" : code);
}

FileIdentity IdentityOf(std::string_view path, int errorsFlag) {
  FileIdentity identity;
  const NameParts parts = ParseFileName(BaseName(path));
  if (parts.matched) {
    identity.named = true;
    identity.number = parts.number;
    identity.code = parts.code;
    identity.digest = parts.digest;
    identity.week = parts.week;
  }
  // When the header was read, its flag outranks the extension: a flag of 0 on a file named .error
  // means no errors file. Errors are tested before the week, so an errors file with a week in its
  // name stays an errors file.
  const bool errors = errorsFlag >= 0 ? errorsFlag == 1 : parts.extension == "error";
  if (errors) {
    identity.kind = FileKind::kErrors;
  } else if (!parts.week.empty()) {
    identity.kind = FileKind::kSnapshot;
  }
  return identity;
}

}  // namespace etabul::dump
