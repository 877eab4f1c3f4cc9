// The I/O fault loop: one scripted session run again and again with its
// N-th file operation failing (once, or from then on), for N = 1, 2, ...
// until a run meets no fault. Background writes are made synchronous (their
// writer thread runs inline), so every run takes the same course up to its
// fault and the test knows the fate of every batch: a flush tells it by what
// stays queued, a background write by whether a fault came during it (a
// failed one goes back to its slot's queue).
// After every run each file verifies and holds exactly the records whose
// write succeeded, each once. A second test lets faults strike at random
// while threads log, with real background writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ETabul.h"
#include "files/log_slot.h"
#include "files/write_queue.h"
#include "stress_context.h"
#include "stress_support.h"
#include "support/test_env.h"

namespace etabul::stress {
namespace {

using testing::FakeEnv;
using testing::MakeDate;
using testing::ScopedFakeEnv;

class TestSession : public ETabul {
 public:
  CTabulFile* Slot(int i) const { return i == 0 ? Stats() : i == 1 ? Errors() : Snapshot(); }
};

enum Slot { kStats = 0, kErrors = 1, kWeekly = 2 };
const uint32_t kThresholds[3] = {50, 50, 0xFFFFFFFFu};

// Runs the script against a session and keeps, beside it, what each slot
// holds and what each file must hold.
class Driver {
 public:
  explicit Driver(FakeEnv& env) : m_env(env) {}

  // Records the files must hold, per slot kind; and groups of records of
  // which the files hold either all or none (a Stop that failed somewhere).
  std::vector<LogKey> written[3];
  std::vector<std::vector<LogKey>> eitherOr[3];

  // Start; on a started session it stops the session first.
  void Start(const ETabulDate& date) {
    m_env.SetLocalTime(date);
    if (m_started) {
      EndSession([this] { m_session.Start(StressContext()); });
    } else {
      m_session.Start(StressContext());
    }
    m_started = true;
    m_date = date.AsOffset();
    Push(kStats, LogKey{-1, 0, m_date, ""});
    Check();
  }

  void Stop() {
    EndSession([this] { m_session.Stop(); });
    m_started = false;
  }

  void Log(int32_t id, const std::string& text) {
    Queue(kStats, LogKey{id, 0, m_date, text}, [&] { m_session.Log(id, text.c_str()); });
  }

  void LogValues(int32_t id, const std::string& a, const std::string& b) {
    ETabulDictionnary values;
    values.SetValue("a", a.c_str());
    values.SetValue("b", b.c_str());
    Queue(kStats, LogKey{id, 0, m_date, values.Compute()}, [&] { m_session.Log(id, values); });
  }

  void Count(int32_t id, uint32_t value, const char* text) {
    std::vector<LogKey>& pending = m_pending[kStats];
    // Records sealed for a write that failed wait in the write queue: no
    // increment merges into them.
    auto match = std::find_if(pending.begin() + m_encoded[kStats], pending.end(),
                              [id](const LogKey& k) { return k.id == id; });
    if (match != pending.end()) {
      // Merged into the pending record: no new record, no write.
      match->value += value;
      match->text = text != nullptr ? text : "";
      m_session.IncCounter(id, value, text);
      Check();
      return;
    }
    Queue(kStats, LogKey{id, value, m_date, text != nullptr ? text : ""},
          [&] { m_session.IncCounter(id, value, text); });
  }

  // A failed assertion, which writes every slot.
  void Assert(int32_t id, const std::string& text) {
    static const unsigned char data[300] = {1, 2, 3};
    Push(kErrors, LogKey{id & 0xFFFF, 0, m_date, text});
    Flushing({kStats, kErrors, kWeekly}, [&] {
      m_session.Assert(false, id, text.c_str(), "second", "third", sizeof data, data);
      return true;
    });
  }

  void Flush() {
    Flushing({kStats, kErrors, kWeekly}, [&] { return m_session.Flush(); });
  }

  void ResetDatabase(const char* name) {
    unsigned char id[16] = {9, 8, 7};
    Flushing({kStats, kErrors, kWeekly}, [&] {
      m_session.ResetDB(name, id);
      return true;
    });
  }

  // A snapshot with values; flushed, then released with more pending, which
  // a background write takes.
  void Snapshot(const std::string& prefix) {
    ETabulSnapshot* snapshot = m_session.AllocSnapshot(true);
    ASSERT_NE(snapshot, nullptr);
    for (uint32_t i = 0; i < 3; ++i) {
      const std::string name = prefix + "-" + std::to_string(i);
      Push(kWeekly, LogKey{-22, 100 + i, m_date, name});
      snapshot->SetValue(name.c_str(), 100 + i);
    }
    Flushing({kWeekly}, [&] {
      snapshot->Flush();
      return true;
    });
    const std::string last = prefix + "-last";
    Push(kWeekly, LogKey{-22, 7, m_date, last});
    snapshot->SetValue(last.c_str(), 7);
    Background(kWeekly, [&] { snapshot->Release(); });
  }

