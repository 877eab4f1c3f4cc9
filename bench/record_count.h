// Counts what reached the disk, so that the bench can say how many records
// were dropped: a reader of just enough of the log file format. A statistics
// file (*.log) is a 149-byte header whose bytes 1..4 hold the number of
// record bytes that follow it (little-endian); the records come back to back,
// each 20 fixed bytes (the id, signed, at offset 10), the text's length in
// LEB128, then the text. Bytes past the header's count are not content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

// The records of one file whose id lies in [first, last]; 0 for a file too
// short for its header. A record cut short by the end of the file's content
// is not counted. The file is read as a stream: it may be large.
inline uint64_t CountRecordsInFile(const std::filesystem::path& path, int32_t first, int32_t last) {
  constexpr size_t kHeaderSize = 149;
  constexpr size_t kFixedSize = 20;
  constexpr size_t kIdOffset = 10;
  std::ifstream file(path, std::ios::binary);
  unsigned char header[kHeaderSize];
  if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  uint64_t left = uint64_t{header[1]} | uint64_t{header[2]} << 8 | uint64_t{header[3]} << 16 |
                  uint64_t{header[4]} << 24;
  uint64_t count = 0;
  unsigned char fixed[kFixedSize];
  while (left > kFixedSize && file.read(reinterpret_cast<char*>(fixed), sizeof fixed)) {
    left -= kFixedSize;
    const uint32_t raw = uint32_t{fixed[kIdOffset]} | uint32_t{fixed[kIdOffset + 1]} << 8 |
                         uint32_t{fixed[kIdOffset + 2]} << 16 |
                         uint32_t{fixed[kIdOffset + 3]} << 24;
    const int32_t id = static_cast<int32_t>(raw);
    uint64_t length = 0;
    int shift = 0;
    bool ended = false;
    while (left > 0 && shift < 35) {
      const int b = file.get();
      if (b == std::char_traits<char>::eof()) return count;
      --left;
      length |= uint64_t(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) {
        ended = true;
        break;
      }
    }
    if (!ended || length > left) break;
    if (!file.ignore(static_cast<std::streamsize>(length))) break;
    left -= length;
    if (id >= first && id <= last) ++count;
  }
  return count;
}

// The same over every statistics file of a folder (not its subfolders).
inline uint64_t CountRecordsInFolder(const std::filesystem::path& folder, int32_t first,
                                     int32_t last) {
  uint64_t total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    total += CountRecordsInFile(entry.path(), first, last);
  }
  return total;
}

}  // namespace bench
