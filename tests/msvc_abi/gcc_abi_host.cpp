// The session script run by a host built with MinGW's GCC (GCC's C++ ABI),
// into the folder "gcc-abi" below the current one.
#include <windows.h>

#include <cstdio>
#include <cstring>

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
  std::printf("GCC-ABI host: %d failed\n", failed);
  return failed == 0 ? 0 : 1;
}
