// The reader's corruption sweep: files the library wrote (a header and a few
// KiB of records), with every single bit flipped and cut at every length.
// Every damaged file is reported, and none makes the reader read out of
// bounds (the asan leg checks that). Flips inside the records with the
// header made consistent again reach the record decoder itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ETabul.h"
#include "files/crc32.h"
#include "log_reader.h"
#include "stress_context.h"
#include "stress_support.h"
#include "support/file_bytes.h"
#include "support/test_env.h"

namespace etabul::stress {
namespace {

using testing::Bytes;
using testing::ScopedFakeEnv;

struct Reference {
  Bytes stats;
  Bytes errors;
};

// One session's statistics and errors files.
Reference WriteReference() {
  ScopedFakeEnv fake;
  fake.env().SetLocalTime(testing::MakeDate(2022, 2, 3, 4, 5, 6));
  ETabul session;
  session.Start(StressContext());
  for (int i = 0; i < 40; ++i) {
    std::string text = "event " + std::to_string(i);
    if (i % 9 == 4) text.append(140, 'q');  // two-byte lengths too
    session.Log(i, text.c_str());
  }
  ETabulDictionnary values;
  values.SetValue("key", "value");
  session.Log(41, values);
  session.IncCounter(42, 7, "counted");
  const unsigned char data[1000] = {0xDE, 0xAD, 0xBE, 0xEF};
  session.Assert(false, 5, "first", "second", "third", sizeof data, data);
  session.Assert(false, 6, "one more", nullptr, "x", 3, data);
  session.Stop();
  Reference reference;
  for (const std::string& name : testing::ListFiles(fake.LogFolder())) {
    Bytes bytes = testing::ReadFileBytes(testing::JoinPath(fake.LogFolder(), name));
    (name.size() > 6 && name.substr(name.size() - 6) == ".error" ? reference.errors
                                                                 : reference.stats) = bytes;
  }
  return reference;
}

dump::LoadedLogFile Parse(const Bytes& bytes) {
  dump::LoadedLogFile file;
  file.Parse("swept", bytes, bytes.size());
  return file;
}

TEST(CorruptionSweepTest, EveryFlippedBitAndEveryCutIsReported) {
  const Reference reference = WriteReference();
  uint64_t flipped = 0, detected = 0, cuts = 0, cutsDetected = 0, decoded = 0;
  for (const Bytes* good : {&reference.stats, &reference.errors}) {
    ASSERT_GT(good->size(), 1000u);
    const dump::LoadedLogFile original = Parse(*good);
    ASSERT_TRUE(original.Verified()) << Describe(original);
    ASSERT_EQ(original.strayBytes, 0u);
    for (size_t at = 0; at < good->size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes bytes = *good;
        testing::FlipBit(&bytes, at, bit);
        const dump::LoadedLogFile file = Parse(bytes);
        ++flipped;
        if (!file.Verified()) ++detected;
        EXPECT_FALSE(file.Verified()) << "bit " << bit << " of byte " << at;
        for (const dump::Problem& p : file.problems) EXPECT_LE(p.offset, bytes.size());
      }
    }
    for (size_t size = 0; size < good->size(); ++size) {
      Bytes cut = *good;
      testing::Truncate(&cut, size);
      const dump::LoadedLogFile file = Parse(cut);
      ++cuts;
      if (!file.Verified() || file.empty) ++cutsDetected;
      // Cut to nothing, a file is empty: started afresh by the next write.
      EXPECT_TRUE(!file.Verified() || (size == 0 && file.empty)) << "cut at " << size;
    }
    // Past the header, with a consistent header: the decoder meets the
    // damage itself. A flip in a text is still a valid file; a flip in a
    // length must be found where the records stop fitting.
    for (size_t at = dump::kHeaderSize; at < good->size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes bytes = *good;
        testing::FlipBit(&bytes, at, bit);
        testing::FixHeader(&bytes);
        const dump::LoadedLogFile file = Parse(bytes);
        ++decoded;
        for (const dump::Problem& p : file.problems) EXPECT_LE(p.offset, bytes.size());
        for (const dump::LogRecord& r : file.logs) EXPECT_LE(r.offset, bytes.size());
      }
    }
  }
  std::printf(
      "[ figures  ] corruption sweep: %llu bits flipped, %llu reported; %llu cuts, %llu "
      "reported; %llu flips decoded behind a consistent header\n",
      static_cast<unsigned long long>(flipped), static_cast<unsigned long long>(detected),
      static_cast<unsigned long long>(cuts), static_cast<unsigned long long>(cutsDetected),
      static_cast<unsigned long long>(decoded));
}

}  // namespace
}  // namespace etabul::stress
