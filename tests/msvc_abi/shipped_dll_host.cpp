// A small C++ host as a user of Microsoft's compiler writes one: compiled in
// Microsoft's mode, linked by lld-link against ETabul.lib alone (no test
// copy of the DLL, no hook), run beside the DLL that ETabul.lib belongs to.
// A session logs, a snapshot thread runs one counter derived here and stops,
// the session stops; then its two files (statistics, and this week's
// snapshot in "Weekly") must exist with records beyond their header, and
// are removed.
// Prints "shipped DLL host: ok" and exits 0 on success.
#include "ETabul.h"

extern "C" {
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) void* __stdcall GetProcessHeap();
__declspec(dllimport) void* __stdcall HeapAlloc(void* heap, unsigned long flags, size_t bytes);
__declspec(dllimport) int __stdcall HeapFree(void* heap, unsigned long flags, void* block);
__declspec(dllimport) long __stdcall SHGetFolderPathA(void* owner, int folder, void* token,
                                                      unsigned long flags, char* path);
__declspec(dllimport) int __stdcall DeleteFileA(const char* path);
__declspec(dllimport) int __stdcall CopyFileA(const char* from, const char* to, int failIfExists);
__declspec(dllimport) void* __stdcall FindFirstFileA(const char* pattern, void* found);
__declspec(dllimport) int __stdcall FindNextFileA(void* search, void* found);
__declspec(dllimport) int __stdcall FindClose(void* search);
__declspec(dllimport) int printf(const char* format, ...);
__declspec(dllimport) int fflush(void* stream);
}

// What the compiler's runtime gives such a program: the heap.
void* operator new(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes != 0 ? bytes : 1); }
void operator delete(void* block) noexcept { HeapFree(GetProcessHeap(), 0, block); }
void operator delete(void* block, size_t) noexcept { HeapFree(GetProcessHeap(), 0, block); }

namespace {

const char kCode[] = "shippedhost";

// WIN32_FIND_DATAA, the fields read here and room for the rest.
struct FindData {
  unsigned long attributes;
  unsigned long times[6];
  unsigned long sizeHigh;
  unsigned long sizeLow;
  unsigned long reserved[2];
  char name[260];
  char shortName[14];
};

void Append(char* to, size_t size, const char* text) {
  size_t at = 0;
  while (to[at] != '\0') ++at;
  while (*text != '\0' && at + 1 < size) to[at++] = *text++;
  to[at] = '\0';
}

int Fail(const char* what) {
  printf("shipped DLL host: FAILED: %s\n", what);
  return 1;
}

// Writes one value per pass, counts its passes and its deletion.
class Counter : public ETabulSnapCounter {
 public:
  Counter(const ETabulSnapshotThread* thread, int* deleted)
      : ETabulSnapCounter(thread), m_deleted(deleted) {}
  ~Counter() { ++*m_deleted; }
  bool Snap(ETabulSnapshot* snapshot) {
    ++m_calls;
    snapshot->SetValue("host counter", 41u + m_calls);
    return true;
  }
  int Calls() const { return m_calls; }

 private:
  int* m_deleted;
  int m_calls = 0;
};

// Removes the files of kCode in one folder of the library's (below
// Orlenn\Log\), first copied into the working folder's "kept" when there
// is one (for a reader to check them); returns how many there were, or -1
// when one held no more than its header.
int RemoveFiles(const char* subfolder) {
  char folder[300] = {};
  if (SHGetFolderPathA(nullptr, 0x001c /* CSIDL_LOCAL_APPDATA */, nullptr, 0, folder) != 0) {
    return -1;
  }
  Append(folder, sizeof folder, "\\Orlenn\\Log\\");
  Append(folder, sizeof folder, subfolder);
  char pattern[400] = {};
  Append(pattern, sizeof pattern, folder);
  Append(pattern, sizeof pattern, "_");
  Append(pattern, sizeof pattern, kCode);
  Append(pattern, sizeof pattern, "_*.log");
  FindData found;
  void* search = FindFirstFileA(pattern, &found);
  if (search == reinterpret_cast<void*>(-1)) return 0;
  int files = 0;
  bool small = false;
  do {
    ++files;
    small = small || (found.sizeHigh == 0 && found.sizeLow <= 149);
    char path[600] = {};
    Append(path, sizeof path, folder);
    Append(path, sizeof path, found.name);
    printf("%s%s: %lu bytes\n", subfolder, found.name, found.sizeLow);
    char kept[400] = {};
    Append(kept, sizeof kept, "kept\\");
    Append(kept, sizeof kept, found.name);
    CopyFileA(path, kept, 0);  // fails, as it may, without the folder
    DeleteFileA(path);
  } while (FindNextFileA(search, &found) != 0);
  FindClose(search);
  return small ? -1 : files;
}

int HostMain() {
  ETabulContext context;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&context);
  for (unsigned i = 0; i < sizeof context; ++i) bytes[i] = 0;
  context.cbSize = sizeof context;
  for (unsigned i = 0; i < sizeof kCode; ++i) context.szIdCode[i] = kCode[i];

  ETabul session;
  if (!session.Start(context)) return Fail("Start");
  session.Log(1, "from a host linked against ETabul.lib");
  ETabulSnapshotThread* thread = session.AllocSnapshotThread(true);
  if (thread == nullptr) return Fail("AllocSnapshotThread");
  int deleted = 0;
  Counter* counter = new Counter(thread, &deleted);
  thread->Add(counter);
  counter->Release();
  thread->SyncRun();
  thread->Stop();
  const int calls = counter->Calls();
  if (thread->Release() != 0) return Fail("thread Release");
  if (calls != 1) return Fail("the counter's pass");
  if (deleted != 1) return Fail("the counter deleted by its own destructor");
  if (!session.Stop()) return Fail("Stop");
  const int stats = RemoveFiles("");
  const int weekly = RemoveFiles("Weekly\\");
  if (stats != 1) return Fail("the statistics file");
  if (weekly != 1) return Fail("this week's snapshot file");
  printf("shipped DLL host: ok\n");
  return 0;
}

}  // namespace

extern "C" void mainCRTStartup() {
  const int result = HostMain();
  fflush(nullptr);
  ExitProcess(static_cast<unsigned>(result));
}
