/* A stand-in for the Windows SDK's windows.h, which Debian does not ship for
 * Microsoft's compilers: only what ETabul.h and the Microsoft-linked test
 * host use, with the SDK's names and 32-bit layouts. */
#ifndef ETABUL_TEST_MSVC_WINDOWS_H
#define ETABUL_TEST_MSVC_WINDOWS_H
/* The SDK's guards: ETabul.h then takes these types instead of its own. */
#define _WINDOWS_
#define GUID_DEFINED

#define WINAPI __stdcall
#define MAX_PATH 260
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define INVALID_HANDLE_VALUE ((HANDLE)(long)-1)
#define CSIDL_LOCAL_APPDATA 0x001c
#define S_OK 0

typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned long DWORD;
typedef long LONG;
typedef long HRESULT;
typedef int BOOL;
typedef char CHAR;
typedef void* HANDLE;
typedef void* HWND;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME;

typedef struct _GUID {
  unsigned long Data1;
  unsigned short Data2;
  unsigned short Data3;
  unsigned char Data4[8];
} GUID;

typedef struct _RTL_CRITICAL_SECTION {
  void* DebugInfo;
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;
  HANDLE LockSemaphore;
  unsigned long SpinCount;
} CRITICAL_SECTION;

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;

typedef struct _WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA;

__declspec(dllimport) HANDLE WINAPI GetStdHandle(DWORD handle);
__declspec(dllimport) BOOL WINAPI
    WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written, void* overlapped);
__declspec(dllimport) void WINAPI ExitProcess(unsigned code);
__declspec(dllimport) HANDLE WINAPI FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* found);
__declspec(dllimport) BOOL WINAPI FindClose(HANDLE search);
__declspec(dllimport) BOOL WINAPI DeleteFileA(const char* path);
__declspec(dllimport) HRESULT WINAPI
    SHGetFolderPathA(HWND owner, int folder, HANDLE token, DWORD flags, char* path);

#endif
