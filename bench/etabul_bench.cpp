// ETabul as a host loads it (the shared library, through its public header
// only: the flat functions and the classes) against a peer logger (spdlog's
// asynchronous logger, where it is installed), in one run and one table:
//   - the caller-thread cost of one call, paced as applications log
//     (median and p99), from 1 and 8 host threads;
//   - end to end: N records from 1 and 8 threads, timed until the session's
//     end has returned (TBL_Exit, Stop; spdlog: flush and shutdown), in
//     records on disk per second, with the records that did not reach the
//     file read back from it;
//   - peak resident memory above the process's baseline: end to end, for
//     two sizes of N (it must not grow with N), and with the statistics
//     file held by another lock owner while 8 threads log flat out;
//   - the ratios ETabul / spdlog, and the targets they are held against.
// Every run is a child process of its own (a fresh host, a clean memory
// baseline); the rounds repeat the whole set, and the table gives the
// median and range of the rounds. Nothing is pinned to a core.
// The sessions write under $XDG_DATA_HOME, which must be set (the bench_run
// target points it into the build tree), with a folder cap that cannot stop
// the runs ($XDG_CONFIG_DIRS names a settings file with MaxLogSize).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "memory.h"
#include "subjects.h"

namespace fs = std::filesystem;

namespace {

using bench::Folders;
using bench::LoadShape;
using bench::Op;
using bench::Pacing;
using bench::Percentiles;

constexpr uint64_t kEndToEndRecords = 2000000;
constexpr uint64_t kSmallN = 1000000;
constexpr uint64_t kLargeN = 4000000;
constexpr int kHeldMs = 3000;
constexpr int kHeldThreads = 8;
constexpr double kMemoryBoundMiB = 8.0;
// How long a child looks for records that reach the file after the
// session's end returned (they count as not on disk at the end, but are
// told apart from records lost for good).
constexpr auto kLateWait = std::chrono::seconds(3);

fs::path g_data;
Folders g_folders;

// Leaves the folders empty, so that every run starts from nothing and the
// disk does not fill up.
void ClearFolders() {
  std::error_code error;
  fs::remove_all(g_data / "Orlenn", error);
  fs::remove_all(g_folders.peer, error);
  fs::create_directories(g_folders.peer, error);
}

LoadShape PacedShape(int threads) {
  LoadShape shape;
  shape.pacing = Pacing::kPaced;
  shape.threads = threads;
  shape.callsPerThread = threads == 1 ? 40000 : 20000;
  return shape;
}

// Calls a function with the subject type a name stands for; 2 for an
// unknown name.
template <typename T>
struct Tag {
  using Type = T;
};
template <typename F>
int WithSubject(const char* name, F f) {
  if (std::strcmp(name, "flat") == 0) return f(Tag<bench::FlatSubject>{});
  if (std::strcmp(name, "class") == 0) return f(Tag<bench::ClassSubject>{});
#if defined(ETABUL_BENCH_WITH_SPDLOG)
  if (std::strcmp(name, "spdlog") == 0) return f(Tag<bench::SpdlogSubject>{});
#endif
  std::fprintf(stderr, "etabul_bench: unknown subject %s\n", name);
  return 2;
}

// The count on disk once it reaches `expected`, or when kLateWait is over.
template <typename Subject>
uint64_t WaitForLateRecords(uint64_t before, uint64_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + kLateWait;
  uint64_t found = Subject::CountOnDisk(g_folders) - before;
  while (found < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    found = Subject::CountOnDisk(g_folders) - before;
  }
  return found;
}

// --- the runs, each in a child process

// Paced latency of one call. Prints "LAT p50 p99 p999 samples" in ns.
template <typename Subject>
int RunLatency(const bench::Clock& clock, Op op, Pacing pacing, int threads) {
  Percentiles result;
  {
    Subject subject;
    if (!subject.Open(g_folders)) return 1;
    // Warm up: first touches of the heap, the files, the writer threads.
    LoadShape warmUp = PacedShape(threads);
    warmUp.callsPerThread = 2000;
    bench::MeasureCalls(warmUp, [&](int thread) { subject.Call(op, thread); });
    LoadShape shape = PacedShape(threads);
    if (pacing == Pacing::kSaturated) {
      shape.pacing = pacing;
      shape.callsPerThread *= 5;
    }
    std::vector<uint32_t> samples =
        bench::MeasureCalls(shape, [&](int thread) { subject.Call(op, thread); });
    subject.Close();
    result = bench::Summarise(samples, clock);
  }
  std::printf("LAT %.1f %.1f %.1f %zu\n", result.p50, result.p99, result.p999, result.samples);
  return 0;
}

// N records from `threads` threads, timed until the session's end returned.
// Prints "E2E seconds records on-disk-at-end on-disk-later peak-bytes exact".
template <typename Subject>
int RunEndToEnd(int threads, uint64_t records) {
  bench::PeakMemory memory;
  double seconds = 0;
  uint64_t peak = 0;
  memory.Start();
  {
    Subject subject;
    if (!subject.Open(g_folders)) return 1;
    seconds = bench::TimeBurst(
        threads, static_cast<size_t>(records),
        [&](int thread, size_t count) {
          for (size_t i = 0; i < count; ++i) subject.LogText(thread);
        },
        [&] { subject.Close(); });
  }
  peak = memory.Stop();
  const uint64_t atEnd = Subject::CountOnDisk(g_folders);
  const uint64_t later = atEnd < records ? WaitForLateRecords<Subject>(0, records) : atEnd;
  std::printf("E2E %.4f %llu %llu %llu %llu %d\n", seconds,
              static_cast<unsigned long long>(records), static_cast<unsigned long long>(atEnd),
              static_cast<unsigned long long>(later), static_cast<unsigned long long>(peak),
              memory.Exact() ? 1 : 0);
  return 0;
}

// Takes the exclusive flock of a file through a descriptor of its own, as
// another process would; -1 when it cannot within 5 s.
int HoldFile(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

// The statistics file held while `threads` threads log flat out for `ms`
// milliseconds; then the file is let go and the session ended. Prints
// "HELD held records on-disk-at-end on-disk-later peak-bytes exact
// end-seconds".
template <typename Subject>
int RunHeldFile(int threads, int ms) {
  // A first session makes the statistics file, so that there is one to hold.
  {
    Subject first;
    if (!first.Open(g_folders)) return 1;
    first.LogText(0);
    first.Close();
  }
  const uint64_t before = WaitForLateRecords<Subject>(0, 1);
  fs::path file;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(g_folders.etabul, error)) {
    if (entry.path().extension() == ".log") file = entry.path();
  }
  const int held = file.empty() ? -1 : HoldFile(file);

  bench::PeakMemory memory;
  std::vector<uint64_t> counts(static_cast<size_t>(threads), 0);
  double endSeconds = 0;
  memory.Start();
  {
    Subject subject;
    if (!subject.Open(g_folders)) return 1;
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          subject.LogText(t);
          ++n;
        }
        counts[static_cast<size_t>(t)] = n;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop = true;
    for (auto& thread : pool) thread.join();
    if (held >= 0) close(held);  // lets the file go
    const auto start = std::chrono::steady_clock::now();
    subject.Close();
    endSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const uint64_t peak = memory.Stop();
  uint64_t records = 0;
  for (uint64_t n : counts) records += n;
  const uint64_t atEnd = Subject::CountOnDisk(g_folders) - before;
  const uint64_t later = atEnd < records ? WaitForLateRecords<Subject>(before, records) : atEnd;
  std::printf("HELD %d %llu %llu %llu %llu %d %.3f\n", held >= 0 ? 1 : 0,
              static_cast<unsigned long long>(records), static_cast<unsigned long long>(atEnd),
              static_cast<unsigned long long>(later), static_cast<unsigned long long>(peak),
              memory.Exact() ? 1 : 0, endSeconds);
  return 0;
}

// --- the parent: runs the children, collects their figures

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs this program with `arguments` in a child process and returns the
// numbers of its output line that starts with `tag`; empty when it failed.
std::vector<double> RunChild(const std::string& arguments, const char* tag) {
  ClearFolders();
  std::vector<double> numbers;
  std::error_code error;
  const fs::path self = fs::canonical("/proc/self/exe", error);
  if (error) return numbers;
  const std::string command = Quoted(self.string()) + " " + arguments;
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return numbers;
  char line[512];
  while (std::fgets(line, sizeof line, child) != nullptr) {
    std::istringstream fields(line);
    std::string first;
    if (!(fields >> first) || first != tag) continue;
    double value;
    while (fields >> value) numbers.push_back(value);
  }
  if (pclose(child) != 0) numbers.clear();
  ClearFolders();
  return numbers;
}

// One figure over the rounds.
struct Series {
  std::vector<double> values;
  bool approximate = false;  // a memory peak was sampled, not read exactly

