// The parts of an event's road, one at a time (Google Benchmark): what the
// host's thread pays per record, and what a writer pays per batch of 50.
// The end-to-end figures of etabul_bench are the sum of these; this program
// says which part weighs what. Writes under $XDG_DATA_HOME, like the table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ETabul.h"
#include "files/byte_buffer.h"
#include "files/crc32.h"
#include "files/file_naming.h"
#include "files/log_slot.h"
#include "files/records.h"
#include "files/write_queue.h"
#include "platform/env.h"

namespace {

using etabul::platform::Env;

constexpr const char* kText = "document opened";
constexpr uint32_t kBatch = 50;

// Everything is zeroed before the fields are set, so whatever this function leaves alone is zero,
// not stack garbage; the memset has to stay ahead of the assignments.
ETabulContext BenchContext() {
  ETabulContext context;
  std::memset(&context, 0, sizeof context);
  context.cbSize = sizeof context;
  context.nIdNumber = 4711;
  std::strcpy(context.szIdCode, "BENCH");
  std::strcpy(context.szOrigin, "bench");
  return context;
}

// One text of three pairs for both dictionary-text benchmarks, so that their figures can be
// compared.
std::string DictionaryText() {
  ETabulDictionnary dictionary;
  dictionary.SetValue("file", "report.docx");
  dictionary.SetValue("size", "48213");
  dictionary.SetValue("mode", "edit");
  return dictionary.Compute();
}

// Builds the batch in order, each new record hooked behind the tail; a count of 0 gives nullptr.
// The clock is read once and all records share that date. The caller owns the result.
CTabulNode* MakeChain(uint32_t count) {
  CTabulNode* head = nullptr;
  CTabulNode* tail = nullptr;
  ETabulDate now;
  now.SetNow();
  for (uint32_t i = 0; i < count; ++i) {
    CTabulNodeLog* record = new CTabulNodeLog();
    record->m_date = now;
    record->m_nId = 100;
    CTabulBuffer text(kText);
    record->m_text.Assign(text);
    (head == nullptr ? head : tail->m_pNext) = record;
    // The last record's m_pNext is not set here: the walk in BM_BatchEncode stops on null, so the
    // constructor has to leave it null.
    tail = record;
  }
  return head;
}

// XDG_DATA_HOME must be set, since a std::string cannot be built from a null pointer; main checks
// it before any benchmark runs.
std::string LogFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  return std::string(data) + "/Orlenn/Log";
}

// --- host thread, per record

void BM_ClockSetNow(benchmark::State& state) {
  ETabulDate date;
  for (auto _ : state) {
    date.SetNow();
    benchmark::DoNotOptimize(date);
  }
}
BENCHMARK(BM_ClockSetNow);

// The date is taken once, outside the loop, so the conversion is timed without the clock reading.
void BM_DateAsOffset(benchmark::State& state) {
  ETabulDate date;
  date.SetNow();
  for (auto _ : state) benchmark::DoNotOptimize(date.AsOffset());
}
BENCHMARK(BM_DateAsOffset);

void BM_RecordAllocate(benchmark::State& state) {
  for (auto _ : state) {
    CTabulNodeLog* record = new CTabulNodeLog();
    benchmark::DoNotOptimize(record);
    delete record;
  }
}
BENCHMARK(BM_RecordAllocate);

// The record outlives the loop: the figure covers building the buffer and assigning it, not
// allocating the record, which BM_RecordAllocate times.
void BM_TextAsciiToRecord(benchmark::State& state) {
  CTabulNodeLog record;
  for (auto _ : state) {
    CTabulBuffer text(kText);
    record.m_text.Assign(text);
    benchmark::DoNotOptimize(record.m_text.Data());
  }
}
BENCHMARK(BM_TextAsciiToRecord);

