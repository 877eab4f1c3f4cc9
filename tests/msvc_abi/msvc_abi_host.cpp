// The session script run by a host built with clang in Microsoft's mode
// (Microsoft's C++ ABI), into the folder "msvc-abi" below the current one,
// then an allocation failure inside the library. Like a program of Microsoft's compiler, it
// catches by the runtime of msvcrt.dll; it brings no C++ library, so the
// few pieces such a program takes from its compiler's runtime are here.
#include "ETabul.h"

extern "C" {
__declspec(dllimport) unsigned long __stdcall GetCurrentDirectoryA(unsigned long size, char* path);
__declspec(dllimport) int __stdcall CreateDirectoryA(const char* path, void* security);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) void* __stdcall GetProcessHeap();
__declspec(dllimport) void* __stdcall HeapAlloc(void* heap, unsigned long flags, size_t bytes);
__declspec(dllimport) int __stdcall HeapFree(void* heap, unsigned long flags, void* block);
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
void* operator new[](size_t bytes) { return operator new(bytes); }
void operator delete[](void* block) noexcept { operator delete(block); }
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

int HostMain() {
  char folder[300] = {};
  if (GetCurrentDirectoryA(260, folder) == 0) return 2;
  char* end = folder;
  while (*end != '\0') ++end;
  script::Copy(end, "\\msvc-abi");
  CreateDirectoryA(folder, nullptr);
  script::Run(folder, Expect);
  script::OutOfMemory(Expect);
  printf("MSVC-ABI host: %d failed\n", g_failed);
  return g_failed == 0 ? 0 : 1;
}

}  // namespace

extern "C" void mainCRTStartup() {
  const int result = HostMain();
  fflush(nullptr);
  ExitProcess(static_cast<unsigned>(result));
}
