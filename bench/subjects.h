// The loggers under test, with one interface the harness drives: ETabul's
// session, and (where it is installed) spdlog's asynchronous logger writing
// the same events to a file. Open starts a logger that writes into a
// folder; Close returns once every event is in its file.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ETabul.h"
#include "files/write_queue.h"

#if defined(ETABUL_BENCH_WITH_SPDLOG)
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <spdlog/version.h>
#endif

namespace bench {

// The calls of the table, in its order.
enum class Op { kLogText, kLogDictionary, kIncCounter, kLogId };
constexpr Op kOps[] = {Op::kLogText, Op::kLogDictionary, Op::kIncCounter, Op::kLogId};

inline const char* OpName(Op op) {
  switch (op) {
    case Op::kLogText:
      return "Log(id, text)";
    case Op::kLogDictionary:
      return "Log(id, dictionary)";
    case Op::kIncCounter:
      return "IncCounter(id)";
    case Op::kLogId:
      return "Log(id)";
  }
  return "?";
}

// What the events carry: a short ASCII text, and a dictionary of three pairs.
constexpr const char* kText = "document opened";
constexpr int32_t kEventId = 100;
constexpr int32_t kCounterId = 200;

// Bytes a log record takes in the file: 20 fixed, the LEB128 length, the text.
inline uint64_t LogRecordBytes(size_t textLength) {
  return 20 + (textLength < 128 ? 1 : 2) + textLength;
}

// Sum of the record counts in the headers of the log files of a folder.
inline uint64_t RecordBytesInFolder(const std::filesystem::path& folder) {
  uint64_t total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    unsigned char header[5] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) continue;
    total += uint64_t{header[1]} | uint64_t{header[2]} << 8 | uint64_t{header[3]} << 16 |
             uint64_t{header[4]} << 24;
  }
  return total;
}

class EtabulSubject {
 public:
  static const char* Name() { return "ETabul"; }

  EtabulSubject() {
    m_dictionary.SetValue("file", "report.docx");
    m_dictionary.SetValue("size", "48213");
    m_dictionary.SetValue("mode", "edit");
  }

  // The session writes under $XDG_DATA_HOME, which the caller has set.
  bool Open(const std::filesystem::path& /*folder*/) {
    ETabulContext context;
    std::memset(&context, 0, sizeof context);
    context.cbSize = sizeof context;
    context.nIdNumber = 4711;
    std::strcpy(context.szIdCode, "BENCH");
    context.adwVersion[0] = 1;
    std::strcpy(context.szOrigin, "bench");
    std::strcpy(context.szDatabaseName, "bench.db");
    return m_session.Start(context);
  }

  void Call(Op op, int thread) {
    switch (op) {
      case Op::kLogText:
        m_session.Log(kEventId + thread, kText);
        break;
      case Op::kLogDictionary:
        m_session.Log(kEventId + thread, m_dictionary);
        break;
      case Op::kIncCounter:
        m_session.IncCounter(kCounterId + thread);
        break;
      case Op::kLogId:
        m_session.Log(kEventId + thread);
        break;
    }
  }
  void LogText(int thread) { m_session.Log(kEventId + thread, kText); }

  // Stop writes what is pending; the background writes still running are
  // waited for too, so that every record is in its file.
  bool Close() {
    const bool stopped = m_session.Stop();
    return etabul::WaitForBackgroundWrites(600000) && stopped;
  }

  // Whether the folder's files hold exactly the records of `events` calls of
  // LogText and the session's start and end records.
  static bool Verify(const std::filesystem::path& logFolder, uint64_t events) {
    const uint64_t expected = 2 * LogRecordBytes(0) + events * LogRecordBytes(std::strlen(kText));
    return RecordBytesInFolder(logFolder) == expected;
  }

 private:
  ETabul m_session;
  ETabulDictionnary m_dictionary;
};

#if defined(ETABUL_BENCH_WITH_SPDLOG)

// spdlog's asynchronous logger as its documentation sets it up: one worker
// thread, a queue of 8192 messages that blocks the caller when full, a
// basic file sink, the default pattern (date and time, name, level).
class SpdlogSubject {
 public:
  static const char* Name() { return "spdlog"; }

  SpdlogSubject() {
    ETabulDictionnary dictionary;
    dictionary.SetValue("file", "report.docx");
    dictionary.SetValue("size", "48213");
    dictionary.SetValue("mode", "edit");
    m_dictionaryText = dictionary.Compute();
  }

  bool Open(const std::filesystem::path& folder) {
    m_path = folder / "spdlog.log";
    m_pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(m_path.string(), true);
    m_logger = std::make_shared<spdlog::async_logger>("bench", std::move(sink), m_pool,
                                                      spdlog::async_overflow_policy::block);
    return true;
  }

  // The same events as lines: the id and the text; a counter increment is
  // a line of its own (spdlog has no counters).
  void Call(Op op, int thread) {
    switch (op) {
      case Op::kLogText:
        m_logger->info("{} {}", kEventId + thread, kText);
        break;
      case Op::kLogDictionary:
        m_logger->info("{} {}", kEventId + thread, m_dictionaryText);
        break;
      case Op::kIncCounter:
        m_logger->info("{} +1", kCounterId + thread);
        break;
      case Op::kLogId:
        m_logger->info("{}", kEventId + thread);
        break;
    }
  }
  void LogText(int thread) { m_logger->info("{} {}", kEventId + thread, kText); }

  // The pool's destructor lets its worker drain the queue and joins it; the
  // last message then releases the logger, whose sink closes the file.
  bool Close() {
    m_logger->flush();
    m_logger.reset();
    m_pool.reset();
    return true;
  }

  static bool Verify(const std::filesystem::path& folder, uint64_t events) {
    std::ifstream file(folder / "spdlog.log", std::ios::binary);
    uint64_t lines = 0;
    std::string line;
    while (std::getline(file, line)) ++lines;
    return lines == events;
  }

 private:
  std::filesystem::path m_path;
  std::string m_dictionaryText;
  std::shared_ptr<spdlog::details::thread_pool> m_pool;
  std::shared_ptr<spdlog::async_logger> m_logger;
};

#endif

}  // namespace bench
