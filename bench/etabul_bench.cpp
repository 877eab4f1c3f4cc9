// ETabul against a peer logger (spdlog's asynchronous logger, where it is
// installed), in one run and one table:
//   - the caller-thread cost of one call (median, p99, p99.9) of four calls,
//     from 1 and 8 host threads, paced and saturated;
//   - end to end: N events from 1 and 8 threads, timed until every event is
//     in its file, in events per second, with the peak resident memory above
//     the process's baseline (each run in a child process of its own, so that
//     the baseline is clean);
//   - the ratios ETabul / spdlog, and the targets they are held against.
// The sessions write under $XDG_DATA_HOME, which must be set (the bench_run
// target points it into the build tree), with a folder cap that cannot stop
// the runs ($XDG_CONFIG_DIRS names a settings file with MaxLogSize).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "memory.h"
#include "subjects.h"

namespace fs = std::filesystem;

namespace {

using bench::LoadShape;
using bench::Op;
using bench::Pacing;
using bench::Percentiles;

constexpr uint64_t kEndToEndEvents = 2000000;

struct Settings {
  fs::path data;        // $XDG_DATA_HOME
  fs::path logFolder;   // where the sessions' files land
  fs::path peerFolder;  // where spdlog writes
};

Settings g_settings;

// Leaves the folders empty, so that every run starts from nothing and the
// disk does not fill up.
void ClearFolders() {
  std::error_code error;
  fs::remove_all(g_settings.data / "Orlenn", error);
  fs::remove_all(g_settings.peerFolder, error);
  fs::create_directories(g_settings.peerFolder, error);
}

LoadShape ShapeFor(Pacing pacing, int threads) {
  LoadShape shape;
  shape.pacing = pacing;
  shape.threads = threads;
  if (pacing == Pacing::kPaced) {
    shape.callsPerThread = threads == 1 ? 40000 : 20000;
  } else {
    shape.callsPerThread = threads == 1 ? 300000 : 100000;
  }
  return shape;
}

template <typename Subject>
Percentiles MeasureOne(const bench::Clock& clock, Op op, Pacing pacing, int threads) {
  ClearFolders();
  Percentiles result;
  {
    Subject subject;
    if (!subject.Open(g_settings.peerFolder)) return result;
    // Warm up: first touches of the heap, the files, the writer threads.
    LoadShape warmUp = ShapeFor(Pacing::kPaced, threads);
    warmUp.callsPerThread = 2000;
    bench::MeasureCalls(warmUp, [&](int thread) { subject.Call(op, thread); });
    std::vector<uint32_t> samples = bench::MeasureCalls(
        ShapeFor(pacing, threads), [&](int thread) { subject.Call(op, thread); });
    subject.Close();
    result = bench::Summarise(samples, clock);
  }
  ClearFolders();
  return result;
}

// --- end to end, in a child process

struct EndToEnd {
  double eventsPerSecond = 0;
  double peakMiB = 0;
  bool exactPeak = false;
  bool verified = false;
  bool ran = false;
};

template <typename Subject>
int RunEndToEndChild(int threads, uint64_t events) {
  bench::PeakMemory memory;
  double seconds = 0;
  bool verified = false;
  uint64_t peak = 0;
  {
    Subject subject;
    memory.Start();
    if (!subject.Open(g_settings.peerFolder)) return 1;
    seconds = bench::TimeBurst(
        threads, static_cast<size_t>(events),
        [&](int thread, size_t count) {
          for (size_t i = 0; i < count; ++i) subject.LogText(thread);
        },
        [&] { subject.Close(); });
    peak = memory.Stop();
  }
  verified = Subject::Verify(std::is_same<Subject, bench::EtabulSubject>::value
                                 ? g_settings.data / "Orlenn" / "Log"
                                 : g_settings.peerFolder,
                             events);
  std::printf("E2E %.1f %llu %d %d\n", static_cast<double>(events) / seconds,
              static_cast<unsigned long long>(peak), memory.Exact() ? 1 : 0, verified ? 1 : 0);
  return 0;
}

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

EndToEnd RunEndToEnd(const char* subject, int threads, uint64_t events) {
  ClearFolders();
  EndToEnd result;
  const fs::path output = g_settings.data / "e2e.out";
  std::error_code error;
  const fs::path self = fs::canonical("/proc/self/exe", error);
  if (error) return result;
  std::ostringstream command;
  command << Quoted(self.string()) << " --child " << subject << ' ' << threads << ' ' << events
          << " > " << Quoted(output.string());
  if (std::system(command.str().c_str()) != 0) return result;
  std::ifstream in(output);
  std::string tag;
  unsigned long long peak = 0;
  int exact = 0, verified = 0;
  if (in >> tag >> result.eventsPerSecond >> peak >> exact >> verified && tag == "E2E") {
    result.ran = true;
    result.peakMiB = static_cast<double>(peak) / (1024.0 * 1024.0);
    result.exactPeak = exact != 0;
    result.verified = verified != 0;
  }
  fs::remove(output, error);
  ClearFolders();
  return result;
}

// --- the table

std::string Ns(double ns) {
  char text[32];
  if (ns < 10) {
    std::snprintf(text, sizeof text, "%.1f", ns);
  } else if (ns < 100000) {
    std::snprintf(text, sizeof text, "%.0f", ns);
  } else {
    std::snprintf(text, sizeof text, "%.0fk", ns / 1000);
  }
  return text;
}

std::string Ratio(double ours, double theirs) {
  if (!(theirs > 0)) return "-";
  char text[32];
  const double r = ours / theirs;
  std::snprintf(text, sizeof text, r < 10 ? "%.2f" : "%.1f", r);
  return text;
}

std::string Rate(double perSecond) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f M", perSecond / 1e6);
  return text;
}

