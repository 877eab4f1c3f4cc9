// Record counts near 2^32: needs a sparse file of 4 GiB, so Linux only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "files/file_naming.h"
#include "files/files_fixture.h"
#include "files/write_queue.h"

namespace etabul::testing {
namespace {

namespace fs = std::filesystem;

TEST(LogAppenderLimits, ABatchThatWouldWrapTheRecordCountFails) {
  ScopedFakeEnv fake;
  fs::create_directories(fake.LogFolder());
  ETabulContext context = ZeroContext();
  std::vector<char> path(4096);
  BuildFileName(context, fake.LogFolder().c_str(), 0, 0, path.data(), path.size());

  // A valid header whose file fits the largest cap, and that really holds
  // the record bytes it counts (a sparse file).
  const uint32_t count = 0xFFFFFFFFu - 149 - 10;
  std::vector<unsigned char> header = Hex("05 00000000 9e1b77ce");
  header.resize(149, 0);
  PutU32(&header, 1, count);
  WriteFileBytes(path.data(), header);
  fs::resize_file(path.data(), uint64_t{149} + count);

  TestJob job;
  std::memcpy(static_cast<void*>(&job.m_context), &context, sizeof context);
  job.m_szFolder = fake.LogFolder();
  job.m_dwMaxLogSize = 0xFFFFFFFFu;
  job.m_pPending = MakeLog(1, std::string(300, 'x'));  // 323 bytes: past 2^32 - 1
  EXPECT_FALSE(WriteJob(&job));
  EXPECT_EQ(fs::file_size(path.data()), uint64_t{149} + count);
  // Only the header is read back: the file is 4 GiB long.
  std::vector<unsigned char> after(149);
  std::ifstream in(path.data(), std::ios::binary);
  in.read(reinterpret_cast<char*>(after.data()), 149);
  EXPECT_EQ(after, header);
}

}  // namespace
}  // namespace etabul::testing
