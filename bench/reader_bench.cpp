// The reader on a generated fleet folder: etabul-dump --verify, --summary,
// text, --json and --sqlite over 30 files (statistics, errors, snapshot) of
// about 208 MB in all, each mode three times, with the median, the range and
// the peak resident memory of the run. The files are written in the log
// file format directly (the library's writer is measured elsewhere).
// ETABUL_BENCH_READER_MB sets the folder's size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

#include "dump_command.h"
#include "files/crc32.h"
#include "memory.h"
#include "writers.h"

namespace {

namespace fs = std::filesystem;

// Counts what is written and keeps nothing.
class NullBuffer : public std::streambuf {
 public:
  uint64_t bytes = 0;

 protected:
  // Returning n tells the stream that everything was taken; a smaller number would put it in a
  // failed state.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += static_cast<uint64_t>(n);
    return n;
  }
  // This buffer has no put area, so single characters arrive here and runs of them in xsputn; each
  // byte is counted once.
  int overflow(int c) override {
    ++bytes;
    return c;
  }
};

// Overwrites four bytes in place, lowest first: 0x12345678 becomes 78 56 34 12. The vector must
// already reach at + 4.
void Put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void Append16(std::vector<unsigned char>& b, uint16_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void Append32(std::vector<unsigned char>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// The length goes first in LEB128, seven bits a byte, low bits first, the high bit set while more
// follow: 300 gives AC 02. An empty text is a single 0 byte.
void AppendText(std::vector<unsigned char>& b, const std::string& text) {
  uint32_t n = static_cast<uint32_t>(text.size());
  while (n >= 0x80) {
    b.push_back(static_cast<unsigned char>(n | 0x80));
    n >>= 7;
  }
  b.push_back(static_cast<unsigned char>(n));
  b.insert(b.end(), text.begin(), text.end());
}

// One file of about `bytes` record bytes; returns its record count.
uint64_t WriteFile(const fs::path& path, bool errors, uint64_t bytes, uint32_t seed) {
  // The seed fixes the random values, so a given seed and size give the same file in every run.
  std::mt19937 random(seed);
  std::vector<unsigned char> b(149, 0);
  b[0] = 5;
  b[9] = errors ? 1 : 0;
  for (size_t i = 11; i < 149; ++i) b[i] = static_cast<unsigned char>(random());
  // These two fields lie inside the range just filled with random bytes, so they must be set after
  // it.
  Put32(b, 80, 7);
  Put32(b, 84, 2);
  // The loop may pass `bytes` by one record, at most 138 bytes here, so the spare 1024 avoids a
  // reallocation.
  b.reserve(149 + bytes + 1024);
  static const char* kWords[] = {"open", "save", "print", "export", "report", "search", "sync"};
  uint32_t date = 511274096 + seed * 1000;
  uint64_t records = 0;
  while (b.size() - 149 < bytes) {
    // Steps of 0 to 4: dates may repeat but never go back.
    date += random() % 5;
    const std::string text = std::string("action=") + kWords[random() % 7] + "|\xC2\xA7" +
                             "doc=" + std::to_string(random() % 10000);
    if (errors) {
      Append32(b, date);
      b.push_back(1);
      Append16(b, static_cast<uint16_t>(random() % 100));
      AppendText(b, "assertion in " + text);
      AppendText(b, std::string(40 + random() % 40, 's'));
      AppendText(b, "");
      // The count of the block's bytes precedes it; it has to match the loop below.
      Append32(b, 8);
      for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(random()));
    } else {
      // The fixed part is 20 bytes, 4+2+2+2+4+4+2, with the id at offset 10, the layout
      // CountRecordsInFile reads.
      Append32(b, date);
      Append16(b, static_cast<uint16_t>(random() % 600));
      Append16(b, 0);
      Append16(b, 0);
      // Records 0, 50, 100 and so on carry the id -1 when read as signed; the others lie in 0 to
      // 199.
      Append32(b, records % 50 == 0 ? 0xFFFFFFFFu : random() % 200);
      Append32(b, random() % 4);
      Append16(b, 29311);
      AppendText(b, records % 3 == 0 ? text : std::string());
    }
    ++records;
  }
  // The length is known only now. It leaves the header out, as readers expect.
  Put32(b, 1, static_cast<uint32_t>(b.size() - 149));
  // The checksum runs over header bytes 9 to 148, then the records. Bytes 0 to 8, which include
  // the checksum's own place, are left out; a later change to anything covered would make it
  // wrong.
  uint32_t crc = Crc32(b.data() + 9, 140);
  crc = etabul::Crc32Continue(crc, b.data() + 149, b.size() - 149);
  Put32(b, 5, crc);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return records;
}

// One mode's runs: a time for each, and the highest peak among them in bytes.
struct Figures {
  std::vector<double> seconds;
  uint64_t peak = 0;
};

}  // namespace