void BM_TextDictionaryToRecord(benchmark::State& state) {
  const std::string dictionary = DictionaryText();
  CTabulNodeLog record;
  for (auto _ : state) {
    CTabulBuffer text(dictionary.c_str());
    record.m_text.Assign(text);
    benchmark::DoNotOptimize(record.m_text.Data());
  }
}
BENCHMARK(BM_TextDictionaryToRecord);

// Calls the platform's conversion directly on the text BM_TextDictionaryToRecord uses, with no
// buffer or record, to show the conversion's own weight.
void BM_TextDictionaryConvert(benchmark::State& state) {
  const std::string dictionary = DictionaryText();
  Env* env = Env::Default();
  for (auto _ : state) {
    benchmark::DoNotOptimize(env->AnsiToUtf8(dictionary.data(), dictionary.size()));
  }
}
BENCHMARK(BM_TextDictionaryConvert);

void BM_DictionaryCompute(benchmark::State& state) {
  ETabulDictionnary dictionary;
  dictionary.SetValue("file", "report.docx");
  dictionary.SetValue("size", "48213");
  dictionary.SetValue("mode", "edit");
  for (auto _ : state) benchmark::DoNotOptimize(dictionary.Compute());
}
BENCHMARK(BM_DictionaryCompute);

// Building a dictionary of n pairs: linear in its length, as the text only
// moves when it outgrows its room.
void BM_DictionaryBuild(benchmark::State& state) {
  const int64_t pairs = state.range(0);
  for (auto _ : state) {
    ETabulDictionnary dictionary;
    for (int64_t i = 0; i < pairs; ++i) dictionary.SetValue("key", "value");
    benchmark::DoNotOptimize(dictionary.Compute());
  }
  // Counting pairs, not iterations, gives a rate that can be compared between the three sizes: if
  // building is linear, it stays about the same.
  state.SetItemsProcessed(state.iterations() * pairs);
}
BENCHMARK(BM_DictionaryBuild)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The builder and the queue, with a threshold that is never reached (the
// queue is emptied now and then outside the timing).
void BM_SlotLogNoHandOver(benchmark::State& state) {
  CTabulFile slot(BenchContext(), 0, 0, 0xFFFFFFFFu);
  ETabulDate now;
  now.SetNow();
  const ETabulTimeSpanSet spans;
  uint32_t queued = 0;
  for (auto _ : state) {
    slot.Log(100, now, spans, kText);
    // Flushing every 10000 records bounds the memory the queue takes. With 25000 iterations it
    // happens after 10000 and 20000, and 5000 records are still queued when the loop ends.
    if (++queued == 10000) {
      state.PauseTiming();
      slot.Flush();
      queued = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SlotLogNoHandOver);

void BM_SlotIncCounterMerge(benchmark::State& state) {
  CTabulFile slot(BenchContext(), 0, 0, 50);
  // Ids 200 to 207 are counted once beforehand, so the timed calls repeat the last of them and
  // never bring a new id.
  for (int id = 0; id < 8; ++id) slot.IncCounter(200 + id, 1, nullptr);
  for (auto _ : state) slot.IncCounter(207, 1, nullptr);
}
BENCHMARK(BM_SlotIncCounterMerge);

// What the host's thread pays to hand a batch to a background writer (the
// writer itself is the no-op; its end is awaited outside the timing).
std::atomic<int> g_started{0};
void Nothing(void*) { g_started.fetch_add(1); }

void BM_HandOverStartThread(benchmark::State& state) {
  Env* env = Env::Default();
  // g_started is global and keeps its value when the library calls this function again with
  // another iteration count, so the expected value starts from it, not from 0.
  int expected = g_started.load();
  for (auto _ : state) {
    // Only a successful start is counted; counting a failed one would leave the wait below
    // spinning forever.
    if (env->StartThread(Nothing, nullptr)) ++expected;
    state.PauseTiming();
    while (g_started.load() != expected) {
    }
    state.ResumeTiming();
  }
}
// Wall time decides here, as the calling thread's CPU time would miss what it spends blocked while
// the thread is started.
BENCHMARK(BM_HandOverStartThread)->UseRealTime();

// --- writer, per batch of 50 records

void BM_BatchEncode(benchmark::State& state) {
  std::unique_ptr<CTabulNode> chain(MakeChain(kBatch));
  // Room for 64 bytes a record, 3200 in all. Serialize is given no limit, so a longer kText needs
  // a larger factor. In the log file format a record of this text takes 36 bytes: 20 fixed, 1 for
  // the length, 15 of text.
  std::vector<unsigned char> out(kBatch * 64);
  for (auto _ : state) {
    size_t at = 0;
    for (const CTabulNode* node = chain.get(); node != nullptr; node = node->m_pNext) {
      node->Serialize(out.data() + at);
      // GetSize must match what Serialize wrote, as the next record starts right behind this one.
      at += node->GetSize();
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BatchEncode);

void BM_BatchCrc(benchmark::State& state) {
  // 50 records of 36 bytes, the 1800 bytes a batch of kText comes to; keep the 36 in step with
  // that text.
  std::vector<unsigned char> bytes(kBatch * 36, 0x5A);
  for (auto _ : state) {
    benchmark::DoNotOptimize(etabul::Crc32Continue(0, bytes.data(), bytes.size()));
  }
}
BENCHMARK(BM_BatchCrc);

void BM_BatchFileName(benchmark::State& state) {
  const ETabulContext context = BenchContext();
  const std::string folder = LogFolder();
  char path[4096];
  for (auto _ : state) {
    BuildFileName(context, folder.c_str(), 0, 0, path, sizeof path);
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_BatchFileName);

// The cost depends on what the folder holds at that moment, files left by other benchmarks
// included, since main clears it only at the end.
void BM_BatchFolderSize(benchmark::State& state) {
  const std::string folder = LogFolder();
  Env* env = Env::Default();
  for (auto _ : state) benchmark::DoNotOptimize(env->FolderSize(folder));
}
BENCHMARK(BM_BatchFolderSize);

void BM_BatchOpenClose(benchmark::State& state) {
  const ETabulContext context = BenchContext();
  const std::string folder = LogFolder();
  char path[4096];
  BuildFileName(context, folder.c_str(), 0, 0, path, sizeof path);
  Env* env = Env::Default();
  for (auto _ : state) {
    // The pointer goes out of scope in each iteration, inside the timing, so destroying the file
    // object is part of the figure.
    std::unique_ptr<etabul::platform::LogFile> file;
    env->OpenLogFile(path, &file);
    benchmark::DoNotOptimize(file.get());
  }
}
BENCHMARK(BM_BatchOpenClose);

void BM_BatchWriteJob(benchmark::State& state) {
  CTabulFile slot(BenchContext(), 0, 0, 0xFFFFFFFFu);
  ETabulDate now;
  now.SetNow();
  const ETabulTimeSpanSet spans;
  for (auto _ : state) {
    state.PauseTiming();
    // Queueing the batch is not timed, and the threshold is out of reach, so the 50 records wait
    // for the Flush below.
    for (uint32_t i = 0; i < kBatch; ++i) slot.Log(100, now, spans, kText);
    state.ResumeTiming();
    benchmark::DoNotOptimize(slot.Flush());
  }
  // Counted in records, 50 an iteration, so the rate can be set beside the per-record figures.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_BatchWriteJob);

}  // namespace

int main(int argc, char** argv) {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative path is refused as well as a missing one. This check must come before the first
  // LogFolder call.
  if (data == nullptr || data[0] != '/') {
    std::fprintf(stderr, "etabul_micro writes under $XDG_DATA_HOME: set it to a scratch folder\n");
    return 2;
  }
  std::error_code error;
  std::filesystem::create_directories(LogFolder(), error);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removes the whole Orlenn folder, whatever was in it before the run, hence the demand for a
  // scratch folder.
  std::filesystem::remove_all(std::string(data) + "/Orlenn", error);
  return 0;
}
