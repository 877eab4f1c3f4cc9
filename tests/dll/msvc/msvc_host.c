/* A C host built as Microsoft's tools build one: compiled for the MSVC
 * target and linked by lld-link against ETabul.lib, without MinGW's runtime
 * (nor any C runtime: the entry point is HostMain). It runs a session
 * through the flat functions, the many-argument ones included (a mismatched
 * calling convention would wreck its stack), checks the file it wrote and
 * removes it. Prints "msvc host: ok" and exits 0 on success. */
/* As a Windows program does: windows.h first, then the library's header. */
#include <windows.h>

#include "ETabul.h"

/* No C runtime: the compiler may still call these for structure copies. */
void* memset(void* target, int value, size_t size) {
  unsigned char* p = (unsigned char*)target;
  while (size-- > 0) *p++ = (unsigned char)value;
  return target;
}

void* memcpy(void* target, const void* source, size_t size) {
  unsigned char* p = (unsigned char*)target;
  const unsigned char* q = (const unsigned char*)source;
  while (size-- > 0) *p++ = *q++;
  return target;
}

static const char kCode[] = "msvchost";

static size_t Length(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

static void Append(char* buffer, size_t size, const char* text) {
  size_t at = Length(buffer);
  while (*text != '\0' && at + 1 < size) buffer[at++] = *text++;
  buffer[at] = '\0';
}

static void Say(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)Length(text), &written, NULL);
}

static void Fail(const char* what) {
  Say("msvc host: FAILED: ");
  Say(what);
  Say("\n");
  ExitProcess(1);
}

/* Finds the statistics file of kCode, checks that it holds records beyond
 * the 149-byte header, and removes it. */
static void CheckAndRemoveFile(void) {
  char folder[MAX_PATH + 1];
  char path[2 * MAX_PATH];
  WIN32_FIND_DATAA found;
  HANDLE search;
  if (SHGetFolderPathA(NULL, CSIDL_LOCAL_APPDATA, NULL, 0, folder) != S_OK) Fail("no folder");
  path[0] = '\0';
  Append(path, sizeof path, folder);
  Append(path, sizeof path, "\\Orlenn\\Log\\_");
  Append(path, sizeof path, kCode);
  Append(path, sizeof path, "_*.log");
  search = FindFirstFileA(path, &found);
  if (search == INVALID_HANDLE_VALUE) Fail("no statistics file");
  FindClose(search);
  if (found.nFileSizeHigh == 0 && found.nFileSizeLow <= 149) Fail("no records in the file");
  path[0] = '\0';
  Append(path, sizeof path, folder);
  Append(path, sizeof path, "\\Orlenn\\Log\\");
  Append(path, sizeof path, found.cFileName);
  if (!DeleteFileA(path)) Fail("cannot remove the file");
}

int WINAPI HostMain(void) {
  ETabulContext context;
  ETabulDate date;
  TBL_HSESSION session;
  TBL_HDICTIONNARY values;
  int i;

  if (TBL_GetVersion() != ((uint32_t)ETABUL_VERSION_MAJOR << 16 |
                           (uint32_t)ETABUL_VERSION_MINOR << 8 | ETABUL_VERSION_PATCH)) {
    Fail("TBL_GetVersion");
  }
  memset(&context, 0, sizeof context);
  context.cbSize = sizeof context;
  memcpy(context.szIdCode, kCode, sizeof kCode);
  memset(&date, 0, sizeof date);
  date.wYear = 2024;
  date.wMonth = 5;
  date.wDay = 17;

  session = TBL_Init(&context);
  if (session == NULL) Fail("TBL_Init");
  /* Past the queue threshold twice: background writes too. */
  for (i = 0; i < 120; ++i) TBL_LogArgs(session, 100 + i, "from a Microsoft-linked host");
  values = TBL_AllocDictionnary();
  TBL_SetValue(values, "linker", "lld-link");
  TBL_LogDictionnary(session, 7, values);
  TBL_LogDurationsDictionnary(session, &date, 10, 20, 30, 8, values);
  TBL_FreeDictionnary(values);
  TBL_LogDurationsArgs(session, &date, 1, 2, 3, 9, "durations");
  TBL_AssertFile(session, 1, 10, "a", "b", "c", 0, NULL);
  TBL_IncCounterValueArgs(session, 11, 5, "counted");
  if (TBL_Flush(session) != 1) Fail("TBL_Flush");
  TBL_Exit(session);
  CheckAndRemoveFile();
  Say("msvc host: ok\n");
  ExitProcess(0);
  return 0;
}
