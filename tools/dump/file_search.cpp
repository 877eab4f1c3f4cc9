/*
 * Expands one path into the log files to read. A plain file is taken as it is, while a folder is
 * walked, filtered by name, sorted and only then appended to the caller's list. Messages go to the
 * given stream, and a false result leaves the list as it was.
 */
#include "file_search.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "dump_format.h"
#include "writers.h"

namespace etabul::dump {

namespace {

namespace fs = std::filesystem;

const char kProgram[] = "etabul-dump";

// Paths are UTF-8 throughout the reader; std::filesystem takes and gives
// them so (on Windows its narrow strings would be the ANSI code page).
fs::path PathOf(const std::string& utf8) { return fs::u8path(utf8); }
std::string Utf8Of(const fs::path& path) { return path.u8string(); }

// What a system error says, in the system's words.
std::string Reason(const std::error_code& error) { return error.message(); }

}  // namespace

bool IsLogFileName(const std::string& name) {
  const NameParts parts = ParseFileName(name);
  return parts.matched && (parts.extension == "log" || parts.extension == "error");
}

bool FindLogFiles(const std::string& path, std::vector<FoundFile>* files, std::ostream& err) {
  std::error_code error;
  const fs::file_status status = fs::status(PathOf(path), error);
  if (error || !fs::exists(status)) {
    // A missing path may come without an error code, so the standard "no such file" text fills in.
    err << kProgram << ": cannot read " << ShownPath(path) << ": "
        << (error ? Reason(error)
                  : Reason(std::make_error_code(std::errc::no_such_file_or_directory)))
        << "\n";
    return false;
  }
  if (!fs::is_directory(status)) {
    if (!fs::is_regular_file(status)) {  // a pipe or device could block the read
      err << kProgram << ": cannot read " << ShownPath(path) << ": not a regular file\n";
      return false;
    }
    files->push_back(FoundFile{path, false});
    return true;
  }

  std::vector<fs::path> found;
  // Folders without read permission are passed over. Symbolic links to folders are not followed,
  // since that option is not given.
  fs::recursive_directory_iterator it(PathOf(path), fs::directory_options::skip_permission_denied,
                                      error);
  if (error) {
    err << kProgram << ": cannot read the folder " << ShownPath(path) << ": " << Reason(error)
        << "\n";
    return false;
  }
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) {
      err << kProgram << ": warning: " << ShownPath(path) << ": " << Reason(error) << "\n";
      error.clear();
      if (it == end) break;
      continue;
    }
    std::error_code statError;
    const fs::directory_entry& entry = *it;
    // Subfolders need no action because the iterator enters them itself. When the query fails,
    // both this test and the next give false, so the entry is reported as not a regular file.
    if (entry.is_directory(statError)) continue;
    const std::string name = Utf8Of(entry.path().filename());
    if (!entry.is_regular_file(statError)) {
      err << kProgram << ": warning: skipped " << ShownPath(Utf8Of(entry.path()))
          << ": not a regular file\n";
      continue;
    }
    if (!IsLogFileName(name)) {
      err << kProgram << ": warning: skipped " << ShownPath(Utf8Of(entry.path()))
          << ": not named as a log file\n";
      continue;
    }
    found.push_back(entry.path());
  }
  // The walk has no defined order, so sorting makes repeated runs give the same list. Within a
  // folder .log files go before .error files, then names compare by their UTF-8 bytes.
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    if (a.parent_path() != b.parent_path()) return a.parent_path() < b.parent_path();
    const bool aErrors = a.extension() == ".error";
    const bool bErrors = b.extension() == ".error";
    // The two differ here, so a goes first exactly when b is the errors file.
    if (aErrors != bErrors) return bErrors;
    return Utf8Of(a.filename()) < Utf8Of(b.filename());
  });
  // Reached also when the folder had files but each was skipped; their warnings are then already
  // written.
  if (found.empty()) {
    err << kProgram << ": " << ShownPath(path) << ": no log files here\n";
    return false;
  }
  for (const fs::path& p : found) files->push_back(FoundFile{Utf8Of(p), true});
  return true;
}

}  // namespace etabul::dump
