// Finds the log files a command-line path stands for. A file named on the
// command line is read whatever its name; a folder is searched through all
// its subfolders (a folder of machine folders works), and there only files
// named as the library names them count: anything else is skipped with one
// warning line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace etabul::dump {

struct FoundFile {
  std::string path;
  bool searched = false;  // found in a folder (not named on the command line)
};

// Adds the files of path to *files, in folder order, statistics before
// errors within a folder, each sorted by name. False (after a message on
// err) when path cannot be read or holds no log file at all.
bool FindLogFiles(const std::string& path, std::vector<FoundFile>* files, std::ostream& err);

// Whether a file name has the library's pattern (number_code_digest[_week]
// and the extension log or error).
bool IsLogFileName(const std::string& name);

}  // namespace etabul::dump
