/* The flat-function host of the Windows-against-Linux benchmark: one C
 * program that loads the library by name, finds its functions, logs a
 * stream of events from one thread and ends the session. The loader and the
 * clock are the platform's (flat_host_posix.c, flat_host_win32.c); the run
 * itself is the same code everywhere (flat_host.c). */
#ifndef ETABUL_BENCH_FLAT_HOST_H
#define ETABUL_BENCH_FLAT_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "ETabul.h"

typedef struct FlatApi {
  TBL_HSESSION(ETABUL_CALL* Init)(const ETabulContext* context);
  void(ETABUL_CALL* LogArgs)(TBL_HSESSION session, int32_t id, const char* text);
  void(ETABUL_CALL* Exit)(TBL_HSESSION session);
} FlatApi;

/* Loads the library and finds the three functions (on Windows by their
 * decorated names); 0 on failure, with a message on stderr. */
int LoadFlatApi(const char* library, FlatApi* api);

/* A monotonic clock's count and its ticks per second. */
uint64_t ClockTicks(void);
uint64_t ClockFrequency(void);

/* The folder the library writes its statistics files into (Orlenn and Log
 * under the local application-data folder), or an empty text. */
void LogFolder(char* buffer, size_t size);

#endif