 private:
  void Push(int slot, const LogKey& key) { m_pending[slot].push_back(key); }

  // The pending counts of the session's slots are those of the model.
  void Check() {
    if (!m_started) return;
    for (int s = 0; s < 3; ++s) {
      ASSERT_EQ(m_session.Slot(s)->UnwrittenCount(), m_pending[s].size()) << "slot " << s;
    }
  }

  // A record queued by call: at the threshold the slot's records since the
  // last sealing go to a background write.
  void Queue(int slot, const LogKey& key, const std::function<void()>& call) {
    Push(slot, key);
    if (m_pending[slot].size() - m_encoded[slot] >= kThresholds[slot]) {
      Background(slot, call);
    } else {
      call();
      Check();
    }
  }

  // The slot's whole buffer is sealed for a background write inside call; it
  // succeeded unless a fault came during it, and then the records wait in
  // the write queue, ahead of the slot's later ones.
  void Background(int slot, const std::function<void()>& call) {
    const uint32_t faults = m_env.faults();
    call();
    if (m_env.faults() == faults) {
      written[slot].insert(written[slot].end(), m_pending[slot].begin(), m_pending[slot].end());
      m_pending[slot].clear();
      m_encoded[slot] = 0;
    } else {
      m_encoded[slot] = m_pending[slot].size();
    }
    Check();
  }

  // A synchronous write of the given slots inside call: a slot with nothing
  // unwritten afterwards wrote everything, one that failed still has it all
  // (in the write queue).
  void Flushing(std::initializer_list<int> slots, const std::function<bool()>& call) {
    const bool result = call();
    bool all = true;
    for (int s : slots) {
      const uint32_t left = m_session.Slot(s)->UnwrittenCount();
      if (left == 0) {
        written[s].insert(written[s].end(), m_pending[s].begin(), m_pending[s].end());
        m_pending[s].clear();
        m_encoded[s] = 0;
      } else {
        all = false;
        EXPECT_EQ(left, m_pending[s].size()) << "slot " << s << " kept part of a failed batch";
        m_encoded[s] = m_pending[s].size();  // sealed, waiting in the write queue
      }
    }
    EXPECT_TRUE(result || !all) << "a write reported as failed wrote everything";
    Check();
  }

  // Stop (alone or inside a Start): the end record, a flush whose failing
  // slot nobody names, then the slots are gone.
  void EndSession(const std::function<void()>& call) {
    Push(kStats, LogKey{-16, 0, m_date, ""});
    call();
    for (int s = 0; s < 3; ++s) {
      if (!m_pending[s].empty()) eitherOr[s].push_back(m_pending[s]);
      m_pending[s].clear();
      m_encoded[s] = 0;
    }
  }

