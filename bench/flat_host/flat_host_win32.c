/* The flat host's loader and clock on Windows: LoadLibraryA, the decorated
 * __stdcall names, the performance counter, the shell's folder. */
#include <shlobj.h>
#include <stdio.h>
#include <windows.h>

#include "flat_host.h"

static FARPROC Find(HMODULE module, const char* name) {
  FARPROC address = GetProcAddress(module, name);
  if (address == NULL) fprintf(stderr, "flat_host: %s not found\n", name);
  return address;
}

int LoadFlatApi(const char* library, FlatApi* api) {
  HMODULE module = LoadLibraryA(library);
  if (module == NULL) {
    fprintf(stderr, "flat_host: cannot load %s (error %lu)\n", library, GetLastError());
    return 0;
  }
  /* The plain names, which both the 32-bit and the 64-bit DLL export. */
  api->Init =
      (TBL_HSESSION(__stdcall*)(const ETabulContext*))(void (*)(void))Find(module, "TBL_Init");
  api->LogArgs = (void(__stdcall*)(TBL_HSESSION, int32_t, const char*))(void (*)(void))Find(
      module, "TBL_LogArgs");
  api->Exit = (void(__stdcall*)(TBL_HSESSION))(void (*)(void))Find(module, "TBL_Exit");
  return api->Init != NULL && api->LogArgs != NULL && api->Exit != NULL;
}

uint64_t ClockTicks(void) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return (uint64_t)now.QuadPart;
}

uint64_t ClockFrequency(void) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return (uint64_t)frequency.QuadPart;
}

void LogFolder(char* buffer, size_t size) {
  char folder[MAX_PATH + 1];
  if (SHGetFolderPathA(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, folder) != S_OK) {
    folder[0] = '\0';
  }
  snprintf(buffer, size, "%s\\Orlenn\\Log", folder);
}
