// Many threads at once (run it under ThreadSanitizer: the tsan leg does):
// 16 host threads log, count, assert and flush on one session while
// snapshot passes run on it and a second session of the same identity
// starts and stops in a loop. Afterwards every file verifies, every event is
// in it exactly once and every counter's total is the sum of its increments.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ETabul.h"
#include "files/write_queue.h"
#include "stress_context.h"
#include "stress_support.h"
#include "support/test_env.h"

namespace etabul::stress {
namespace {

using testing::ScopedFakeEnv;

const int kHostThreads = 16;
const int32_t kCounterBase = 1000;   // each host thread counts under 4 ids of its own
const int32_t kSharedCounter = 999;  // every host thread counts here too
const int32_t kCyclerCounter = 998;  // the start-stop session counts here

// A host counter: each call of Snap writes one uniquely named value.
class NamedCounter : public ETabulSnapCounter {
 public:
  NamedCounter(const ETabulSnapshotThread* thread, int index, std::atomic<uint32_t>* calls)
      : ETabulSnapCounter(thread), m_index(index), m_calls(calls) {}
  bool Snap(ETabulSnapshot* snapshot) override {
    const uint32_t call = m_calls->fetch_add(1);
    const std::string name = "snap-" + std::to_string(m_index) + "-" + std::to_string(call);
    snapshot->SetValue(name.c_str(), call);
    return !MustStop();
  }

 private:
  int m_index;
  std::atomic<uint32_t>* m_calls;
};

TEST(ConcurrencyTest, ThreadsSnapshotsAndRestartsLoseAndDuplicateNothing) {
  const uint32_t events = CountFromEnvironment("ETABUL_STRESS_EVENTS", 50000) / 25;  // per thread
  const uint32_t rounds = CountFromEnvironment("ETABUL_STRESS_ROUNDS", 20);
  ScopedFakeEnv fake;
  const ETabulContext context = StressContext();
  ETabul session;
  session.Start(context);

  std::vector<std::map<int32_t, uint64_t>> perThread(kHostThreads);
  std::vector<std::thread> hosts;
  for (int t = 0; t < kHostThreads; ++t) {
    hosts.emplace_back([&session, &perThread, t, events] {
      const unsigned char data[64] = {7};
      for (uint32_t i = 0; i < events; ++i) {
        const std::string text = "h" + std::to_string(t) + "-" + std::to_string(i);
        switch (i % 16) {
          case 0: {
            ETabulDictionnary values;
            values.SetValue("event", text.c_str());
            session.Log(2, values);
            break;
          }
          case 5:
            session.Assert(false, 70, text.c_str(), "concurrent", "", sizeof data, data);
            break;
          case 9:
            session.Flush();
            session.Log(1, text.c_str());
            break;
          case 3:
          case 7:
          case 11: {
            const int32_t id = kCounterBase + t * 4 + static_cast<int32_t>(i / 16 % 4);
            session.IncCounter(id, i % 7 + 1, text.c_str());
            perThread[t][id] += i % 7 + 1;
            session.IncCounter(kSharedCounter);
            perThread[t][kSharedCounter] += 1;
            session.Log(3, text.c_str());
            break;
          }
          default:
            session.Log(static_cast<int32_t>(i % 16), text.c_str());
        }
      }
    });
  }

  // Snapshot passes, asynchronous and synchronous, stopped or run through.
  std::atomic<bool> hostsDone{false};
  std::atomic<uint32_t> snapCalls{0};
  uint32_t passes = 0;
  std::thread snapshots([&] {
    for (uint32_t pass = 0; pass < rounds || !hostsDone.load(); ++pass) {
      ETabulSnapshotThread* thread = session.AllocSnapshotThread(true);
      ASSERT_NE(thread, nullptr);
      for (int c = 0; c < 3; ++c) {
        NamedCounter* counter = new NamedCounter(thread, c, &snapCalls);
        thread->Add(counter);
        counter->Release();  // the thread holds it now
      }
      if (pass % 3 == 0) {
        thread->SyncRun();
      } else {
        thread->AsyncRun();
        if (pass % 3 == 2) thread->Stop();
      }
      thread->Release();
      ++passes;
    }
  });

  // A second session of the same identity: the same files, its slots made
  // and destroyed while the first session's writes run.
  uint64_t cyclerIncrements = 0;
  uint32_t restarts = 0;
  std::thread cycler([&] {
    ETabul other;
    for (uint32_t round = 0; round < rounds || !hostsDone.load(); ++round) {
      other.Start(context);
      const std::string text = "cycle-" + std::to_string(round);
      other.Log(4, text.c_str());
      other.IncCounter(kCyclerCounter, 3, text.c_str());
      cyclerIncrements += 3;
      other.Stop();
      ++restarts;
    }
  });

  for (std::thread& host : hosts) host.join();
  hostsDone = true;
  snapshots.join();
  cycler.join();
  ASSERT_TRUE(session.Stop());
  ASSERT_TRUE(WaitForBackgroundWrites(30000));

  std::map<int32_t, uint64_t> increments;
  for (const auto& counts : perThread) {
    for (const auto& [id, total] : counts) increments[id] += total;
  }
  increments[kCyclerCounter] = cyclerIncrements;

  std::map<int32_t, uint64_t> totals;
  std::map<std::string, int> texts;
  uint32_t snapValues = 0, errorRecords = 0, files = 0;
  for (const dump::LoadedLogFile& file : ReadLogFolder(fake.LogFolder())) {
    ++files;
    ASSERT_TRUE(file.Verified()) << Describe(file);
    for (const dump::LogRecord& r : file.logs) {
      if (r.id == -22) {
        ++snapValues;
        ++texts[std::string(r.text)];
      } else if (r.id >= kCyclerCounter && r.id < kCounterBase + kHostThreads * 4) {
        totals[r.id] += r.value;
      } else if (r.id >= 0) {
        ++texts[std::string(r.text)];
      }
    }
    for (const dump::ErrorRecord& r : file.errors) {
      ++errorRecords;
      ++texts[std::string(r.text1)];
    }
  }
  EXPECT_EQ(totals, increments);
  uint32_t twice = 0;
  for (const auto& [text, count] : texts) twice += count != 1;
  EXPECT_EQ(twice, 0u) << "texts held more than once";
  // Every event: the dictionary texts hold the event's text inside.
  const size_t expected = static_cast<size_t>(kHostThreads) * events + restarts + snapCalls.load();
  EXPECT_EQ(texts.size(), expected);
  EXPECT_EQ(snapValues, snapCalls.load());
  EXPECT_EQ(errorRecords, static_cast<uint32_t>(kHostThreads) * ((events + 10) / 16));
  std::printf(
      "[ figures  ] concurrency: %d threads x %u events, %u snapshot passes (%u values), %u "
      "restarts, %u files, %zu distinct records\n",
      kHostThreads, events, passes, snapCalls.load(), restarts, files, texts.size());
}

}  // namespace
}  // namespace etabul::stress
