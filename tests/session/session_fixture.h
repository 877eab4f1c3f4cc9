// Shared pieces of the session tests: a fake clock and folder per test, a
// session whose slots the test may look at, a context with every field set,
// and the options file.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ETabul.h"
#include "files/log_slot.h"
#include "platform/env.h"
#include "session/session_expect.h"
#include "support/test_env.h"

namespace etabul::testing {

// An ETabul whose protected slot accessors are public.
class TestSession : public ETabul {
 public:
  using ETabul::Errors;
  using ETabul::Snapshot;
  using ETabul::Stats;
};

// 2016-03-14 12:34:56 and its offset.
constexpr uint32_t kT0Offset = 511274096u;

inline uint32_t FullContextDate7() { return expect::Offset(2010, 6, 15, 8, 30, 0); }

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    env().SetTicks(1000);
    env().SetLocalTime(MakeDate(2016, 3, 14, 12, 34, 56));
  }

  FakeEnv& env() { return m_env.env(); }
  const ScopedFakeEnv& fake() const { return m_env; }

  std::string StatsPath(const ETabulContext& c) const {
    return JoinPath(m_env.LogFolder(), expect::FileName(c, false));
  }
  std::string ErrorsPath(const ETabulContext& c) const {
    return JoinPath(m_env.LogFolder(), expect::FileName(c, true));
  }

  // Writes the options file under the fake application-data folder.
  void WriteOptions(const std::string& content) const {
    const std::string folder = JoinPath(JoinPath(m_env.dir().path(), "Orlenn"), "WebClient");
    std::filesystem::create_directories(folder);
    WriteFileBytes(JoinPath(folder, "LogServiceOptions.xml"),
                   std::vector<unsigned char>(content.begin(), content.end()));
  }

  // The log records of a statistics file after its header, cut apart by
  // their encoding (texts here are shorter than 128 bytes).
  static std::vector<expect::Bytes> LogRecords(const std::vector<unsigned char>& file) {
    std::vector<expect::Bytes> records;
    size_t at = 149;
    while (at + 21 <= file.size()) {
      const size_t size = 21 + file[at + 20];
      records.emplace_back(file.begin() + at, file.begin() + at + size);
      at += size;
    }
    return records;
  }

 private:
  ScopedFakeEnv m_env;
};

}  // namespace etabul::testing
