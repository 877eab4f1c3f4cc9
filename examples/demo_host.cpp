// Demo host: one session of a made-up drawing application, "Plan Studio",
// through the library's public classes. Each call below becomes a record in
// a log file; etabul-dump then shows what was written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ETabul.h"

namespace {

// Event ids are the host's own choice; the library reserves -1, -16, -22.
const int32_t kDocumentOpened = 100;
const int32_t kExport = 200;
const int32_t kEditing = 300;
const int32_t kUndo = 400;
const int32_t kZoom = 401;
const int32_t kSaveFailed = 500;

// Counters that the snapshot thread samples into this week's snapshot file.
class DocumentsCounter : public ETabulSnapCounter {
 public:
  explicit DocumentsCounter(const ETabulSnapshotThread* thread) : ETabulSnapCounter(thread) {}
  bool Snap(ETabulSnapshot* snapshot) override {
    snapshot->SetValue("documents_open", 3);
    snapshot->SetValue("recent_files", 8);
    return true;
  }
};

class CacheCounter : public ETabulSnapCounter {
 public:
  explicit CacheCounter(const ETabulSnapshotThread* thread) : ETabulSnapCounter(thread) {}
  bool Snap(ETabulSnapshot* snapshot) override {
    snapshot->SetValue("cache_kib", 2048);
    return true;
  }
};

// A second machine of the fleet: another identity, and a newer version.
struct Machine {
  int64_t number = 4711;
  std::string code = "DEMO";
  uint32_t version[4] = {7, 2, 0, 1234};
};

ETabulContext MakeContext(const Machine& machine) {
  ETabulContext context;
  std::memset(&context, 0, sizeof context);
  context.cbSize = sizeof context;
  context.nIdNumber = machine.number;  // who: an identity number and code
  std::snprintf(context.szIdCode, sizeof context.szIdCode, "%.13s", machine.code.c_str());
  // which application and version
  context.guidApplication =
      GUID{0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
  for (int i = 0; i < 4; ++i) context.adwVersion[i] = machine.version[i];
  // which database is open
  for (int i = 0; i < 16; ++i) context.abDatabaseId[i] = static_cast<unsigned char>(i + 1);
  std::strcpy(context.szDatabaseName, "projects.db");
  // the origin text keys every log record (the "key" column)
  std::strcpy(context.szOrigin, "plan-studio/desktop");
  // host values: carried into the file header, meaning left to the host
  context.dwInfo1 = 1;
  context.bInfo3 = true;
  context.dateInfo7.wYear = 2016;  // e.g. the installation date
  context.dateInfo7.wMonth = 3;
  context.dateInfo7.wDay = 14;
  context.dateInfo7.wHour = 12;
  context.dateInfo7.wMinute = 34;
  context.dateInfo7.wSecond = 56;
  return context;
}

}  // namespace

// demo_host [NUMBER CODE [VERSION]]: the identity and version of the
// machine it plays (4711 DEMO 7.2.0.1234 without arguments).
int main(int argc, char** argv) {
  Machine machine;
  if (argc >= 3) {
    machine.number = std::strtoll(argv[1], nullptr, 10);
    machine.code = argv[2];
  }
  if (argc >= 4 && std::sscanf(argv[3], "%u.%u.%u.%u", &machine.version[0], &machine.version[1],
                               &machine.version[2], &machine.version[3]) != 4) {
    std::fprintf(stderr, "demo host: a version reads like 7.2.0.1234\n");
    return 2;
  }
  ETabul session;
  session.Start(MakeContext(machine));  // queues the session-start record (id -1)
  std::printf("demo host: session of Plan Studio %u.%u.%u.%u, identity %lld/%s\n",
              machine.version[0], machine.version[1], machine.version[2], machine.version[3],
              static_cast<long long>(machine.number), machine.code.c_str());

  // An event with its own date and three durations: usage, load, save.
  ETabulDate opened;
  opened.SetNow();
  session.Log(opened,
              ETabulTimeSpanSet(ETabulTimeSpan(90, ETabulTimeSpan::Seconds),
                                ETabulTimeSpan(2, ETabulTimeSpan::Seconds),
                                ETabulTimeSpan(1, ETabulTimeSpan::Seconds)),
              kDocumentOpened, "plan.drw");
  std::printf("  Log         id %d  \"plan.drw\", usage 90s, load 2s, save 1s\n", kDocumentOpened);

  // An event whose text is a dictionary of key/value pairs.
  ETabulDictionnary values;
  values.SetValue("format", "pdf");
  values.SetValue("pages", "12");
  session.Log(kExport, values);
  std::printf("  Log         id %d  dictionary format=pdf, pages=12\n", kExport);

  // A long duration is stored in hours.
  ETabulDate now;
  now.SetNow();
  session.Log(now, ETabulTimeSpanSet(3, ETabulTimeSpan::Hours), kEditing, "editing");
  std::printf("  Log         id %d  \"editing\", usage 3 hours\n", kEditing);

  // Counters: increments merge into the pending record of the same id.
  for (int i = 0; i < 5; ++i) session.IncCounter(kUndo);
  session.IncCounter(kZoom, 3, "zoom in");
  std::printf("  IncCounter  id %d  five times by 1 (one record, value 5)\n", kUndo);
  std::printf("  IncCounter  id %d  by 3\n", kZoom);

  // A snapshot thread samples two counters into this week's snapshot file.
  if (ETabulSnapshotThread* thread = session.AllocSnapshotThread(false)) {
    DocumentsCounter* documents = new DocumentsCounter(thread);
    CacheCounter* cache = new CacheCounter(thread);
    thread->Add(documents);
    thread->Add(cache);
    documents->Release();  // the thread holds them now
    cache->Release();
    thread->AsyncRun();  // one pass on a background thread ...
    thread->Stop();      // ... waited for here; the pass writes the snapshot file
    thread->Release();
    std::printf("  Snapshot    documents_open=3, recent_files=8, cache_kib=2048\n");
  } else {
    std::printf("  Snapshot    skipped: this week's snapshot file exists already\n");
  }

  // A failed assertion: an error record with three texts and a data block.
  // It also writes everything pending in every file at once.
  const unsigned char state[16] = {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const bool saved = false;
  session.Assert(saved, kSaveFailed, "save failed", "plan.drw", "disk full", sizeof state, state);
  std::printf("  Assert      id %d  \"save failed\", 16 bytes of data (writes everything now)\n",
              kSaveFailed);

  // After that write a new increment starts a new record: a counter's total
  // is the sum of its records.
  session.IncCounter(kUndo);
  std::printf("  IncCounter  id %d  once more (a new record: the total is the sum)\n", kUndo);

  const bool written = session.Stop();  // session-end record (id -16), then writes all
  std::printf("  Stop        %s\n", written ? "all records written" : "a write FAILED");
  return written ? 0 : 1;
}
