/* The flat interface seen from C: this file is compiled as C99, so the
 * public header must be valid C, and every TBL_ function is called through
 * it. The run script gives it a private application-data folder and checks
 * the files it leaves there. */
#include <stdio.h>
#include <string.h>

#include "ETabul.h"

/* One session is driven from start to end out of plain C; the two globals count the outcomes and
   main turns them into the exit status. Null handles are tried first, then a single dictionary is
   filled and reused by the logging, date, duration and counter calls. Flush precedes the snapshot
   and the resets, and Exit comes last because the session calls before it need the handle. */
static int g_failed = 0;
static int g_passed = 0;

/* The condition is evaluated once, so a call with side effects may stand inside it. A failure is
   printed and counted but does not end the run, so the calls after it still execute. */
#define CHECK(condition)                                                      \
  do {                                                                        \
    if (condition) {                                                          \
      ++g_passed;                                                             \
    } else {                                                                  \
      ++g_failed;                                                             \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
    }                                                                         \
  } while (0)

/* Zeroing first gives the fields not set here, such as adwVersion[2], a known value. */
static void FillContext(ETabulContext* context) {
  memset(context, 0, sizeof *context);
  context->cbSize = (uint32_t)sizeof *context;
  context->nIdNumber = 4711;
  strcpy(context->szIdCode, "AB12");
  context->bInfo3 = 1;
  context->guidApplication.Data1 = 0x0F1E2D3Cu;
  context->adwVersion[0] = 7;
  context->adwVersion[1] = 2;
  context->adwVersion[3] = 1234;
  strcpy(context->szOrigin, "c host");
  context->abDatabaseId[0] = 1;
  strcpy(context->szDatabaseName, "db");
}

int main(void) {
  ETabulContext context;
  ETabulDate date;
  TBL_HSESSION session;
  TBL_HDICTIONNARY values;
  TBL_HSNAPSHOT snapshot;
  unsigned char id[16] = {1};
  const unsigned char data[3] = {1, 2, 3};

  /* The structures cross the interface by pointer, so a change in packing or field size must show
     up here. */
  CHECK(sizeof(ETabulContext) == 446);
  CHECK(sizeof(ETabulDate) == 16);

  FillContext(&context);
  memset(&date, 0, sizeof date);
  date.wYear = 2017;
  date.wMonth = 1;
  date.wDay = 2;

  /* Null handles: nothing happens and nothing is reported as success. */
  TBL_Exit(NULL);
  CHECK(TBL_Flush(NULL) == 0);
  CHECK(TBL_Reset(NULL, &context) == 0);
  CHECK(TBL_ResetDB(NULL, "db", id) == 0);
  TBL_Log(NULL, 1);
  TBL_FreeDictionnary(NULL);
  CHECK(TBL_AllocSnapshot(NULL, 1) == NULL);
  CHECK(TBL_FreeSnapshot(NULL) == 0);

  /* Major, minor and patch are packed into one number: 1.2.3 would give 0x00010203. */
  CHECK(TBL_GetVersion() == ((uint32_t)ETABUL_VERSION_MAJOR << 16 |
                              (uint32_t)ETABUL_VERSION_MINOR << 8 | ETABUL_VERSION_PATCH));

  session = TBL_Init(&context);
  CHECK(session != NULL);

  values = TBL_AllocDictionnary();
  CHECK(values != NULL);
  TBL_SetValue(values, "key", "value");
  TBL_SetValue(values, "n", "2");

  TBL_Log(session, 1);
  TBL_LogArgs(session, 2, "text");
  TBL_LogDictionnary(session, 3, values);
  TBL_LogDateArgs(session, &date, 10, 4, "dated");
  TBL_LogDateDictionnary(session, &date, 10, 5, values);
  TBL_LogDurationsArgs(session, &date, 10, 20, 30, 6, "durations");
  /* A negative duration counts hours: -2 means two hours, while 10 and 20 are seconds. */
  TBL_LogDurationsDictionnary(session, &date, 10, 20, -2, 7, values);
  TBL_IncCounterArgs(session, 8, NULL);
  TBL_IncCounterArgs(session, 8, "twice");
  TBL_IncCounterDictionnary(session, 9, values);
  /* The largest 32-bit increment, passed unsigned so that it does not turn into -1. */
  TBL_IncCounterValueArgs(session, 10, 4294967295u, "max");
  TBL_IncCounterValueDictionnary(session, 11, 5, values);
  TBL_Assert(session, 1, 12, "holds");
  TBL_AssertFile(session, 0, 13, "one", "two", "three", (uint64_t)sizeof data, data);
  TBL_Assert(session, 0, 14, "failed");
  CHECK(TBL_Flush(session) == 1);

  snapshot = TBL_AllocSnapshot(session, 1);
  CHECK(snapshot != NULL);
  TBL_SetSnapshotValue(snapshot, "value", 42u);
  /* The null handle above also gave 0, so this result does not tell the two cases apart. */
  CHECK(TBL_FreeSnapshot(snapshot) == 0);

  CHECK(TBL_Reset(session, &context) == 1);
  CHECK(TBL_ResetDB(session, "db", id) == 1);
  CHECK(TBL_ResetDB(session, NULL, NULL) == 1);
  TBL_Log(session, 15);

  TBL_FreeDictionnary(values);
  TBL_Exit(session);

  printf("c_test: %d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
