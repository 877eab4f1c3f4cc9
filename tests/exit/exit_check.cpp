// Checks, and then removes, the files the exit host left for its identity
// code: the statistics file holds the start record, the 1,000 events and
// the end record; the weekly file the 50 snapshot values; both verify. The
// application-data folder is LOCALAPPDATA where it is set (Windows), else
// XDG_DATA_HOME. Usage: etabul_exit_check <identity code>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "files/coding.h"
#include "files/crc32.h"
#include "files/file_format.h"

namespace fs = std::filesystem;
namespace format = etabul::format;

namespace {

// The records of a log file after checking its header and CRC; -1 when it
// does not verify.
int CountLogRecords(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < format::kHeaderSize || bytes[format::kVersionOffset] != format::kVersion) {
    return -1;
  }
  const uint32_t count = etabul::DecodeFixed32(&bytes[format::kRecordCountOffset]);
  if (bytes.size() != format::kHeaderSize + size_t{count}) return -1;
  const uint32_t crc = etabul::Crc32Continue(0, &bytes[format::kCrcStart], bytes.size() - 9);
  if (crc != etabul::DecodeFixed32(&bytes[format::kCrcOffset])) return -1;
  int records = 0;
  for (size_t at = format::kHeaderSize; at < bytes.size(); ++records) {
    at += format::kLogFixedSize;
    uint32_t length = 0;
    size_t used = 0;
    if (at > bytes.size() || etabul::DecodeLeb128(bytes.data() + at, bytes.data() + bytes.size(),
                                                  &length, &used) != etabul::Leb128Status::kOk) {
      return -1;
    }
    at += used + length;
  }
  return records;
}

// The one file of the identity in folder (its name starts with "_" and the
// code, number 0); empty when there is not exactly one.
fs::path FileOf(const fs::path& folder, const std::string& code) {
  fs::path found;
  int n = 0;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.rfind("_" + code + "_", 0) == 0) {
      found = entry.path();
      ++n;
    }
  }
  return n == 1 ? found : fs::path();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <identity code>\n", argv[0]);
    return 2;
  }
  const std::string code = argv[1];
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr || *base == '\0') base = std::getenv("XDG_DATA_HOME");
  if (base == nullptr || *base == '\0') {
    std::fprintf(stderr, "no application-data folder\n");
    return 2;
  }
  const fs::path log = fs::path(base) / "Orlenn" / "Log";
  const fs::path stats = FileOf(log, code);
  const fs::path weekly = FileOf(log / "Weekly", code);
  const int statsRecords = stats.empty() ? -1 : CountLogRecords(stats);
  const int weeklyRecords = weekly.empty() ? -1 : CountLogRecords(weekly);
  std::error_code error;
  if (!stats.empty()) fs::remove(stats, error);
  if (!weekly.empty()) fs::remove(weekly, error);
  std::printf("statistics records: %d of 1002; snapshot values: %d of 50\n", statsRecords,
              weeklyRecords);
  return statsRecords == 1002 && weeklyRecords == 50 ? 0 : 1;
}