  bool Empty() const { return values.empty(); }
  double Median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return v.empty()      ? 0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  double Min() const {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  }
  double Max() const {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  }
};

// Per-round ratios of two series (round i against round i).
Series RatioOf(const Series& ours, const Series& theirs) {
  Series ratio;
  for (size_t i = 0; i < ours.values.size() && i < theirs.values.size(); ++i) {
    if (theirs.values[i] > 0) ratio.values.push_back(ours.values[i] / theirs.values[i]);
  }
  return ratio;
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// "median [min-max]", or "-" for no figure.
std::string Cell(const Series& s, const char* format) {
  if (s.Empty()) return "-";
  std::string text = Format(format, s.Median());
  if (s.values.size() > 1) {
    text += " [" + Format(format, s.Min()) + "-" + Format(format, s.Max()) + "]";
  }
  return text + (s.approximate ? "~" : "");
}

const char* kColumns[3] = {"flat", "class", "spdlog"};

struct Row {
  std::string label;
  const char* format = "%.0f";
  Series figures[3];  // flat, class, spdlog
  bool ratios = true;
  const char* ratioFormat = "%.2f";
  // The target on the ratio ours/spdlog: at most (or, for rates, at least)
  // this; 0 for none.
  double target = 0;
  bool atLeast = false;
  std::string note;  // in the target column when there is no ratio target
};

struct Table {
  std::vector<Row> rows;
  std::vector<size_t> separators;  // a rule before these rows
};

void PrintTable(const Table& table) {
  constexpr int kLabel = 42;
  constexpr int kCell = 25;
  const std::string rule(kLabel + 5 * (kCell + 3) + 28, '-');
  std::printf("%-*s | %-*s | %-*s | %-*s | %-*s | %-*s | %s\n", kLabel, "", kCell,
              "ETabul flat (TBL_)", kCell, "ETabul class", kCell, "spdlog async", kCell,
              "flat / spdlog", kCell, "class / spdlog", "target (flat, class)");
  for (size_t i = 0; i < table.rows.size(); ++i) {
    const Row& row = table.rows[i];
    if (i == 0 ||
        std::find(table.separators.begin(), table.separators.end(), i) != table.separators.end()) {
      std::printf("%s\n", rule.c_str());
    }
    Series ratio[2];
    if (row.ratios) {
      ratio[0] = RatioOf(row.figures[0], row.figures[2]);
      ratio[1] = RatioOf(row.figures[1], row.figures[2]);
    }
    std::string target = row.note;
    if (row.target > 0) {
      auto mark = [&](const Series& r) {
        if (r.Empty()) return std::string("-");
        const bool met = row.atLeast ? r.Median() >= row.target : r.Median() <= row.target;
        return std::string(met ? "met" : "MISSED");
      };
      target = std::string(row.atLeast ? ">= " : "<= ") + Format("%.2fx", row.target) + " " +
               mark(ratio[0]) + ", " + mark(ratio[1]);
    }
    std::printf("%-*s | %-*s | %-*s | %-*s | %-*s | %-*s | %s\n", kLabel, row.label.c_str(), kCell,
                Cell(row.figures[0], row.format).c_str(), kCell,
                Cell(row.figures[1], row.format).c_str(), kCell,
                Cell(row.figures[2], row.format).c_str(), kCell,
                Cell(ratio[0], row.ratioFormat).c_str(), kCell,
                Cell(ratio[1], row.ratioFormat).c_str(), target.c_str());
  }
  std::printf("%s\n", rule.c_str());
}

int Orchestrate(int rounds) {
  const unsigned cores = std::thread::hardware_concurrency();
  std::fprintf(stderr, "calibrating the clock...\n");
  const bench::Clock clock = bench::CalibrateClock();
  char clockArguments[64];
  std::snprintf(clockArguments, sizeof clockArguments, "%.9f %llu", clock.nsPerTick,
                static_cast<unsigned long long>(clock.overheadTicks));

#if defined(ETABUL_BENCH_WITH_SPDLOG)
  const int subjects = 3;
#else
  const int subjects = 2;
  std::fprintf(stderr,
               "spdlog was not found when the bench was configured: the comparison is skipped "
               "(apt-get install libspdlog-dev, then configure again)\n");
#endif
  const int threadCounts[2] = {1, 8};

  // Latency: [op][threads][subject], p50 and p99.
  Series p50[2][2][3], p99[2][2][3];
  // End to end: [threads][subject].
  Series rate[2][3], missing[2][3], late[2][3], peakE2e[2][3];
  Series peakSmall, peakLarge, missingSmall, missingLarge;
  Series heldPeak, heldRecords, heldMissing, heldLate, heldEnd;
  bool heldEverywhere = true;
  bool allRan = true;

  auto mib = [](double bytes) { return bytes / (1024.0 * 1024.0); };
  for (int round = 1; round <= rounds; ++round) {
    for (int o = 0; o < 2; ++o) {
      for (int t = 0; t < 2; ++t) {
        std::fprintf(stderr, "round %d/%d: %s, %d thread(s), paced...\n", round, rounds,
                     bench::OpName(bench::kOps[o]), threadCounts[t]);
        for (int s = 0; s < subjects; ++s) {
          std::ostringstream arguments;
          arguments << "--latency " << kColumns[s] << ' ' << (o == 0 ? "text" : "counter") << ' '
                    << threadCounts[t] << " paced " << clockArguments;
          const std::vector<double> n = RunChild(arguments.str(), "LAT");
          if (n.size() < 2) {
            allRan = false;
            continue;
          }
          p50[o][t][s].values.push_back(n[0]);
          p99[o][t][s].values.push_back(n[1]);
        }
      }
    }
    for (int t = 0; t < 2; ++t) {
      std::fprintf(stderr, "round %d/%d: end to end, %d thread(s)...\n", round, rounds,
                   threadCounts[t]);
      for (int s = 0; s < subjects; ++s) {
        std::ostringstream arguments;
        arguments << "--e2e " << kColumns[s] << ' ' << threadCounts[t] << ' ' << kEndToEndRecords;
        const std::vector<double> n = RunChild(arguments.str(), "E2E");
        if (n.size() < 6) {
          allRan = false;
          continue;
        }
        rate[t][s].values.push_back(n[2] / n[0]);
        missing[t][s].values.push_back(n[1] - n[2]);
        late[t][s].values.push_back(n[3] - n[2]);
        peakE2e[t][s].values.push_back(mib(n[4]));
        if (n[5] == 0) peakE2e[t][s].approximate = true;
      }
    }
    std::fprintf(stderr, "round %d/%d: memory against N...\n", round, rounds);
    for (uint64_t records : {kSmallN, kLargeN}) {
      const std::vector<double> n = RunChild("--e2e flat 8 " + std::to_string(records), "E2E");
      if (n.size() < 6) {
        allRan = false;
        continue;
      }
      Series& peak = records == kSmallN ? peakSmall : peakLarge;
      peak.values.push_back(mib(n[4]));
      if (n[5] == 0) peak.approximate = true;
      (records == kSmallN ? missingSmall : missingLarge).values.push_back(n[1] - n[2]);
    }
    std::fprintf(stderr, "round %d/%d: held file...\n", round, rounds);
    {
      const std::vector<double> n = RunChild(
          "--held flat " + std::to_string(kHeldThreads) + " " + std::to_string(kHeldMs), "HELD");
      if (n.size() < 7) {
        allRan = false;
      } else {
        if (n[0] == 0) heldEverywhere = false;
        heldRecords.values.push_back(n[1]);
        heldMissing.values.push_back(n[1] - n[2]);
        heldLate.values.push_back(n[3] - n[2]);
        heldPeak.values.push_back(mib(n[4]));
        if (n[5] == 0) heldPeak.approximate = true;
        heldEnd.values.push_back(n[6]);
      }
    }
  }

  // One table.
  char peerName[128];
#if defined(ETABUL_BENCH_WITH_SPDLOG)
  std::snprintf(peerName, sizeof peerName,
                "spdlog %d.%d.%d (async, 1 worker, queue 8192, block, file sink)", SPDLOG_VER_MAJOR,
                SPDLOG_VER_MINOR, SPDLOG_VER_PATCH);
#else
  std::snprintf(peerName, sizeof peerName, "nothing (spdlog not installed)");
#endif
  std::printf(
      "\nETabul (libETabul.so through ETabul.h: flat TBL_ functions and ETabul classes) vs %s\n"
      "%u cores, unpinned, each run a process of its own; median [min-max] of %d rounds; "
      "ratios per round\nlatency: caller's ns per call, timer %s with %.1f ns overhead "
      "subtracted; paced = bursts of 20 calls, 200 us pause\npeak RSS: the process's peak "
      "resident memory above its baseline before the session's start\n\n",
      peerName, cores, rounds,
#if defined(__x86_64__) || defined(__i386__)
      "rdtsc",
#else
      "steady_clock",
#endif
      clock.OverheadNs());

  Table table;
  for (int o = 0; o < 2; ++o) {
    if (o == 1) table.separators.push_back(table.rows.size());
    for (int t = 0; t < 2; ++t) {
      for (int q = 0; q < 2; ++q) {
        Row row;
        row.label = std::string(bench::OpName(bench::kOps[o])) + ", " +
                    std::to_string(threadCounts[t]) + (t == 0 ? " thread" : " threads") +
                    (q == 0 ? ", p50 ns" : ", p99 ns");
        for (int s = 0; s < 3; ++s) row.figures[s] = q == 0 ? p50[o][t][s] : p99[o][t][s];
        if (o == 0) row.target = q == 0 ? 0.3 : 0.1;
        if (o == 1) row.note = "(spdlog: one line per increment)";
        table.rows.push_back(row);
      }
    }
  }
  table.separators.push_back(table.rows.size());
  const std::string n = std::to_string(kEndToEndRecords / 1000000) + "M";
  for (int t = 0; t < 2; ++t) {
    Row row;
    row.label = "end to end, " + std::to_string(threadCounts[t]) +
                (t == 0 ? " thread" : " threads") + ", M records on disk/s";
    for (int s = 0; s < 3; ++s) {
      row.figures[s] = rate[t][s];
      for (double& v : row.figures[s].values) v /= 1e6;
    }
    row.format = "%.2f";
    row.target = t == 0 ? 5 : 10;
    row.atLeast = true;
    table.rows.push_back(row);
    Row lost;
    lost.label = "  records not on disk at the end (of " + n + ")";
    for (int s = 0; s < 3; ++s) lost.figures[s] = missing[t][s];
    lost.ratios = false;
    table.rows.push_back(lost);
    bool anyLate = false;
    for (int s = 0; s < 3; ++s) anyLate = anyLate || late[t][s].Max() > 0;
    if (anyLate) {
      Row later;
      later.label = "  of which in the file 3 s later";
      for (int s = 0; s < 3; ++s) later.figures[s] = late[t][s];
      later.ratios = false;
      table.rows.push_back(later);
    }
  }
  table.separators.push_back(table.rows.size());
  for (int t = 0; t < 2; ++t) {
    Row row;
    row.label = "peak RSS MiB, end to end, " + std::to_string(threadCounts[t]) +
                (t == 0 ? " thread" : " threads");
    for (int s = 0; s < 3; ++s) row.figures[s] = peakE2e[t][s];
    row.format = "%.1f";
    row.note = "(no target against spdlog)";
    table.rows.push_back(row);
  }
  {
    Row small, large;
    small.label = "peak RSS MiB, 8 threads, N = " + std::to_string(kSmallN / 1000000) + "M";
    large.label = "peak RSS MiB, 8 threads, N = " + std::to_string(kLargeN / 1000000) + "M";
    small.figures[0] = peakSmall;
    large.figures[0] = peakLarge;
    small.format = large.format = "%.1f";
    small.ratios = large.ratios = false;
    const Series growth = RatioOf(peakLarge, peakSmall);
    const bool flat = !peakSmall.Empty() && !peakLarge.Empty() &&
                      peakLarge.Median() <= peakSmall.Median() * 1.25 + 1.0;
    small.note = "records not on disk: " + Cell(missingSmall, "%.0f");
    large.note = std::string("flat in N: ") + (flat ? "met" : "MISSED") + " (" +
                 Cell(growth, "%.2f") + "x of " + std::to_string(kSmallN / 1000000) +
                 "M); not on disk: " + Cell(missingLarge, "%.0f");
    table.rows.push_back(small);
    table.rows.push_back(large);
  }
  table.separators.push_back(table.rows.size());
  {
    Row peak;
    peak.label = "file held 3 s, 8 threads: peak RSS MiB";
    peak.figures[0] = heldPeak;
    peak.format = "%.1f";
    peak.ratios = false;
    const bool within = !heldPeak.Empty() && heldPeak.Max() <= kMemoryBoundMiB;
    peak.note = std::string("<= 8 MiB (every round): ") + (within ? "met" : "MISSED") +
                (heldEverywhere ? "" : " (FILE NOT HELD in a round)");
    table.rows.push_back(peak);
    Row records;
    records.label = "  M records logged while held";
    records.figures[0] = heldRecords;
    for (double& v : records.figures[0].values) v /= 1e6;
    records.format = "%.2f";
    records.ratios = false;
    table.rows.push_back(records);
    Row lost;
    lost.label = "  records not on disk at the end";
    lost.figures[0] = heldMissing;
    lost.ratios = false;
    lost.note = "late (in the file 3 s later): " + Cell(heldLate, "%.0f");
    table.rows.push_back(lost);
    Row end;
    end.label = "  TBL_Exit after the file is let go, s";
    end.figures[0] = heldEnd;
    end.format = "%.2f";
    end.ratios = false;
    table.rows.push_back(end);
  }
  PrintTable(table);
  std::printf(
      "(~ marks a sampled memory peak; end to end counts the records found in the file when the "
      "session's end returned)\n");
  // Records lost with the file free: the library promises none.
  int lossyRuns = 0, runs = 0;
  double worst = 0;
  auto tally = [&](const Series& lost) {
    for (double v : lost.values) {
      ++runs;
      if (v > 0) ++lossyRuns;
      worst = std::max(worst, v);
    }
  };
  for (int t = 0; t < 2; ++t) {
    for (int s = 0; s < subjects; ++s) tally(missing[t][s]);
  }
  tally(missingSmall);
  tally(missingLarge);
  if (lossyRuns > 0) {
    std::printf(
        "WARNING: records missing from the file in %d of %d end-to-end runs with the file "
        "free (at most %.0f in one run)\n",
        lossyRuns, runs, worst);
  }
  if (!allRan) std::printf("WARNING: a run failed; its figures are missing from the table\n");
  return allRan ? 0 : 1;
}

bool ParseOp(const char* text, Op* op) {
  if (std::strcmp(text, "text") == 0) {
    *op = Op::kLogText;
  } else if (std::strcmp(text, "counter") == 0) {
    *op = Op::kIncCounter;
  } else {
    return false;
  }
  return true;
}

void Usage() {
  std::fprintf(stderr,
               "usage: etabul_bench [--rounds N]\n"
               "       etabul_bench --latency flat|class|spdlog text|counter THREADS "
               "paced|saturated [NS_PER_TICK OVERHEAD_TICKS]\n"
               "       etabul_bench --e2e flat|class|spdlog THREADS RECORDS\n"
               "       etabul_bench --held flat|class THREADS MILLISECONDS\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data == nullptr || data[0] != '/') {
    std::fprintf(stderr,
                 "etabul_bench writes its sessions under $XDG_DATA_HOME: set it to an absolute "
                 "path of a scratch folder (the bench_run target does), and $XDG_CONFIG_DIRS to a "
                 "folder holding Orlenn/Common/Settings.conf with MaxLogSize=4294967295\n");
    return 2;
  }
  g_data = data;
  g_folders.etabul = g_data / "Orlenn" / "Log";
  g_folders.peer = g_data / "peer";
  std::error_code error;
  fs::create_directories(g_folders.peer, error);

  // One latency run alone (also for a profiler); the clock is calibrated
  // unless given.
  if ((argc == 6 || argc == 8) && std::strcmp(argv[1], "--latency") == 0) {
    Op op;
    if (!ParseOp(argv[3], &op)) {
      Usage();
      return 2;
    }
    const int threads = std::clamp(std::atoi(argv[4]), 1, bench::kMaxThreads);
    const Pacing pacing = std::strcmp(argv[5], "paced") == 0 ? Pacing::kPaced : Pacing::kSaturated;
    bench::Clock clock;
    if (argc == 8) {
      clock.nsPerTick = std::strtod(argv[6], nullptr);
      clock.overheadTicks = std::strtoull(argv[7], nullptr, 10);
    } else {
      clock = bench::CalibrateClock();
    }
    return WithSubject(argv[2], [&](auto tag) {
      return RunLatency<typename decltype(tag)::Type>(clock, op, pacing, threads);
    });
  }
  if (argc == 5 && std::strcmp(argv[1], "--e2e") == 0) {
    const int threads = std::clamp(std::atoi(argv[3]), 1, bench::kMaxThreads);
    const uint64_t records = std::strtoull(argv[4], nullptr, 10);
    return WithSubject(argv[2], [&](auto tag) {
      return RunEndToEnd<typename decltype(tag)::Type>(threads, records);
    });
  }
  if (argc == 5 && std::strcmp(argv[1], "--held") == 0) {
    const int threads = std::clamp(std::atoi(argv[3]), 1, bench::kMaxThreads);
    const int ms = std::max(1, std::atoi(argv[4]));
    if (std::strcmp(argv[2], "spdlog") == 0) {
      Usage();
      return 2;
    }
    return WithSubject(
        argv[2], [&](auto tag) { return RunHeldFile<typename decltype(tag)::Type>(threads, ms); });
  }
  int rounds = 3;
  if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
    rounds = std::clamp(std::atoi(argv[2]), 1, 99);
  } else if (argc != 1) {
    Usage();
    return 2;
  }
  return Orchestrate(rounds);
}
