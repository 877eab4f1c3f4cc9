// ETabul.dll as a C++ host links it: through the import library, with the
// exported classes, a counter of the host's own derived from
// ETabulSnapCounter, and a sampling pass that calls it across the boundary.
#include <gtest/gtest.h>

#include <string>

#include "ETabul.h"
#include "dll_test_support.h"

namespace etabul::dlltest {
namespace {

// A counter implemented in the test program is sampled by a snapshot thread that the library
// allocates, within a session that also logs, counts and fails an assertion. Start opens the
// session, SyncRun calls each added counter's Snap, and Stop ends the session before the
// statistics, error and weekly files are read back. The counters and the thread are reference
// counted, so the order of the Release calls matters.
class HostCounter : public ETabulSnapCounter {
 public:
  HostCounter(const ETabulSnapshotThread* thread, const char* name, uint64_t value)
      : ETabulSnapCounter(thread), m_name(name), m_value(value) {}
  // Returns false once a stop has been requested; the value is set in either case.
  bool Snap(ETabulSnapshot* snapshot) override {
    ++m_calls;
    snapshot->SetValue(m_name, m_value);
    return !MustStop();
  }
  int m_calls = 0;

 private:
  // Only the pointer is kept, so the name must outlive the counter; the test passes literals.
  const char* m_name;
  uint64_t m_value;
};

TEST(DllLinkTest, ClassesAndHostCountersAcrossTheDll) {
  const std::string code = UniqueCode("link");
  // Declared before the session, so its destructor deletes the files after the session object is
  // gone.
  RealLogFolders folders(code);
  if (folders.OptionsFilePresent()) GTEST_SKIP() << "an options file may switch logging off";

  ETabulDate now;
  now.SetNow();
  EXPECT_GE(now.wYear, 2020);
  EXPECT_GE(now.WeekNumber(), 1u);
  ETabulTimeSpanSet spans(ETabulTimeSpan(90, ETabulTimeSpan::Seconds),
                          ETabulTimeSpan(2, ETabulTimeSpan::Hours), ETabulTimeSpan(short{5}));
  // Two hours are stored as 0x10000 - 2 = 0xFFFE, which is -2 in 16 bits.
  EXPECT_EQ(spans.Load().AsOffset(), 0xFFFEu);

  ETabul session;
  ASSERT_TRUE(session.Start(Context(code, 9)));
  EXPECT_TRUE(session.IsLoggingEnabledA());
  ETabulDictionnary values;
  values.SetValue("screen", "main");
  values.SetValue("mode", "edit");
  session.Log(now, spans, 1, values);
  session.IncCounter(2, 3u, "opened");
  session.Assert(false, 3, "one", "two", "three", 0, nullptr);

  ETabulSnapshotThread* thread = session.AllocSnapshotThread(true);
  ASSERT_NE(thread, nullptr);
  HostCounter* cpu = new HostCounter(thread, "cpu", 12);
  HostCounter* memory = new HostCounter(thread, "memory", 3400);
  thread->Add(cpu);
  thread->Add(memory);
  thread->SyncRun();
  // Read before the thread is released, since that also frees the counters.
  EXPECT_EQ(cpu->m_calls, 1);
  EXPECT_EQ(memory->m_calls, 1);
  EXPECT_EQ(cpu->Release(), 1u);  // the thread keeps its own reference
  EXPECT_EQ(memory->Release(), 1u);
  EXPECT_EQ(thread->Release(), 0u);  // and drops it, with the counters
  EXPECT_TRUE(session.Stop());

  // File gives an empty path unless exactly one file matches, and CheckLogFile then reports a
  // missing header.
  const std::string stats = ReadAll(folders.File(L"log"));
  EXPECT_EQ(CheckLogFile(stats), "");
  EXPECT_NE(stats.find("screen=main\x7C\xC2\xA7mode=edit"), std::string::npos);
  EXPECT_NE(stats.find("opened"), std::string::npos);
  const std::string errors = ReadAll(folders.File(L"error"));
  EXPECT_EQ(CheckLogFile(errors), "");
  EXPECT_NE(errors.find("three"), std::string::npos);
  const std::string weekly = ReadAll(folders.File(L"log", true));
  EXPECT_EQ(CheckLogFile(weekly), "");
  EXPECT_NE(weekly.find("cpu"), std::string::npos);
  EXPECT_NE(weekly.find("memory"), std::string::npos);
}

}  // namespace
}  // namespace etabul::dlltest
