// The loggers under test, with one interface the harness drives. ETabul is
// driven as a host drives the shared library, through its public header
// only: its flat functions (TBL_Init, TBL_LogArgs, TBL_Exit...) and its
// classes (ETabul::Start, Log, Stop...). The peer is spdlog's asynchronous
// logger writing the same events to a file, where it is installed.
// Open starts a logger; Close returns once it has written what it will
// write (TBL_Exit, Stop, or spdlog's flush and shutdown); CountOnDisk reads
// back how many of the bench's events reached the file.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ETabul.h"
#include "record_count.h"

#if defined(ETABUL_BENCH_WITH_SPDLOG)
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <spdlog/version.h>
#endif

namespace bench {

// The calls the latency rows time, in the table's order.
enum class Op { kLogText, kIncCounter };
constexpr Op kOps[] = {Op::kLogText, Op::kIncCounter};

inline const char* OpName(Op op) {
  return op == Op::kLogText ? "Log(id, text)" : "IncCounter(id, 1, text)";
}

// What the events carry: a short ASCII text. Each host thread logs ids of
// its own, so that counters of different threads never merge.
constexpr const char* kText = "document opened";
constexpr int32_t kEventId = 100;
constexpr int32_t kCounterId = 200;
constexpr int kMaxThreads = 64;

// Where each logger writes: ETabul under $XDG_DATA_HOME (Orlenn/Log), which
// the caller has set; spdlog in a folder of its own.
struct Folders {
  std::filesystem::path etabul;
  std::filesystem::path peer;
};

inline ETabulContext BenchContext() {
  ETabulContext context;
  std::memset(&context, 0, sizeof context);
  context.cbSize = sizeof context;
  context.nIdNumber = 4711;
  std::strcpy(context.szIdCode, "BENCH");
  context.adwVersion[0] = 1;
  std::strcpy(context.szOrigin, "bench");
  std::strcpy(context.szDatabaseName, "bench.db");
  return context;
}

// Log(id, text) records of the bench's event ids in ETabul's files.
inline uint64_t EtabulEventsOnDisk(const Folders& folders) {
  return CountRecordsInFolder(folders.etabul, kEventId, kEventId + kMaxThreads - 1);
}

// The flat functions, as a C host calls them.
class FlatSubject {
 public:
  static const char* Name() { return "flat"; }

  bool Open(const Folders& /*folders*/) {
    const ETabulContext context = BenchContext();
    m_session = TBL_Init(&context);
    return m_session != nullptr;
  }
  void Call(Op op, int thread) {
    if (op == Op::kLogText) {
      TBL_LogArgs(m_session, kEventId + thread, kText);
    } else {
      TBL_IncCounterValueArgs(m_session, kCounterId + thread, 1, kText);
    }
  }
  void LogText(int thread) { TBL_LogArgs(m_session, kEventId + thread, kText); }
  void Close() {
    TBL_Exit(m_session);
    m_session = nullptr;
  }
  static uint64_t CountOnDisk(const Folders& folders) { return EtabulEventsOnDisk(folders); }

 private:
  TBL_HSESSION m_session = nullptr;
};

// The classes, as a C++ host calls them.
class ClassSubject {
 public:
  static const char* Name() { return "class"; }

  bool Open(const Folders& /*folders*/) { return m_session.Start(BenchContext()); }
  void Call(Op op, int thread) {
    if (op == Op::kLogText) {
      m_session.Log(kEventId + thread, kText);
    } else {
      m_session.IncCounter(kCounterId + thread, 1, kText);
    }
  }
  void LogText(int thread) { m_session.Log(kEventId + thread, kText); }
  void Close() { m_session.Stop(); }
  static uint64_t CountOnDisk(const Folders& folders) { return EtabulEventsOnDisk(folders); }

 private:
  ETabul m_session;
};

#if defined(ETABUL_BENCH_WITH_SPDLOG)

// spdlog's asynchronous logger as its documentation sets it up: one worker
// thread, a queue of 8192 messages that blocks the caller when full, a
// basic file sink, the default pattern (date and time, name, level).
class SpdlogSubject {
 public:
  static const char* Name() { return "spdlog"; }

  bool Open(const Folders& folders) {
    m_pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(File(folders).string(), true);
    m_logger = std::make_shared<spdlog::async_logger>("bench", std::move(sink), m_pool,
                                                      spdlog::async_overflow_policy::block);
    return true;
  }

  // The same events as lines: the id and the text; a counter increment is
  // a line of its own (spdlog has no counters).
  void Call(Op op, int thread) {
    if (op == Op::kLogText) {
      m_logger->info("{} {}", kEventId + thread, kText);
    } else {
      m_logger->info("{} +1 {}", kCounterId + thread, kText);
    }
  }
  void LogText(int thread) { m_logger->info("{} {}", kEventId + thread, kText); }

  // The pool's destructor lets its worker drain the queue and joins it; the
  // last message then releases the logger, whose sink closes the file.
  void Close() {
    m_logger->flush();
    m_logger.reset();
    m_pool.reset();
  }

  static uint64_t CountOnDisk(const Folders& folders) {
    std::ifstream file(File(folders), std::ios::binary);
    uint64_t lines = 0;
    std::string line;
    while (std::getline(file, line)) ++lines;
    return lines;
  }

 private:
  static std::filesystem::path File(const Folders& folders) { return folders.peer / "spdlog.log"; }

  std::shared_ptr<spdlog::details::thread_pool> m_pool;
  std::shared_ptr<spdlog::async_logger> m_logger;
};

#endif

}  // namespace bench