std::string MiB(const EndToEnd& run) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%s", run.peakMiB, run.exactPeak ? "" : "~");
  return text;
}

struct Row {
  Op op;
  int threads;
  Pacing pacing;
  Percentiles ours, peer;
};

const char* Mark(bool met) { return met ? "met   " : "MISSED"; }

int Orchestrate() {
  const unsigned cores = std::thread::hardware_concurrency();
  std::fprintf(stderr, "calibrating the clock...\n");
  const bench::Clock clock = bench::CalibrateClock();

#if defined(ETABUL_BENCH_WITH_SPDLOG)
  const bool havePeer = true;
#else
  const bool havePeer = false;
  std::fprintf(stderr,
               "spdlog was not found when the bench was configured: the comparison is skipped "
               "(apt-get install libspdlog-dev, then configure again)\n");
#endif

  std::vector<Row> rows;
  for (Pacing pacing : {Pacing::kPaced, Pacing::kSaturated}) {
    for (int threads : {1, 8}) {
      for (Op op : bench::kOps) {
        Row row{op, threads, pacing, {}, {}};
        std::fprintf(stderr, "%-20s %d thread(s) %s...\n", bench::OpName(op), threads,
                     pacing == Pacing::kPaced ? "paced" : "saturated");
        row.ours = MeasureOne<bench::EtabulSubject>(clock, op, pacing, threads);
#if defined(ETABUL_BENCH_WITH_SPDLOG)
        row.peer = MeasureOne<bench::SpdlogSubject>(clock, op, pacing, threads);
#endif
        rows.push_back(row);
      }
    }
  }

  EndToEnd ours[2], peer[2];
  const int e2eThreads[2] = {1, 8};
  for (int i = 0; i < 2; ++i) {
    std::fprintf(stderr, "end to end, %d thread(s)...\n", e2eThreads[i]);
    ours[i] = RunEndToEnd("etabul", e2eThreads[i], kEndToEndEvents);
    if (havePeer) peer[i] = RunEndToEnd("spdlog", e2eThreads[i], kEndToEndEvents);
  }
  std::fprintf(stderr, "memory growth with N...\n");
  const EndToEnd quarter = RunEndToEnd("etabul", 8, kEndToEndEvents / 4);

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
      "\nETabul vs %s on %u cores; caller-thread cost in ns per call, timer %s with "
      "%.1f ns overhead subtracted;\npaced = bursts of 20 calls with a 200 us pause, "
      "saturated = back to back\n\n",
      peerName, cores,
#if defined(__x86_64__) || defined(__i386__)
      "rdtsc",
#else
      "steady_clock",
#endif
      clock.OverheadNs());
  std::printf("%-20s %3s %-9s | %7s %7s %7s | %7s %7s %7s | %6s %6s %6s\n", "call", "thr", "load",
              "p50", "p99", "p99.9", "p50", "p99", "p99.9", "p50", "p99", "p99.9");
  std::printf("%-20s %3s %-9s | %23s | %23s | %20s\n", "", "", "", "ETabul", "spdlog",
              "ETabul / spdlog");
  std::printf("%s\n", std::string(104, '-').c_str());
  for (const Row& row : rows) {
    std::printf(
        "%-20s %3d %-9s | %7s %7s %7s | %7s %7s %7s | %6s %6s %6s\n", bench::OpName(row.op),
        row.threads, row.pacing == Pacing::kPaced ? "paced" : "saturated", Ns(row.ours.p50).c_str(),
        Ns(row.ours.p99).c_str(), Ns(row.ours.p999).c_str(),
        havePeer ? Ns(row.peer.p50).c_str() : "-", havePeer ? Ns(row.peer.p99).c_str() : "-",
        havePeer ? Ns(row.peer.p999).c_str() : "-", Ratio(row.ours.p50, row.peer.p50).c_str(),
        Ratio(row.ours.p99, row.peer.p99).c_str(), Ratio(row.ours.p999, row.peer.p999).c_str());
  }
  std::printf("%s\n", std::string(104, '-').c_str());
  std::printf("%-34s | %11s %11s | %11s %11s | %6s %6s\n",
              "end to end, N = 2,000,000 Log(id, text)", "events/s", "peak MiB", "events/s",
              "peak MiB", "ev/s", "MiB");
  for (int i = 0; i < 2; ++i) {
    char label[64];
    std::snprintf(label, sizeof label, "%d host thread%s%s", e2eThreads[i],
                  e2eThreads[i] > 1 ? "s" : "", ours[i].verified ? "" : " (RECORDS MISSING)");
    std::printf("%-34s | %11s %11s | %11s %11s | %6s %6s\n", label,
                ours[i].ran ? Rate(ours[i].eventsPerSecond).c_str() : "failed",
                MiB(ours[i]).c_str(),
                havePeer && peer[i].ran ? Rate(peer[i].eventsPerSecond).c_str() : "-",
                havePeer ? MiB(peer[i]).c_str() : "-",
                Ratio(ours[i].eventsPerSecond, peer[i].eventsPerSecond).c_str(),
                Ratio(ours[i].peakMiB, peer[i].peakMiB).c_str());
  }
  std::printf("%-34s | %11s %11s |\n", "8 host threads, N = 500,000",
              quarter.ran ? Rate(quarter.eventsPerSecond).c_str() : "failed", MiB(quarter).c_str());
  std::printf("%s\n", std::string(104, '-').c_str());

  if (havePeer) {
    auto find = [&](Op op, int threads, Pacing pacing) -> const Row& {
      for (const Row& row : rows) {
        if (row.op == op && row.threads == threads && row.pacing == pacing) return row;
      }
      return rows.front();
    };
    const Row& paced1 = find(Op::kLogText, 1, Pacing::kPaced);
    const Row& paced8 = find(Op::kLogText, 8, Pacing::kPaced);
    const double r50 = paced1.ours.p50 / paced1.peer.p50;
    const double r99 = paced1.ours.p99 / paced1.peer.p99;
    const double r99x8 = paced8.ours.p99 / paced8.peer.p99;
    const double e1 = ours[0].eventsPerSecond / peer[0].eventsPerSecond;
    const double e8 = ours[1].eventsPerSecond / peer[1].eventsPerSecond;
    const double peakMiB = std::max(ours[0].peakMiB, ours[1].peakMiB);
    const bool flat = ours[1].peakMiB <= quarter.peakMiB * 1.5 + 1.0;
    std::printf("targets: %s paced 1 thread Log(id, text) p50 <= 0.3x spdlog   (%.2fx)\n",
                Mark(r50 <= 0.3), r50);
    std::printf("         %s paced 1 thread Log(id, text) p99 <= 0.1x spdlog   (%.2fx)\n",
                Mark(r99 <= 0.1), r99);
    std::printf("         %s paced 8 threads Log(id, text) p99 <= 0.1x spdlog  (%.2fx)\n",
                Mark(r99x8 <= 0.1), r99x8);
    std::printf("         %s end to end 1 thread >= 5x spdlog's events/s    (%.2fx)\n",
                Mark(e1 >= 5), e1);
    std::printf("         %s end to end 8 threads >= 10x spdlog's events/s  (%.2fx)\n",
                Mark(e8 >= 10), e8);
    std::printf("         %s peak memory above baseline <= 16 MiB          (%.1f MiB)\n",
                Mark(peakMiB <= 16), peakMiB);
    std::printf(
        "         %s peak memory not growing with N                (%.1f MiB at N/4, "
        "%.1f MiB at N)\n",
        Mark(flat), quarter.peakMiB, ours[1].peakMiB);
  }
  std::printf(
      "(spdlog has no counters: its IncCounter(id) row logs one line per increment; "
      "~ marks a sampled peak)\n");
  bool allVerified = ours[0].verified && ours[1].verified && quarter.verified;
  if (havePeer) allVerified = allVerified && peer[0].verified && peer[1].verified;
  if (!allVerified)
    std::printf("WARNING: an end-to-end run did not find every event in its file\n");
  return allVerified ? 0 : 1;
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
  g_settings.data = data;
  g_settings.logFolder = g_settings.data / "Orlenn" / "Log";
  g_settings.peerFolder = g_settings.data / "peer";

  // One latency scenario alone, for a profiler:
  //   --scenario etabul|spdlog text|dictionary|counter|id THREADS paced|saturated
  if (argc == 6 && std::strcmp(argv[1], "--scenario") == 0) {
    Op op = Op::kLogText;
    if (std::strcmp(argv[3], "dictionary") == 0) op = Op::kLogDictionary;
    if (std::strcmp(argv[3], "counter") == 0) op = Op::kIncCounter;
    if (std::strcmp(argv[3], "id") == 0) op = Op::kLogId;
    const int threads = std::atoi(argv[4]);
    const Pacing pacing = std::strcmp(argv[5], "paced") == 0 ? Pacing::kPaced : Pacing::kSaturated;
    const bench::Clock clock = bench::CalibrateClock();
    Percentiles result;
    if (std::strcmp(argv[2], "etabul") == 0) {
      result = MeasureOne<bench::EtabulSubject>(clock, op, pacing, threads);
#if defined(ETABUL_BENCH_WITH_SPDLOG)
    } else if (std::strcmp(argv[2], "spdlog") == 0) {
      result = MeasureOne<bench::SpdlogSubject>(clock, op, pacing, threads);
#endif
    } else {
      return 2;
    }
    std::printf("%s %s, %d thread(s), %s: p50 %s  p99 %s  p99.9 %s ns (%zu samples)\n", argv[2],
                bench::OpName(op), threads, argv[5], Ns(result.p50).c_str(), Ns(result.p99).c_str(),
                Ns(result.p999).c_str(), result.samples);
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    const int threads = std::atoi(argv[3]);
    const uint64_t events = std::strtoull(argv[4], nullptr, 10);
    if (std::strcmp(argv[2], "etabul") == 0) {
      return RunEndToEndChild<bench::EtabulSubject>(threads, events);
    }
#if defined(ETABUL_BENCH_WITH_SPDLOG)
    if (std::strcmp(argv[2], "spdlog") == 0) {
      return RunEndToEndChild<bench::SpdlogSubject>(threads, events);
    }
#endif
    return 2;
  }
  return Orchestrate();
}
