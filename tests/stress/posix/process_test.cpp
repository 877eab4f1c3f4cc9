// Real host processes on real files: hosts killed with SIGKILL at random
// moments, and four hosts writing one file at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "stress_support.h"
#include "support/test_env.h"

extern char** environ;

namespace etabul::stress {
namespace {

using testing::JoinPath;
using testing::TempDir;

// A host process (stress_host) whose application-data folder is appData.
// Its stdin and stdout are pipes to the test.
class HostProcess {
 public:
  HostProcess(const std::string& appData, const std::vector<std::string>& arguments) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0 &&
          std::strncmp(*e, "XDG_CONFIG_DIRS=", 16) != 0) {
        environment.push_back(*e);
      }
    }
    environment.push_back("XDG_DATA_HOME=" + appData);
    // No machine-wide setting: the default cap.
    environment.push_back("XDG_CONFIG_DIRS=" + JoinPath(appData, "config"));
    std::vector<std::string> argv = {ETABUL_STRESS_HOST};
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    int fds[2], out[2];
    if (pipe(fds) != 0) return;
    if (pipe(out) != 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    m_pid = fork();
    if (m_pid == 0) {
      dup2(fds[0], 0);
      dup2(out[1], 1);
      close(fds[0]);
      close(fds[1]);
      close(out[0]);
      close(out[1]);
      std::vector<char*> args, envs;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      for (std::string& e : environment) envs.push_back(e.data());
      envs.push_back(nullptr);
      execve(args[0], args.data(), envs.data());
      _exit(127);
    }
    close(fds[0]);
    close(out[1]);
    m_stdin = fds[1];
    m_stdout = out[0];
  }
  ~HostProcess() {
    if (m_stdin >= 0) close(m_stdin);
    if (m_stdout >= 0) close(m_stdout);
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      Wait();
    }
  }
  bool started() const { return m_pid > 0; }
  void Go() {
    const char go = 'g';
    EXPECT_EQ(write(m_stdin, &go, 1), 1);
  }
  // Waits for the byte the host writes once its session has started; false
  // when the host ended first.
  bool WaitReady() {
    char ready = 0;
    ssize_t r;
    while ((r = read(m_stdout, &ready, 1)) < 0 && errno == EINTR) {
    }
    return r == 1;
  }
  void Kill() { kill(m_pid, SIGKILL); }
  // The wait status.
  int Wait() {
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
    return status;
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  bool m_reaped = false;
};

void SleepMicroseconds(uint32_t us) {
  timespec wait{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

std::string LogFolderOf(const std::string& appData) {
  return JoinPath(JoinPath(appData, "Orlenn"), "Log");
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// What the busy hosts of one folder reported handing over, and what their
// files held after the last kill.
struct Handed {
  uint32_t starts = 0;
  std::set<std::string> logTexts;
  std::map<std::string, std::pair<int32_t, uint32_t>> increments;  // text -> id, value
  std::map<int32_t, uint64_t> counterTotals;
  std::set<std::string> assertTexts;
  std::set<std::string> snapshotNames;
  std::set<std::string> present;  // texts in the files after the last trial

  // A cut line (the kill came in the middle of the report's write) is not
  // a hand-over: the call came after the whole line.
  void Add(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      if (line == "S") {
        ++starts;
      } else if (line.rfind("L ", 0) == 0) {
        logTexts.insert(line.substr(2));
      } else if (line.rfind("A ", 0) == 0) {
        assertTexts.insert(line.substr(2));
      } else if (line.rfind("V ", 0) == 0) {
        snapshotNames.insert(line.substr(2));
      } else if (line.rfind("C ", 0) == 0) {
        int id = 0;
        unsigned value = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "C %d %u %n", &id, &value, &used) == 2 && used > 0) {
          increments[line.substr(static_cast<size_t>(used))] = {id, value};
          counterTotals[id] += value;
        }
      }
    }
  }
};

