/* The flat host's loader and clock on POSIX: dlopen, the plain names, the
 * monotonic clock, the XDG data folder. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "flat_host.h"

/* Through the generic function pointer type, which converts to any other. */
typedef void (*AnyFunction)(void);

static AnyFunction Find(void* module, const char* name) {
  AnyFunction function;
  void* address = dlsym(module, name);
  *(void**)&function = address;
  if (address == NULL) fprintf(stderr, "flat_host: %s not found\n", name);
  return function;
}

int LoadFlatApi(const char* library, FlatApi* api) {
  void* module = dlopen(library, RTLD_NOW);
  if (module == NULL) {
    fprintf(stderr, "flat_host: %s\n", dlerror());
    return 0;
  }
  api->Init = (TBL_HSESSION(*)(const ETabulContext*))Find(module, "TBL_Init");
  api->LogArgs = (void (*)(TBL_HSESSION, int32_t, const char*))Find(module, "TBL_LogArgs");
  api->Exit = (void (*)(TBL_HSESSION))Find(module, "TBL_Exit");
  return api->Init != NULL && api->LogArgs != NULL && api->Exit != NULL;
}

uint64_t ClockTicks(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

uint64_t ClockFrequency(void) { return 1000000000u; }

void LogFolder(char* buffer, size_t size) {
  const char* data = getenv("XDG_DATA_HOME");
  snprintf(buffer, size, "%s/Orlenn/Log", data != NULL ? data : "");
}
