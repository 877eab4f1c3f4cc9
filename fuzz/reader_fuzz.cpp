// The dump tool's reader on any bytes: it checks and decodes them, and every
// writer (text, JSON Lines, summary, verify) prints what it read. Nothing
// reads out of bounds (the sanitizers watch), every fault has an offset in
// the file, a verified file decoded whole, and the JSON output carries no raw
// control character and no ill-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "log_reader.h"
#include "writers.h"

namespace {

uint64_t Leb128Size(uint64_t n) {
  uint64_t bytes = 1;
  while (n >= 128) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using etabul::fuzz::Check;
  namespace dump = etabul::dump;
  dump::LoadedLogFile file;
  file.Parse("fuzz.log", std::vector<unsigned char>(data, data + size), size);

  for (const dump::Problem& p : file.problems) Check(p.offset <= size, "a fault inside the file");
  uint64_t end = dump::kHeaderSize;
  for (const dump::LogRecord& r : file.logs) {
    Check(r.offset == end, "log records back to back");
    end += dump::kLogRecordFixedSize + Leb128Size(r.text.size()) + r.text.size();
  }
  if (file.empty) {
    // Empty, or its first byte is 0: started afresh by the library's next write.
    Check(size == 0 || data[0] == 0, "an empty file has no header");
    Check(file.Verified() && file.RecordCount() == 0, "an empty file is no damage");
  } else if (file.Verified()) {
    Check(file.headerRead && file.crcChecked, "a verified file was checked whole");
    Check(file.fileSize == dump::kHeaderSize + file.header.recordBytes + file.strayBytes,
          "content and stray bytes make the file");
    if (!file.HoldsErrorRecords()) {
      Check(end == dump::kHeaderSize + file.header.recordBytes, "every log record decoded");
    }
  }

  std::ostringstream text, json, summary, verify;
  const std::unique_ptr<dump::Writer> writers[] = {
      dump::MakeTextWriter(text), dump::MakeJsonWriter(json), dump::MakeSummaryWriter(summary),
      dump::MakeVerifyWriter(verify)};
  for (const auto& writer : writers) {
    dump::WriteLoadedFile(*writer, file);
    writer->Finish(dump::Totals());
  }
  const std::string lines = json.str();
  for (char c : lines) {
    Check(static_cast<unsigned char>(c) >= 0x20 || c == '\n', "JSON escapes control characters");
  }
  Check(etabul::fuzz::IsUtf8(lines), "JSON output is UTF-8");
  return 0;
}