struct KillFigures {
  uint32_t trials = 0;
  uint32_t whileStarting = 0;
  uint32_t killedBeforeAnyFile = 0;
  uint32_t filesChecked = 0;
  uint32_t emptyFiles = 0;
  uint32_t tornTails = 0;  // files with stray bytes of an interrupted write
  uint64_t records = 0;
};

// Checks the folder's files against what its hosts handed over. Empty files
// are the one trace a kill may leave outside the format: the library creates
// a file and then writes its header, and treats an empty file as new.
void CheckFolder(const std::string& logFolder, Handed* handed, KillFigures* figures) {
  std::set<std::string> present;
  std::map<int32_t, uint64_t> counterTotals;
  uint32_t starts = 0;
  auto once = [&present](const std::string& text) {
    EXPECT_TRUE(present.insert(text).second) << "record held twice: " << text.substr(0, 80);
  };
  for (const dump::LoadedLogFile& file : ReadLogFolder(logFolder)) {
    ++figures->filesChecked;
    if (file.fileSize == 0) {
      ++figures->emptyFiles;
      continue;
    }
    ASSERT_FALSE(Unstarted(file)) << Describe(file);
    ASSERT_TRUE(file.Verified()) << Describe(file);
    if (file.strayBytes > 0) ++figures->tornTails;
    figures->records += file.RecordCount();
    for (const dump::ErrorRecord& r : file.errors) {
      const std::string text(r.text1);
      EXPECT_EQ(handed->assertTexts.count(text), 1u) << "never handed over: " << text;
      EXPECT_EQ(r.kind, 1);
      EXPECT_EQ(r.text2, "detail");
      EXPECT_EQ(r.text3, "where");
      once(text);
    }
    for (const dump::LogRecord& r : file.logs) {
      const std::string text(r.text);
      if (r.id == -1 && text.empty()) {
        ++starts;
      } else if (r.id == -22) {
        EXPECT_EQ(handed->snapshotNames.count(text), 1u) << "never handed over: " << text;
        once(text);
      } else if (r.id >= 1000 && r.id < 1040) {
        auto it = handed->increments.find(text);
        ASSERT_NE(it, handed->increments.end()) << "counter never handed over: " << text;
        EXPECT_EQ(it->second.first, r.id) << text;
        EXPECT_GE(r.value, it->second.second) << text;  // it holds at least its last increment
        counterTotals[r.id] += r.value;
        once(text);
      } else {
        EXPECT_TRUE((r.id >= 0 && r.id < 50) || r.id == 60) << "id " << r.id;
        EXPECT_EQ(handed->logTexts.count(text), 1u) << "never handed over: " << text;
        once(text);
      }
    }
  }
  EXPECT_LE(starts, handed->starts);
  for (const auto& [id, total] : counterTotals) {
    EXPECT_LE(total, handed->counterTotals[id]) << "counter " << id;
  }
  // What a file held once stays in it: the next host appends behind it.
  for (const std::string& text : handed->present) {
    EXPECT_EQ(present.count(text), 1u) << "lost after a restart: " << text.substr(0, 80);
  }
  handed->present.swap(present);
}

