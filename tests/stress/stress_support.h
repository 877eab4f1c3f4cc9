// Shared pieces of the stress tests: trial counts from the environment, and
// every log file of a folder read and checked with the reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log_reader.h"

namespace etabul::stress {

// A positive count from the environment variable, or the fallback.
uint32_t CountFromEnvironment(const char* name, uint32_t fallback);

// Every file directly in the folder and in its Weekly subfolder, read and
// checked by the reader. A file that cannot be read at all becomes an entry
// with a problem at offset 0.
std::vector<dump::LoadedLogFile> ReadLogFolder(const std::string& folder);

// A file the library has not started yet: shorter than a header, or whose
// version byte is not 5. Such a file holds nothing, and the next write
// starts it afresh; a failed or interrupted creation leaves one behind.
bool Unstarted(const dump::LoadedLogFile& file);

// The file's name and its problems, one per line, for failure messages.
std::string Describe(const dump::LoadedLogFile& file);

// A log record as a comparable value (its date included).
struct LogKey {
  int32_t id;
  uint32_t value;
  uint32_t date;
  std::string text;
  bool operator<(const LogKey& other) const;
  bool operator==(const LogKey& other) const;
};
std::string ToString(const LogKey& key);

}  // namespace etabul::stress
