// Helpers of the file-layer tests: contexts, an independent CRC-32, a
// decoder of log files, and an Env hook that runs code inside a write.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "ETabul.h"
#include "files/batch.h"
#include "files/coding.h"
#include "files/file_format.h"
#include "files/file_naming.h"
#include "files/memory_bound.h"
#include "files/records.h"
#include "files/write_queue.h"
#include "platform/env.h"
#include "support/file_bytes.h"
#include "support/test_env.h"

namespace etabul::testing {

// The context of the naming example: GUID {0F1E2D3C-4B5A-6978-8796-
// A5B4C3D2E1F0}, version 7.2.0.1234, database id 01..10, 4711 / AB12.
inline ETabulContext ExampleContext() {
  ETabulContext context = ZeroContext();
  GUID guid = {0x0F1E2D3Cu, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
  std::memcpy(reinterpret_cast<unsigned char*>(&context) + offsetof(ETabulContext, guidApplication),
              &guid, sizeof guid);
  context.adwVersion[0] = 7;
  context.adwVersion[1] = 2;
  context.adwVersion[2] = 0;
  context.adwVersion[3] = 1234;
  for (int i = 0; i < 16; ++i) context.abDatabaseId[i] = static_cast<unsigned char>(i + 1);
  context.nIdNumber = 4711;
  std::memcpy(context.szIdCode, "AB12", 5);
  return context;
}

// Sets the code's 16 bytes: the given ones, then zeros.
inline void SetCode(ETabulContext* context, const std::string& code) {
  std::memset(context->szIdCode, 0, sizeof context->szIdCode);
  std::memcpy(context->szIdCode, code.data(), std::min(code.size(), sizeof context->szIdCode));
}

inline void SetOrigin(ETabulContext* context, const std::string& origin) {
  std::memset(context->szOrigin, 0, sizeof context->szOrigin);
  std::memcpy(context->szOrigin, origin.data(), std::min(origin.size(), sizeof context->szOrigin));
}

// CRC-32 computed bit by bit, independent of the library's table.
inline uint32_t BitCrc32(const unsigned char* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::vector<unsigned char> Hex(const std::string& text) {
  std::vector<unsigned char> bytes;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Checks what every log file must satisfy: version 5, the record bytes
// present, the CRC over bytes 9 to 148 + cbRecords. Returns cbRecords.
inline uint32_t ExpectValidFile(const std::string& path) {
  std::vector<unsigned char> bytes = ReadFileBytes(path);
  EXPECT_GE(bytes.size(), format::kHeaderSize) << path;
  if (bytes.size() < format::kHeaderSize) return 0;
  EXPECT_EQ(bytes[format::kVersionOffset], format::kVersion);
  uint32_t count = RecordCount(bytes);
  EXPECT_GE(bytes.size(), format::kHeaderSize + count);
  if (bytes.size() < format::kHeaderSize + count) return count;
  EXPECT_EQ(StoredCrc(bytes), BitCrc32(bytes.data() + format::kCrcStart,
                                       format::kHeaderSize - format::kCrcStart + count));
  return count;
}

// One decoded log record.
struct LogEntry {
  uint32_t date;
  uint16_t usage, load, save;
  int32_t id;
  uint32_t value;
  uint16_t key;
  std::string text;
  bool operator==(const LogEntry& o) const {
    return date == o.date && usage == o.usage && load == o.load && save == o.save && id == o.id &&
           value == o.value && key == o.key && text == o.text;
  }
};

// Log records encoded one after another, decoded; a decoding fault fails
// the test.
inline std::vector<LogEntry> DecodeLogRecords(const unsigned char* begin, size_t size) {
  std::vector<LogEntry> entries;
  size_t at = 0;
  while (at < size) {
    if (size - at <= format::kLogFixedSize) {
      ADD_FAILURE() << "truncated record at " << at;
      break;
    }
    const unsigned char* r = begin + at;
    LogEntry e;
    e.date = DecodeFixed32(r + format::kLogDateOffset);
    e.usage = DecodeFixed16(r + format::kLogUsageOffset);
    e.load = DecodeFixed16(r + format::kLogLoadOffset);
    e.save = DecodeFixed16(r + format::kLogSaveOffset);
    e.id = static_cast<int32_t>(DecodeFixed32(r + format::kLogIdOffset));
    e.value = DecodeFixed32(r + format::kLogValueOffset);
    e.key = DecodeFixed16(r + format::kLogContextKeyOffset);
    at += format::kLogFixedSize;
    uint32_t length = 0;
    size_t used = 0;
    if (DecodeLeb128(begin + at, begin + size, &length, &used) != Leb128Status::kOk) {
      ADD_FAILURE() << "bad text length at " << at;
      break;
    }
    at += used;
    if (size - at < length) {
      ADD_FAILURE() << "text past the end at " << at;
      break;
    }
    e.text.assign(reinterpret_cast<const char*>(begin + at), length);
    at += length;
    entries.push_back(e);
  }
  return entries;
}

// The log records of a file (after checking it); a decoding fault fails
// the test.
inline std::vector<LogEntry> ReadLogFile(const std::string& path) {
  uint32_t count = ExpectValidFile(path);
  std::vector<unsigned char> bytes = ReadFileBytes(path);
  if (bytes.size() < format::kHeaderSize + count) return {};
  return DecodeLogRecords(bytes.data() + format::kHeaderSize, count);
}

// A log record built by hand, for jobs and queues.
inline CTabulNodeLog* MakeLog(int32_t id, const std::string& text = std::string(),
                              uint32_t value = 0) {
  CTabulNodeLog* record = new CTabulNodeLog();
  record->m_date = MakeDate(2016, 3, 14, 12, 34, 56);
  record->m_nId = id;
  record->m_nValue = value;
  record->m_nContextKey = 0;
  CTabulBuffer buffer(text.c_str());
  record->m_text.Assign(buffer);
  return record;
}

// The log records of a chain, in order.
inline std::vector<CTabulNodeLog*> LogsOf(CTabulNode* head) {
  std::vector<CTabulNodeLog*> logs;
  for (CTabulNode* node = head; node != nullptr; node = node->m_pNext) {
    if (auto* log = dynamic_cast<CTabulNodeLog*>(node)) logs.push_back(log);
  }
  return logs;
}

// Runs a callback at the first folder scan of a write (inside WriteJob, on
// the writing thread, before the file is opened); forwards the rest.
class WriteHookEnv : public platform::EnvWrapper {
 public:
  explicit WriteHookEnv(platform::Env* target) : EnvWrapper(target) {}
  void OnNextWrite(std::function<void()> hook) { m_hook = std::move(hook); }
  uint64_t FolderSize(const std::string& folder) override {
    std::function<void()> hook;
    hook.swap(m_hook);
    if (hook) hook();
    return EnvWrapper::FolderSize(folder);
  }

 private:
  std::function<void()> m_hook;
};

// Records on their way to one file, as a slot seals them: the test sets
// the fields, adds records to the chain, and writes them (WriteJob) or hands
// them to a background write (StartBackgroundWrite).
struct TestJob {
  TestJob() { std::memset(static_cast<void*>(&m_context), 0, sizeof m_context); }
  ~TestJob() { CTabulNode::DeleteChain(m_pPending); }
  TestJob(const TestJob&) = delete;
  TestJob& operator=(const TestJob&) = delete;

  // The batch of the chain (which stays with the job); null when empty.
  Batch* Seal() {
    if (m_pPending == nullptr) return nullptr;
    Batch* batch = new Batch;
    for (const CTabulNode* node = m_pPending; node != nullptr; node = node->m_pNext) {
      const size_t at = batch->bytes.size();
      batch->bytes.resize(at + node->GetSize());
      node->Serialize(batch->bytes.data() + at);
      ++batch->records;
    }
    auto target = std::make_shared<FileTarget>();
    if (!m_szFolder.empty()) {
      std::vector<char> path(4096);
      path[0] = '\0';
      BuildFileName(m_context, m_szFolder.c_str(), m_kind, path.data(), path.size());
      target->path = path.data();
    }
    target->folder = m_szFolder;
    std::memcpy(static_cast<void*>(&target->context), &m_context, sizeof m_context);
    target->kind = m_kind;
    target->maxLogSize = m_dwMaxLogSize;
    batch->target = target;
    batch->owner = m_owner;
    batch->sequence = ++m_nSequence;
    ReserveHeldBytes(batch->bytes.size());
    return batch;
  }

  ETabulContext m_context;
  std::string m_szFolder;
  SlotKind m_kind = SlotKind::kStatistics;
  uint32_t m_dwMaxLogSize = 104857600u;
  CTabulNode* m_pPending = nullptr;
  std::shared_ptr<BatchOwner> m_owner = std::make_shared<BatchOwner>();
  uint64_t m_nSequence = 0;
};

// Writes the job's records now, behind what is queued: true when they are
// on disk; a batch that failed is taken out again (the job keeps its records).
inline bool WriteJob(TestJob* job) {
  if (job == nullptr) return true;
  Batch* batch = job->Seal();
  if (batch == nullptr) return true;
  const OwnerMark mark{job->m_owner.get(), batch->sequence};
  QueueBatch(batch, false);  // written by this caller, as a flush does
  return WaitForBatches(&mark, 1, SteadyMs() + 10000, AtDeadline::kDrop);
}

// Hands the job's records to a background write and deletes the job.
inline void StartBackgroundWrite(TestJob* job) {
  QueueBatch(job->Seal());
  delete job;
}

// Two log records of 21 and 24 bytes, dated 2016-03-14 12:34:56, as the
// format encodes them.
const char kRecord21[] = "70 6c 79 1e 5a 00 00 00 00 00 ff ff ff ff 00 00 00 00 00 00 00";
const char kRecord24[] = "70 6c 79 1e 00 00 00 00 00 00 07 00 00 00 03 00 00 00 00 00 03 61 62 63";

inline CTabulNodeLog* Record21() {
  CTabulNodeLog* record = MakeLog(-1);
  record->m_spanUsage = ETabulTimeSpan(static_cast<short>(90));
  return record;
}
inline CTabulNodeLog* Record24() { return MakeLog(7, "abc", 3); }

// Appends records to a job's chain.
inline void Add(TestJob* job, std::initializer_list<CTabulNode*> records) {
  CTabulNode** end = &job->m_pPending;
  while (*end != nullptr) end = &(*end)->m_pNext;
  for (CTabulNode* record : records) {
    *end = record;
    end = &record->m_pNext;
  }
}

}  // namespace etabul::testing
