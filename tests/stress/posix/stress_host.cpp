// A host program for the process tests. Its application-data folder comes
// from XDG_DATA_HOME, as for any host on Linux; it reports on a file what it
// is about to hand to the library, one line per record, written before the
// call, so a record in a log file always has its line in the report.
//
//   stress_host busy REPORT TAG     writes a byte on stdout once started,
//                                   then 4 threads log, count, assert,
//                                   flush and take snapshots until the
//                                   process is killed
//   stress_host burst REPORT TAG N  waits for a byte on stdin, logs N events,
//                                   stops the session and exits
//
// Report lines: "L <text>" log record, "C <id> <value> <text>" counter
// increment, "A <text1>" failed assertion, "V <name>" snapshot value, "S"
// session start.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ETabul.h"
#include "stress_context.h"

namespace {

int g_report = -1;

void Report(const std::string& line) {
  std::string text = line + '\n';
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t w = write(g_report, p, left);
    if (w < 0) std::abort();  // a report we cannot trust
    p += w;
    left -= static_cast<size_t>(w);
  }
}

// A small deterministic generator per thread.
struct Random {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
};

// Unique texts of varied lengths, so records cross the one- and two-byte
// LEB128 lengths.
std::string Text(const std::string& tag, int thread, uint64_t seq, Random* random) {
  std::string text = tag + "-" + std::to_string(thread) + "-" + std::to_string(seq);
  const uint32_t pad = random->Next() % 8 == 0 ? random->Next() % 400 : random->Next() % 24;
  text.append(pad, static_cast<char>('a' + seq % 26));
  return text;
}

void Busy(ETabul* session, const std::string& tag, int thread) {
  Random random{static_cast<uint64_t>(thread) * 7919u + 17u};
  // Each thread counts under ids of its own, so a counter record merges
  // the increments of one thread only.
  const int32_t counterBase = 1000 + thread * 10;
  std::vector<unsigned char> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + thread);
  for (uint64_t seq = 0;; ++seq) {
    const std::string text = Text(tag, thread, seq, &random);
    const uint32_t pick = random.Next() % 100;
    if (pick < 55) {
      Report("L " + text);
      session->Log(static_cast<int32_t>(random.Next() % 50), text.c_str());
    } else if (pick < 70) {
      ETabulDictionnary values;
      values.SetValue("event", text.c_str());
      values.SetValue("thread", std::to_string(thread).c_str());
      Report(std::string("L ") + values.Compute());
      session->Log(60, values);
    } else if (pick < 92) {
      const int32_t id = counterBase + static_cast<int32_t>(random.Next() % 4);
      const uint32_t value = 1 + random.Next() % 5;
      Report("C " + std::to_string(id) + " " + std::to_string(value) + " " + text);
      session->IncCounter(id, value, text.c_str());
    } else if (pick < 96) {
      session->Flush();
    } else if (pick < 98) {
      // A snapshot value, written in the background when it is released.
      ETabulSnapshot* snapshot = session->AllocSnapshot(true);
      if (snapshot != nullptr) {
        Report("V " + text);
        snapshot->SetValue(text.c_str(), seq);
        snapshot->Release();
      }
    } else {
      Report("A " + text);
      const uint64_t size = random.Next() % data.size();
      session->Assert(false, 70 + thread, text.c_str(), "detail", "where", size, data.data());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: stress_host busy|burst REPORT TAG [N]\n");
    return 2;
  }
  const std::string mode = argv[1];
  g_report = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_report < 0) return 2;
  const std::string tag = argv[3];
  const ETabulContext context = etabul::stress::StressContext();

  if (mode == "busy") {
    ETabul session;
    Report("S");
    session.Start(context);
    const char ready = 'r';
    if (write(1, &ready, 1) != 1) return 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(Busy, &session, tag, t);
    for (std::thread& thread : threads) thread.join();  // never: the test kills us
    return 0;
  }
  if (mode == "burst" && argc >= 5) {
    const long count = std::strtol(argv[4], nullptr, 10);
    char go = 0;
    if (read(0, &go, 1) != 1) return 3;
    ETabul session;
    Report("S");
    session.Start(context);
    for (long i = 0; i < count; ++i) {
      const std::string text = tag + "-" + std::to_string(i);
      session.Log(static_cast<int32_t>(i % 100), text.c_str());
    }
    const bool stopped = session.Stop();
    return stopped ? 0 : 4;
  }
  return 2;
}
