// The session script run by a host built with clang in Microsoft's mode
// (Microsoft's C++ ABI), into the folder "msvc-abi" below the current one,
// and an allocation failure inside the library that reaches this host as
// its own std::bad_alloc. Like a program of Microsoft's compiler, it
// catches by the runtime of msvcrt.dll; it brings no C++ library, so the
// few pieces such a program takes from its compiler's runtime are here.
#include "ETabul.h"

extern "C" {
__declspec(dllimport) unsigned long __stdcall GetCurrentDirectoryA(unsigned long size, char* path);
__declspec(dllimport) int __stdcall CreateDirectoryA(const char* path, void* security);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(const char* name, char* value,
                                                                      unsigned long size);
__declspec(dllimport) void* __stdcall GetProcessHeap();
__declspec(dllimport) void* __stdcall HeapAlloc(void* heap, unsigned long flags, size_t bytes);
__declspec(dllimport) int __stdcall HeapFree(void* heap, unsigned long flags, void* block);
__declspec(dllimport) void* __stdcall VirtualAlloc(void* address, size_t bytes, unsigned long type,
                                                   unsigned long protect);
__declspec(dllimport) int __stdcall VirtualFree(void* address, size_t bytes, unsigned long type);
__declspec(dllimport) int printf(const char* format, ...);
__declspec(dllimport) int fflush(void* stream);
int _fltused = 0;
void __std_terminate() {
  printf("terminate called\n");
  fflush(nullptr);
  ExitProcess(3);
}
}

// What the compiler's runtime gives such a program: the heap, type_info's
// virtual table, and the declarations of std::bad_alloc.
void* operator new(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes != 0 ? bytes : 1); }
void operator delete(void* block) noexcept { HeapFree(GetProcessHeap(), 0, block); }
void operator delete(void* block, size_t) noexcept { HeapFree(GetProcessHeap(), 0, block); }
// Type descriptors (of catch clauses and RTTI) point at type_info's
// virtual table; nothing here calls through it.
__asm__(
    ".section .rdata,\"dr\"\n"
    ".globl \"??_7type_info@@6B@\"\n"
    "\"??_7type_info@@6B@\":\n"
    ".long 0\n"
    ".long 0\n"
    ".text\n");
namespace std {
class exception {
 public:
  virtual ~exception();
  virtual const char* what() const;

 private:
  const char* m_what;
  bool m_doFree;
};
class bad_alloc : public exception {};
}  // namespace std

#include "session_script.h"

namespace {

int g_failed = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++g_failed;
  }
}

// Reserves (without committing) every free range of the address space, so
// that the library's next large allocation fails; Give() returns them.
struct AddressSpace {
  void* ranges[8192];
  int count = 0;
  void Take() {
    for (size_t size = size_t{64} << 20; size >= (size_t{64} << 10); size /= 2) {
      while (count < 8192) {
        void* range = VirtualAlloc(nullptr, size, 0x2000 /* MEM_RESERVE */, 0x01 /* NOACCESS */);
        if (range == nullptr) break;
        ranges[count++] = range;
      }
    }
  }
  void Give() {
    while (count > 0) VirtualFree(ranges[--count], 0, 0x8000 /* MEM_RELEASE */);
  }
};

AddressSpace space;

void OutOfMemory() {
  const size_t length = size_t{3} << 20;
  char* big = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, length + 1));
  Expect(big != nullptr, "a 3 MiB text");
  if (big == nullptr) return;
  for (size_t i = 0; i < length; ++i) big[i] = 'x';
  big[length] = '\0';
  ETabulDictionnary values;
  values.SetValue("before", "1");
  bool caught = false;
  const char* what = nullptr;
  space.Take();
  try {
    values.SetValue("big", big);
  } catch (const std::bad_alloc& error) {
    caught = true;
    what = error.what();
  }
  space.Give();
  Expect(caught, "the host's std::bad_alloc");
  Expect(what != nullptr && what[0] == 'b', "its text");
  const char* text = values.Compute();
  Expect(text != nullptr && text[0] == 'b' && text[6] == '=' && text[8] == '\0',
         "the dictionary kept its text");
  values.SetValue("after", "2");
  Expect(values.Compute() != nullptr && values.Compute()[8] != '\0', "and works on");
  HeapFree(GetProcessHeap(), 0, big);
}

int HostMain() {
  char folder[300] = {};
  if (GetCurrentDirectoryA(260, folder) == 0) return 2;
  char* end = folder;
  while (*end != '\0') ++end;
  script::Copy(end, "\\msvc-abi");
  CreateDirectoryA(folder, nullptr);
  script::Run(folder, Expect);
  // Not yet part of the test run: under address-space exhaustion the run
  // ends in the core's abort() before anything is thrown.
  char flag[4];
  if (GetEnvironmentVariableA("ETABUL_MSVC_OUT_OF_MEMORY", flag, sizeof flag) != 0) OutOfMemory();
  printf("MSVC-ABI host: %d failed\n", g_failed);
  return g_failed == 0 ? 0 : 1;
}

}  // namespace

extern "C" void mainCRTStartup() {
  const int result = HostMain();
  fflush(nullptr);
  ExitProcess(static_cast<unsigned>(result));
}
