// Reference counts: counts returned, single destruction (also when two
// threads give back the last two references), copies and assignment.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ETabul.h"
#include "snapshot/snapshot_fixture.h"

namespace etabul::testing {
namespace {

// The smallest counted object: notes its destruction.
class Probe : public ETabulUnknown {
 public:
  explicit Probe(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
  Probe(const Probe&) = default;
  Probe& operator=(const Probe&) = default;

 protected:
  ~Probe() override { ++*m_destroyed; }

 private:
  std::atomic<int>* m_destroyed;
};

// The count of an object, read without changing it.
uint32_t CountOf(ITabulUnknown* object) {
  object->AddRef();
  return object->Release();
}

TEST(ReferenceCounting, CountsUpAndDownAndDestroysOnceAtTheLastRelease) {
  std::atomic<int> destroyed{0};
  Probe* probe = new Probe(&destroyed);
  EXPECT_EQ(probe->AddRef(), 2u);
  EXPECT_EQ(probe->AddRef(), 3u);
  EXPECT_EQ(probe->Release(), 2u);
  EXPECT_EQ(probe->Release(), 1u);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(probe->Release(), 0u);
  EXPECT_EQ(destroyed, 1);

  // Through the interface, on a new object: the most-derived destructor runs.
  ITabulUnknown* fresh = new Probe(&destroyed);
  EXPECT_EQ(fresh->Release(), 0u);
  EXPECT_EQ(destroyed, 2);
}

TEST(ReferenceCounting, ACopyStartsAfreshAndAssignmentKeepsBothCounts) {
  std::atomic<int> destroyed{0};
  Probe* original = new Probe(&destroyed);
  original->AddRef();
  original->AddRef();
  ASSERT_EQ(CountOf(original), 3u);

  // The copy holds a count (and lock) of its own: one Release ends it alone.
  Probe* copy = new Probe(*original);
  EXPECT_EQ(CountOf(copy), 1u);
  EXPECT_EQ(copy->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(CountOf(original), 3u);

  Probe* other = new Probe(&destroyed);
  *original = *other;
  EXPECT_EQ(CountOf(original), 3u);
  EXPECT_EQ(CountOf(other), 1u);
  *other = *original;
  EXPECT_EQ(CountOf(original), 3u);
  EXPECT_EQ(CountOf(other), 1u);

  EXPECT_EQ(other->Release(), 0u);
  EXPECT_EQ(original->Release(), 2u);
  EXPECT_EQ(original->Release(), 1u);
  EXPECT_EQ(original->Release(), 0u);
  EXPECT_EQ(destroyed, 3);
}

TEST(ReferenceCounting, TwoThreadsReleasingTheLastTwoReferencesDestroyOnce) {
  for (int round = 0; round < 500; ++round) {
    std::atomic<int> destroyed{0};
    Probe* probe = new Probe(&destroyed);
    probe->AddRef();
    std::atomic<bool> go{false};
    uint32_t results[2] = {99, 99};
    auto release = [&](int i) {
      while (!go.load()) std::this_thread::yield();
      results[i] = probe->Release();
    };
    std::thread a(release, 0);
    std::thread b(release, 1);
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(results[0] + results[1], 1u) << "round " << round;
    ASSERT_EQ(destroyed, 1) << "round " << round;
  }
}

TEST(ReferenceCounting, CounterCopyCountsAfreshAndKeepsTheThread) {
  Journal journal;
  // A thread whose stop flag is up (a Stop after an ended pass leaves it up
  // until the next pass) and one whose flag is down.
  ETabulSnapshotThread* stopped = new ETabulSnapshotThread(nullptr);
  stopped->SyncRun();
  stopped->Stop();
  ETabulSnapshotThread* running = new ETabulSnapshotThread(nullptr);
  ASSERT_TRUE(stopped->MustStop());
  ASSERT_FALSE(running->MustStop());

  TestCounter* counter = new TestCounter(stopped, &journal, "original");
  counter->AddRef();
  counter->AddRef();
  TestCounter* copy = new TestCounter(*counter);
  copy->m_name = "copy";
  EXPECT_EQ(CountOf(copy), 1u);
  EXPECT_EQ(CountOf(counter), 3u);
  EXPECT_TRUE(copy->Stopping());

  TestCounter* other = new TestCounter(running, &journal, "other");
  *copy = *other;
  copy->m_name = "copy";
  EXPECT_FALSE(copy->Stopping());
  EXPECT_EQ(CountOf(copy), 1u);
  EXPECT_EQ(CountOf(other), 1u);

  EXPECT_EQ(copy->Release(), 0u);
  EXPECT_EQ(journal.destroyed(), std::vector<std::string>{"copy"});
  EXPECT_EQ(counter->Release(), 2u);
  EXPECT_EQ(counter->Release(), 1u);
  EXPECT_EQ(counter->Release(), 0u);
  EXPECT_EQ(other->Release(), 0u);
  EXPECT_EQ(journal.destroyed(), (std::vector<std::string>{"copy", "original", "other"}));
  EXPECT_EQ(stopped->Release(), 0u);
  EXPECT_EQ(running->Release(), 0u);
}

}  // namespace
}  // namespace etabul::testing