int main() {
  const char* scale = std::getenv("ETABUL_BENCH_READER_MB");
  // Unset, non-numeric, zero and negative values all fall back to 208.
  const uint64_t megabytes = scale && std::atoi(scale) > 0 ? std::atoi(scale) : 208;
  // ETABUL_BENCH_READER_FOLDER keeps the folder there, for other readers.
  const char* keep = std::getenv("ETABUL_BENCH_READER_FOLDER");
  const fs::path folder =
      keep && *keep ? fs::path(keep)
                    : fs::temp_directory_path() /
                          ("etabul-reader-bench-" + std::to_string(std::random_device()()));
  // 30 files over three machines: 8 statistics, 1 errors, 1 snapshot each.
  uint64_t records = 0, total = 0;
  // Per machine nine full files and an errors file of a quarter.
  const uint64_t perFile = megabytes * 1000000 * 4 / (3 * 37);
  // Nine files and a quarter are 37/4 per machine, hence the 4 / (3 * 37) above: 208 MB gives
  // 7495495 bytes a full file and 1873873 an errors file.
  for (int machine = 0; machine < 3; ++machine) {
    const fs::path dir = folder / ("pc" + std::to_string(machine));
    fs::create_directories(dir / "Weekly");
    for (int k = 0; k < 10; ++k) {
      char digest[40];
      std::snprintf(digest, sizeof digest, "%032x", machine * 100 + k);
      const std::string stem = std::to_string(1000 + machine) + "_PC_" + digest;
      const bool errors = k == 8;
      const fs::path path = k == 9 ? dir / "Weekly" / (stem + "_201611.log")
                                   : dir / (stem + (errors ? ".error" : ".log"));
      // The seed machine * 10 + k runs from 0 to 29, so no two files share their random values.
      records += WriteFile(path, errors, errors ? perFile / 4 : perFile, machine * 10 + k);
      total += fs::file_size(path);
    }
  }
  std::printf("reader on a generated folder: 30 files, %.1f MB, %.2f M records\n", total / 1e6,
              records / 1e6);

  const std::string database = (folder / "bench.db").string();
  struct Mode {
    const char* name;
    std::vector<std::string> args;
    const char* target;
  } modes[] = {
      {"--verify", {"--verify"}, "at least as fast as 0.61 s"},
      {"--summary", {"--summary"}, "at least as fast as --verify was"},
      {"text", {}, "2x faster than 2.9 s"},
      {"--json", {"--json"}, "2x faster than 4.8 s"},
      {"--sqlite", {"--sqlite", database}, "at most 5 s (was 17-19 s)"},
      {"--merge", {"--merge"}, "-"},
  };
  std::printf("%-10s %9s %19s %10s %10s  %s\n", "mode", "median s", "range s", "peak MiB",
              "output MB", "target");
  bool failed = false;
  for (const Mode& mode : modes) {
    Figures figures;
    uint64_t output = 0;
    for (int run = 0; run < 3; ++run) {
      // The database lies inside the folder being read; it and SQLite's side files go before each
      // run, so that every run starts without them.
      fs::remove(database);
      fs::remove(database + "-wal");
      fs::remove(database + "-shm");
      std::vector<std::string> args = mode.args;
      args.push_back(folder.string());
      NullBuffer sink;
      std::ostream out(&sink), err(&sink);
      bench::PeakMemory memory;
      // Stop returns only the growth above its baseline; adding this reading, taken just before
      // Start, gives the resident size of the whole process.
      const uint64_t before = bench::StatusBytes("VmRSS");
      memory.Start();
      const auto start = std::chrono::steady_clock::now();
      const int status = etabul::dump::RunDump(args, out, err);
      // The time is taken before Stop, so ending the memory watch is not counted.
      const double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      figures.peak = std::max(figures.peak, before + memory.Stop());
      figures.seconds.push_back(s);
      // Both streams share the sink, so this includes what went to err; the last run's figure is
      // the one printed.
      output = sink.bytes;
      if (status != 0) failed = true;
    }
    std::sort(figures.seconds.begin(), figures.seconds.end());
    char range[40];
    std::snprintf(range, sizeof range, "%.2f-%.2f", figures.seconds.front(),
                  figures.seconds.back());
    // seconds[1] is the median only because there are three sorted runs; another run count needs
    // another index.
    std::printf("%-10s %9.2f %19s %10.1f %10.1f  %s\n", mode.name, figures.seconds[1], range,
                figures.peak / 1048576.0, output / 1e6, mode.target);
    std::fflush(stdout);
  }
  std::printf("peak: the process's resident memory at its highest during the run\n");
  fs::remove(database);
  // A folder named by the caller stays, without the database; the temporary one is removed even
  // when a run failed.
  if (!(keep && *keep)) fs::remove_all(folder);
  if (failed) {
    std::printf("a run did not verify the folder\n");
    return 1;
  }
  return 0;
}
