/* Logs EVENTS events through TBL_LogArgs on one thread, then TBL_Exit, and
 * prints what it measured: the end-to-end rate (first call to the return of
 * TBL_Exit, which writes what is left and waits for the background writes)
 * and the time of each call as the caller sees it.
 *   flat_host LIBRARY EVENTS CODE */
#include "flat_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int CompareTicks(const void* a, const void* b) {
  const uint32_t x = *(const uint32_t*)a;
  const uint32_t y = *(const uint32_t*)b;
  return x < y ? -1 : x > y;
}

static double Nanoseconds(uint64_t ticks) { return (double)ticks * 1e9 / (double)ClockFrequency(); }

int main(int argc, char** argv) {
  FlatApi api;
  ETabulContext context;
  TBL_HSESSION session;
  uint32_t* spent;
  uint64_t start, logged, end;
  long events, i;
  char folder[1024];
  static const char* const texts[4] = {"opened document", "saved as PDF", "printed two pages",
                                       "closed without saving"};

  if (argc != 4 || (events = strtol(argv[2], NULL, 10)) <= 0) {
    fprintf(stderr, "usage: flat_host LIBRARY EVENTS CODE\n");
    return 2;
  }
  if (!LoadFlatApi(argv[1], &api)) return 1;
  spent = (uint32_t*)malloc(sizeof *spent * (size_t)events);
  if (spent == NULL) return 1;

  memset(&context, 0, sizeof context);
  context.cbSize = sizeof context;
  context.nIdNumber = 4242;
  strncpy(context.szIdCode, argv[3], sizeof context.szIdCode - 1);
  context.adwVersion[0] = 1;
  strcpy(context.szDatabaseName, "bench");

  session = api.Init(&context);
  if (session == NULL) return 1;
  start = ClockTicks();
  for (i = 0; i < events; ++i) {
    const uint64_t before = ClockTicks();
    api.LogArgs(session, 7, texts[i & 3]);
    spent[i] = (uint32_t)(ClockTicks() - before);
  }
  logged = ClockTicks();
  api.Exit(session);
  end = ClockTicks();

  qsort(spent, (size_t)events, sizeof *spent, CompareTicks);
  LogFolder(folder, sizeof folder);
  printf("events %ld\n", events);
  printf("seconds %.3f\n", Nanoseconds(end - start) / 1e9);
  printf("exit_seconds %.3f\n", Nanoseconds(end - logged) / 1e9);
  printf("events_per_second %.0f\n", (double)events * 1e9 / Nanoseconds(end - start));
  printf("p50_ns %.0f\n", Nanoseconds(spent[events / 2]));
  printf("p99_ns %.0f\n", Nanoseconds(spent[events - events / 100 - 1]));
  printf("p999_ns %.0f\n", Nanoseconds(spent[events - events / 1000 - 1]));
  printf("max_ns %.0f\n", Nanoseconds(spent[events - 1]));
  printf("folder %s\n", folder);
  free(spent);
  return 0;
}
