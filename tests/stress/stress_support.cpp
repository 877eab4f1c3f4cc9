/*
 * Turns a log folder into checked results that a test can compare and print. ReadLogFolder gives
 * one entry per file listed, readable or not; Unstarted and Describe then work on such an entry,
 * and LogKey orders records by value for sorted containers or sorting.
 */
#include "stress_support.h"

#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "support/test_env.h"

namespace etabul::stress {

namespace fs = std::filesystem;

uint32_t CountFromEnvironment(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // Text after the digits, as in "12x", leaves end short of the terminator and gives the fallback.
  // "-1" wraps to a huge unsigned value, so the upper limit turns it away too.
  if (end == nullptr || *end != '\0' || value == 0 || value > 100000000ul) return fallback;
  return static_cast<uint32_t>(value);
}

std::vector<dump::LoadedLogFile> ReadLogFolder(const std::string& folder) {
  std::vector<dump::LoadedLogFile> files;
  for (const std::string& where : {folder, testing::JoinPath(folder, "Weekly")}) {
    for (const std::string& name : testing::ListFiles(where)) {
      dump::LoadedLogFile file;
      std::string error;
      const std::string path = testing::JoinPath(where, name);
      if (!dump::LoadLogFile(path, &file, &error)) {
        // The path is set here so that Describe can still name a file whose load failed.
        file.path = path;
        file.problems.push_back(dump::Problem{0, "cannot be read: " + error});
      }
      files.push_back(std::move(file));
    }
  }
  return files;
}

bool Unstarted(const dump::LoadedLogFile& file) {
  // The version counts only once a header was read, hence the order of the two tests.
  return !file.headerRead || file.header.version != dump::kFormatVersion;
}

std::string Describe(const dump::LoadedLogFile& file) {
  std::string text =
      fs::path(file.path).filename().string() + " (" + std::to_string(file.fileSize) + " bytes)";
  for (const dump::Problem& problem : file.problems) {
    text += "\n  at byte " + std::to_string(problem.offset) + ": " + problem.message;
  }
  return text;
}

bool LogKey::operator<(const LogKey& other) const {
  // Compares id first, then value, date and text, the same four fields as operator==, so both
  // agree on which keys are equal.
  return std::tie(id, value, date, text) < std::tie(other.id, other.value, other.date, other.text);
}
bool LogKey::operator==(const LogKey& other) const {
  return std::tie(id, value, date, text) == std::tie(other.id, other.value, other.date, other.text);
}

std::string ToString(const LogKey& key) {
  return "{id " + std::to_string(key.id) + ", value " + std::to_string(key.value) + ", date " +
         std::to_string(key.date) + ", \"" + key.text.substr(0, 60) + "\"}";
}

}  // namespace etabul::stress
