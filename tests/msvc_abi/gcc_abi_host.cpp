// The session script run by a host built with MinGW's GCC (GCC's C++ ABI),
// into the folder "gcc-abi" below the current one.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>  // std::bad_alloc, named by the script

#include "session_script.h"

int main() {
  char folder[MAX_PATH + 16] = {};
  if (GetCurrentDirectoryA(MAX_PATH, folder) == 0) return 2;
  std::strcat(folder, "\\gcc-abi");
  CreateDirectoryA(folder, nullptr);
  int failed = 0;
  script::Run(folder, [&](bool ok, const char* what) {
    if (!ok) {
      std::printf("FAILED: %s\n", what);
      ++failed;
    }
  });
  // No script::OutOfMemory here: the DLL and this program each link their
  // own copy of GCC's unwinder, so a GCC exception cannot pass from one to
  // the other.
  std::printf("GCC-ABI host: %d failed\n", failed);
  return failed == 0 ? 0 : 1;
}