  FakeEnv& m_env;
  TestSession m_session;
  bool m_started = false;
  uint32_t m_date = 0;
  std::vector<LogKey> m_pending[3];
  // How many of the first pending records are sealed (waiting in the write
  // queue after a failed write).
  size_t m_encoded[3] = {0, 0, 0};
};

std::string Text(const char* prefix, int i) {
  std::string text = std::string(prefix) + std::to_string(i);
  if (i % 7 == 3) text.append(150, 'x');  // a two-byte LEB128 length
  return text;
}

// Two sessions: events, a dictionary, counters, assertions, flushes, a
// snapshot, a change of database (another file), a background write at the
// threshold, and Stop.
void Script(Driver* d) {
  d->Start(MakeDate(2021, 5, 10, 9, 0, 0));
  for (int i = 0; i < 8; ++i) d->Log(i, Text("a", i));
  d->LogValues(8, "one", "two");
  for (int i = 0; i < 4; ++i) d->Count(100, 2, i % 2 ? nullptr : "count");
  d->Assert(70, "assert-1");
  for (int i = 0; i < 5; ++i) d->Log(10 + i, Text("b", i));
  d->Flush();
  d->Snapshot("snap-1");
  for (int i = 0; i < 55; ++i) d->Log(20 + i % 10, Text("c", i));  // passes the threshold
  d->Count(100, 1, "count-again");
  d->Assert(0x12345, "assert-2");
  d->ResetDatabase("Other");
  for (int i = 0; i < 4; ++i) d->Log(40 + i, Text("d", i));
  d->Start(MakeDate(2021, 5, 11, 10, 0, 0));  // Stop and a new session
  for (int i = 0; i < 6; ++i) d->Log(50 + i, Text("e", i));
  d->Count(101, 5, "count-2");
  d->Assert(71, "assert-3");
  d->Log(60, Text("f", 0));
  d->Stop();
}

// What the files hold, per slot kind: statistics and errors in the log
// folder, snapshots in its weekly subfolder.
void Collect(const std::string& logFolder, std::vector<LogKey> held[3], uint32_t* unstarted) {
  for (const dump::LoadedLogFile& file : ReadLogFolder(logFolder)) {
    if (Unstarted(file)) {
      ++*unstarted;
      continue;
    }
    EXPECT_TRUE(file.Verified()) << Describe(file);
    const bool weekly = file.path.find("Weekly") != std::string::npos;
    for (const dump::LogRecord& r : file.logs) {
      held[weekly ? kWeekly : kStats].push_back(LogKey{r.id, r.value, r.date, std::string(r.text)});
    }
    for (const dump::ErrorRecord& r : file.errors) {
      EXPECT_EQ(r.text2, "second");
      EXPECT_EQ(r.text3, "third");
      EXPECT_EQ(r.data.size(), 300u);
      held[kErrors].push_back(LogKey{r.id, 0, r.date, std::string(r.text1)});
    }
  }
}

// The files hold exactly what was written, plus whole groups of the
// either-or records (all of them when nothing failed), each record once.
void ExpectFilesHold(const std::string& logFolder, Driver& d, bool faultless, uint32_t* unstarted) {
  std::vector<LogKey> held[3];
  Collect(logFolder, held, unstarted);
  for (int s = 0; s < 3; ++s) {
    SCOPED_TRACE("slot " + std::to_string(s));
    std::vector<LogKey> have = held[s];
    std::sort(have.begin(), have.end());
    auto dup = std::adjacent_find(have.begin(), have.end());
    ASSERT_TRUE(dup == have.end()) << "held twice: " << ToString(*dup);
    std::vector<LogKey> want = d.written[s];
    for (const std::vector<LogKey>& group : d.eitherOr[s]) {
      const size_t found = std::count_if(group.begin(), group.end(), [&](const LogKey& k) {
        return std::binary_search(have.begin(), have.end(), k);
      });
      EXPECT_TRUE(found == group.size() || (found == 0 && !faultless))
          << found << " of a batch of " << group.size() << " records";
      if (found == group.size()) want.insert(want.end(), group.begin(), group.end());
    }
    std::sort(want.begin(), want.end());
    std::vector<LogKey> missing, extra;
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(),
                        std::back_inserter(missing));
    std::set_difference(have.begin(), have.end(), want.begin(), want.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << missing.size() << " written records missing, first "
                                 << ToString(missing[0]);
    EXPECT_TRUE(extra.empty()) << extra.size() << " records whose write failed, first "
                               << ToString(extra[0]);
  }
}

struct FaultKind {
  const char* name;
  std::function<void(FakeEnv&, uint32_t n)> arm;
};

TEST(FaultLoopTest, EveryFileStaysTrueWhateverFileOperationFails) {
  const std::vector<FaultKind> kinds = {
      {"open fails once", [](FakeEnv& e, uint32_t n) { e.FailOpen(n); }},
      {"opens fail from then on", [](FakeEnv& e, uint32_t n) { e.FailOpen(n, true); }},
      {"read fails once", [](FakeEnv& e, uint32_t n) { e.FailRead(n); }},
      {"reads fail from then on", [](FakeEnv& e, uint32_t n) { e.FailRead(n, true); }},
      {"write fails once", [](FakeEnv& e, uint32_t n) { e.FailWrite(n); }},
      {"writes fail from then on", [](FakeEnv& e, uint32_t n) { e.FailWrite(n, true); }},
      {"short write (7 bytes) once", [](FakeEnv& e, uint32_t n) { e.FailWrite(n, false, 7); }},
      {"short writes (7 bytes) from then on",
       [](FakeEnv& e, uint32_t n) { e.FailWrite(n, true, 7); }},
      {"short write (100 bytes) once", [](FakeEnv& e, uint32_t n) { e.FailWrite(n, false, 100); }},
      {"short writes (100 bytes) from then on",
       [](FakeEnv& e, uint32_t n) { e.FailWrite(n, true, 100); }},
      {"disk full from then on", [](FakeEnv& e, uint32_t n) { e.FailWriteDiskFull(n); }},
  };
  uint32_t runs = 0, faulted = 0, unstarted = 0;
  for (const FaultKind& kind : kinds) {
    for (uint32_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(kind.name) + ", N = " + std::to_string(n));
      ScopedFakeEnv fake;
      fake.env().RunThreadsInline(true);
      kind.arm(fake.env(), n);
      Driver driver(fake.env());
      Script(&driver);
      ++runs;
      const bool faultless = fake.env().faults() == 0;
      ExpectFilesHold(fake.LogFolder(), driver, faultless, &unstarted);
      if (::testing::Test::HasFailure()) return;
      if (faultless) break;  // the script ran through
      ++faulted;
    }
  }
  std::printf(
      "[ figures  ] fault loop: %zu fault kinds, %u runs, %u of them with faults, %u files left "
      "unstarted by a failed creation\n",
      kinds.size(), runs, faulted, unstarted);
}

// The same script without faults, as the baseline: every record once.
TEST(FaultLoopTest, ScriptWithoutFaultsWritesEverything) {
  ScopedFakeEnv fake;
  fake.env().RunThreadsInline(true);
  Driver driver(fake.env());
  Script(&driver);
  ASSERT_EQ(fake.env().faults(), 0u);
  uint32_t unstarted = 0;
  ExpectFilesHold(fake.LogFolder(), driver, true, &unstarted);
  EXPECT_EQ(unstarted, 0u);
  for (int s = 0; s < 3; ++s) EXPECT_FALSE(driver.written[s].empty()) << "slot " << s;
}

// Faults while threads log: writes and opens fail at random moments while 8
// threads log, count, assert and flush, with real background writes. Then
// every file verifies, holds only records that were handed over, each once,
// and no counter holds more than its increments.
TEST(FaultLoopTest, FaultsWhileThreadsLogNeitherDuplicateNorCorrupt) {
  const int kThreads = 8;
  const uint32_t events = CountFromEnvironment("ETABUL_STRESS_EVENTS", 50000) / 25;
  ScopedFakeEnv fake;
  ETabul session;
  session.Start(StressContext());
  std::atomic<bool> done{false};
  std::atomic<uint32_t> arms{0};
  std::thread faults([&] {
    uint32_t state = 12345;
    while (!done.load()) {
      state = state * 1103515245u + 12345u;
      const uint32_t r = state >> 8;
      if (r % 4 == 0) {
        fake.env().FailOpen(1 + r % 5);
      } else {
        fake.env().FailWrite(1 + r % 20, false, r % 3 == 0 ? r % 200 : 0);
      }
      ++arms;
      fake.env().SleepMs(1);
    }
  });
  std::vector<std::map<int32_t, uint64_t>> increments(kThreads);
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      for (uint32_t i = 0; i < events; ++i) {
        const std::string text = "f" + std::to_string(t) + "-" + std::to_string(i);
        if (i % 100 == 7) {
          session.Assert(false, 70, text.c_str(), "second", "third", 0, nullptr);
        } else if (i % 10 == 3) {
          const int32_t id = 500 + t;
          session.IncCounter(id, 2, text.c_str());
          increments[t][id] += 2;
        } else {
          session.Log(static_cast<int32_t>(i % 50), text.c_str());
        }
        if (i % 40 == 0) session.Flush();
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  done = true;
  faults.join();
  fake.env().FailOpen(0);
  fake.env().FailWrite(0);
  session.Stop();
  ASSERT_TRUE(WaitForBackgroundWrites(30000));

  std::map<std::string, int> texts;
  std::map<int32_t, uint64_t> totals;
  uint32_t files = 0, unstarted = 0;
  for (const dump::LoadedLogFile& file : ReadLogFolder(fake.LogFolder())) {
    ++files;
    if (Unstarted(file)) {
      ++unstarted;
      continue;
    }
    ASSERT_TRUE(file.Verified()) << Describe(file);
    for (const dump::LogRecord& r : file.logs) {
      if (r.id >= 500) totals[r.id] += r.value;
      if (r.id >= 0) ++texts[std::string(r.text)];
    }
    for (const dump::ErrorRecord& r : file.errors) ++texts[std::string(r.text1)];
  }
  for (const auto& [text, count] : texts) {
    ASSERT_EQ(count, 1) << text;
    ASSERT_EQ(text[0], 'f') << text;
  }
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& [id, total] : increments[t]) EXPECT_LE(totals[id], total) << id;
  }
  std::printf(
      "[ figures  ] faults while threads log: %d threads x %u events, %u faults armed, %u "
      "faults met, %zu records kept, %u files\n",
      kThreads, events, arms.load(), fake.env().faults(), texts.size(), files);
}

}  // namespace
}  // namespace etabul::stress