// A host logging from 4 threads (events, dictionaries, counters, flushes,
// failed assertions, snapshots) is killed at a random moment, mostly while it logs, now
// and then while it starts; the next host appends to the same files. After every kill every file
// verifies and holds each record at most once, only records that were handed over, and everything
// it held before. ETABUL_STRESS_KILL_TRIALS sets the number of kills.
TEST(KillTest, FilesStayValidWhenTheHostIsKilledAtAnyMoment) {
  const uint32_t trials = CountFromEnvironment("ETABUL_STRESS_KILL_TRIALS", 8);
  const uint32_t seed = CountFromEnvironment("ETABUL_STRESS_SEED", std::random_device()());
  const uint32_t kTrialsPerFolder = 10;
  const uint32_t kMaxDelayUs = 80000;
  std::mt19937 random(seed);
  KillFigures figures;
  SCOPED_TRACE("seed " + std::to_string(seed) + " (ETABUL_STRESS_SEED)");

  while (figures.trials < trials) {
    TempDir dir;
    Handed handed;
    for (uint32_t k = 0; k < kTrialsPerFolder && figures.trials < trials; ++k) {
      const uint32_t trial = figures.trials++;
      SCOPED_TRACE("trial " + std::to_string(trial));
      const std::string report = dir.Join("report-" + std::to_string(k));
      const bool whileStarting = random() % 10 == 0;
      const uint32_t delay = std::uniform_int_distribution<uint32_t>(
          0, whileStarting ? kMaxDelayUs / 10 : kMaxDelayUs)(random);
      HostProcess host(dir.path(), {"busy", report, "t" + std::to_string(trial)});
      ASSERT_TRUE(host.started());
      if (whileStarting) {
        ++figures.whileStarting;
      } else {
        ASSERT_TRUE(host.WaitReady());
      }
      SleepMicroseconds(delay);
      host.Kill();
      const int status = host.Wait();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the host ended by itself, status " << status;
      if (!testing::PathExists(LogFolderOf(dir.path()))) ++figures.killedBeforeAnyFile;
      handed.Add(ReadLines(report));
      CheckFolder(LogFolderOf(dir.path()), &handed, &figures);
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf(
      "[ figures  ] kill: %u trials (%u while starting, %u before the log folder existed), "
      "%u file checks (%u empty, %u with stray bytes of a cut write), %llu records verified\n",
      figures.trials, figures.whileStarting, figures.killedBeforeAnyFile, figures.filesChecked,
      figures.emptyFiles, figures.tornTails, static_cast<unsigned long long>(figures.records));
}

// Four hosts with the same identity log 50,000 events each at the same time
// (ETABUL_STRESS_EVENTS sets the number): one file, which verifies and holds
// every record exactly once.
TEST(ManyProcessesTest, FourHostsShareOneFileWithEveryRecordOnce) {
  const uint32_t events = CountFromEnvironment("ETABUL_STRESS_EVENTS", 50000);
  const int kHosts = 4;
  TempDir dir;
  std::vector<std::unique_ptr<HostProcess>> hosts;
  for (int i = 0; i < kHosts; ++i) {
    hosts.push_back(std::make_unique<HostProcess>(
        dir.path(), std::vector<std::string>{"burst", dir.Join("report-" + std::to_string(i)),
                                             "P" + std::to_string(i), std::to_string(events)}));
    ASSERT_TRUE(hosts.back()->started());
  }
  for (auto& host : hosts) host->Go();
  for (auto& host : hosts) {
    const int status = host->Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  const std::vector<dump::LoadedLogFile> files = ReadLogFolder(LogFolderOf(dir.path()));
  ASSERT_EQ(files.size(), 1u);
  const dump::LoadedLogFile& file = files[0];
  ASSERT_TRUE(file.Verified()) << Describe(file);
  std::map<std::string, int> seen;
  int starts = 0, ends = 0;
  for (const dump::LogRecord& r : file.logs) {
    if (r.id == -1) {
      ++starts;
    } else if (r.id == -16) {
      ++ends;
    } else {
      const std::string text(r.text);
      ++seen[text];
      const size_t dash = text.find('-');
      ASSERT_NE(dash, std::string::npos) << text;
      EXPECT_EQ(r.id, std::stoi(text.substr(dash + 1)) % 100) << text;
    }
  }
  EXPECT_EQ(starts, kHosts);
  EXPECT_EQ(ends, kHosts);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kHosts) * events);
  for (int i = 0; i < kHosts; ++i) {
    for (uint32_t n = 0; n < events; ++n) {
      const std::string text = "P" + std::to_string(i) + "-" + std::to_string(n);
      auto it = seen.find(text);
      ASSERT_TRUE(it != seen.end() && it->second == 1)
          << text << " held " << (it == seen.end() ? 0 : it->second) << " times";
    }
  }
  std::printf(
      "[ figures  ] processes: %d hosts x %u events, %zu records in one file of %llu bytes\n",
      kHosts, events, file.logs.size(), static_cast<unsigned long long>(file.fileSize));
}

}  // namespace
}  // namespace etabul::stress
