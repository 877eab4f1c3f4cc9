// A host in another module: counters derived from the exported classes
// through the public header alone, linked against the shared library, with
// AddRef, Release, Snap and MustStop called across its boundary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ETabul.h"
#include "support/gate.h"

namespace {

namespace fs = std::filesystem;

using etabul::testing::Gate;

// The host's counter: writes one named value per pass; optionally waits,
// inside Snap, until a stop is asked for.
class HostCounter : public ETabulSnapCounter {
 public:
  HostCounter(const ETabulSnapshotThread* thread, const char* name, uint32_t value,
              std::atomic<int>* destroyed)
      : ETabulSnapCounter(thread), m_name(name), m_value(value), m_destroyed(destroyed) {}
  // A host's own copy: the shared bases are built here, in the most-derived
  // class, and the counted part starts afresh.
  HostCounter(const HostCounter& other)
      : ITabulUnknown(other),
        ITabulSnapCounter(other),
        ETabulUnknown(other),
        ETabulSnapCounter(other),
        m_name(other.m_name),
        m_value(other.m_value),
        m_destroyed(other.m_destroyed) {}
  ~HostCounter() override { ++*m_destroyed; }

  bool Snap(ETabulSnapshot* snapshot) override {
    ++m_calls;
    if (snapshot != nullptr) snapshot->SetValue(m_name.c_str(), m_value);
    if (m_inside != nullptr) {
      m_inside->Open();
      // Polls until the stop request arrives (bounded: a safety net only).
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!MustStop() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
      m_sawStop = MustStop();
    }
    return true;
  }

  std::string m_name;
  uint32_t m_value;
  std::atomic<int>* m_destroyed;
  std::atomic<int> m_calls{0};
  Gate* m_inside = nullptr;
  std::atomic<bool> m_sawStop{false};
};

TEST(HostModule, CountersDerivedInTheHostWorkAcrossTheLibraryBoundary) {
  std::atomic<int> destroyed{0};
  // Without a session: a thread object with no snapshot samples all the same.
  ETabulSnapshotThread* thread = new ETabulSnapshotThread(nullptr);
  HostCounter* counter = new HostCounter(thread, "n", 1, &destroyed);
  EXPECT_EQ(counter->AddRef(), 2u);
  EXPECT_EQ(counter->Release(), 1u);
  thread->Add(counter);

  // A copy counts afresh and is bound to the same thread.
  HostCounter* copy = new HostCounter(*counter);
  EXPECT_EQ(copy->AddRef(), 2u);
  EXPECT_EQ(copy->Release(), 1u);
  EXPECT_EQ(copy->Release(), 0u);
  EXPECT_EQ(destroyed, 1);

  thread->SyncRun();
  EXPECT_EQ(counter->m_calls, 1);

  // A background pass stopped by a Release while the counter is in Snap.
  Gate inside;
  counter->m_inside = &inside;
  thread->AddRef();
  thread->AsyncRun();
  inside.Wait();
  EXPECT_EQ(thread->Release(), 1u);
  EXPECT_TRUE(counter->m_sawStop);
  EXPECT_EQ(counter->m_calls, 2);

  // The host's counter reference goes; the thread's goes with the thread.
  EXPECT_EQ(counter->Release(), 1u);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(thread->Release(), 0u);
  EXPECT_EQ(destroyed, 2);
}

// The records of a log file: (text, value) of each record with id -22.
std::vector<std::pair<std::string, uint32_t>> SnapshotValues(const std::vector<unsigned char>& b) {
  std::vector<std::pair<std::string, uint32_t>> values;
  auto u32 = [&](size_t p) {
    return static_cast<uint32_t>(b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) |
                                 (static_cast<uint32_t>(b[p + 3]) << 24));
  };
  if (b.size() < 149) return values;
  EXPECT_EQ(b[0], 5);
  EXPECT_EQ(u32(1), b.size() - 149);
  size_t at = 149;
  while (at + 21 <= b.size()) {
    const int32_t id = static_cast<int32_t>(u32(at + 10));
    const uint32_t value = u32(at + 14);
    at += 20;
    uint32_t length = 0;
    for (int shift = 0; at < b.size(); shift += 7) {
      const unsigned char byte = b[at++];
      length |= static_cast<uint32_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    if (b.size() - at < length) break;
    if (id == -22) values.emplace_back(std::string(b.begin() + at, b.begin() + at + length), value);
    at += length;
  }
  EXPECT_EQ(at, b.size());
  return values;
}

// This week's suffix of a snapshot file name.
std::string WeekSuffix() {
  ETabulDate now;
  now.SetNow();
  char text[32];
  std::snprintf(text, sizeof text, "_%04u%02u.log", static_cast<unsigned>(now.wYear),
                static_cast<unsigned>(now.WeekNumber()));
  return text;
}

TEST(HostModule, BackgroundPassWritesBothValuesToThisWeeksFile) {
  // Only in the folder the test runner gives it, never a user's own.
  const char* home = std::getenv("XDG_DATA_HOME");
  if (home == nullptr || fs::path(home).filename() != "snapshot-shared-home") {
    GTEST_SKIP() << "needs XDG_DATA_HOME set to the test's snapshot-shared-home folder";
  }
  std::error_code error;
  fs::remove_all(fs::path(home) / "Orlenn", error);
  const std::string weekBefore = WeekSuffix();

  ETabulContext context;
  std::memset(&context, 0, sizeof context);
  context.cbSize = sizeof context;
  context.nIdNumber = 77;
  std::strcpy(context.szIdCode, "HOST");
  ETabul session;
  ASSERT_TRUE(session.Start(context));
  ETabulSnapshotThread* thread = session.AllocSnapshotThread(false);
  ASSERT_NE(thread, nullptr);
  std::atomic<int> destroyed{0};
  for (auto [name, value] : {std::pair<const char*, uint32_t>{"cpu", 12}, {"memory", 3400}}) {
    HostCounter* counter = new HostCounter(thread, name, value, &destroyed);
    thread->Add(counter);
    counter->Release();
  }
  thread->AsyncRun();
  EXPECT_EQ(thread->Release(), 0u);
  EXPECT_EQ(destroyed, 2);
  session.Stop();

  const fs::path weekly = fs::path(home) / "Orlenn" / "Log" / "Weekly";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(weekly, error)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_EQ(name.substr(0, 8), "77_HOST_");
  const std::string suffix = name.substr(name.size() - weekBefore.size());
  EXPECT_TRUE(suffix == weekBefore || suffix == WeekSuffix()) << name;

  std::ifstream in(files[0], std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(SnapshotValues(bytes),
            (std::vector<std::pair<std::string, uint32_t>>{{"cpu", 12}, {"memory", 3400}}));
  fs::remove_all(fs::path(home) / "Orlenn", error);
}

}  // namespace
