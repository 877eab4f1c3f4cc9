/* ETabul: usage statistics and error logging for desktop applications.
 *
 * The one public header. It compiles as C++ (the exported classes and the
 * flat functions) and as C99 (the context record, the date layout, opaque
 * handles and the flat TBL_ functions).
 *
 * Integer widths are fixed on every platform: what the interface calls a
 * long is a 32-bit number (int32_t / uint32_t), and 64-bit sizes are
 * uint64_t. */

/* Signals: no function of the library is async-signal-safe (they allocate
 * memory and take locks). Never call one from a signal handler: a handler
 * that interrupts a thread inside the library can deadlock the process. */
#ifndef ETABUL_H
#define ETABUL_H

#include <stddef.h>
#include <stdint.h>

/* Windows types: MinGW hosts get them from windows.h. Under Microsoft's
 * compiler (or one compatible with it) the header declares layout-identical
 * stand-ins with the same tags, unless windows.h was included before it. */
#if defined(_WIN32) && !defined(_MSC_VER)
#include <windows.h>
#endif

/* Export and calling-convention macros. */
#if defined(_WIN32)
#if defined(ETABUL_BUILDING_DLL)
#define ETABUL_API __declspec(dllexport)
#elif defined(ETABUL_STATIC)
#define ETABUL_API
#else
#define ETABUL_API __declspec(dllimport)
#endif
#define ETABUL_CALL __stdcall
#else
#define ETABUL_API __attribute__((visibility("default")))
#define ETABUL_CALL
#endif

#define ETABUL_VERSION_MAJOR 1
#define ETABUL_VERSION_MINOR 0
#define ETABUL_VERSION_PATCH 0

#if !defined(_WIN32) || (defined(_MSC_VER) && !defined(_WINDOWS_))
/* Layout-identical stand-ins for the Win32 structures the interface uses. */
typedef struct _SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
} SYSTEMTIME;
#endif

#if !defined(_WIN32) || (defined(_MSC_VER) && !defined(GUID_DEFINED))
#if defined(_WIN32)
#define GUID_DEFINED
#endif
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  unsigned char Data4[8];
} GUID;
#endif

#ifdef __cplusplus
#define ETABUL_BOOL bool
#define ETABUL_CLASS ETABUL_API
#else
#define ETABUL_BOOL _Bool
#define ETABUL_CLASS
#endif

/* A date and time with the layout of SYSTEMTIME: local wall-clock time. */
struct ETABUL_CLASS ETabulDate {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
#ifdef __cplusplus
  /* Leaves the fields as the storage held them, as a plain structure does. */
  ETabulDate() = default;
  explicit ETabulDate(SYSTEMTIME* time);
  ETabulDate(const ETabulDate& other) = default;
  ETabulDate& operator=(const ETabulDate& other) = default;
  /* All eight fields from the current local date and time. */
  void SetNow();
  /* Seconds since 2000-01-01 00:00:00 (see the reference for dates before
   * 2000 and the wrap in 2136); 0 for the all-zero date and for a date that
   * is not valid. */
  uint32_t AsOffset() const;
  /* Week of the year, 1 to 53, in blocks of seven days from January 1. */
  uint32_t WeekNumber() const;
#endif
};
typedef struct ETabulDate ETabulDate;

/* The session context record: 446 bytes, packed, little-endian. */
#pragma pack(push, 1)
struct ETabulContext {
  uint32_t cbSize;                /*   0: size of the record as the caller built it */
  int64_t nIdNumber;              /*   4: identity number, 0 for none */
  char szIdCode[16];              /*  12: identity code, at most 13 characters */
  uint32_t dwInfo1;               /*  28 */
  uint32_t dwInfo2;               /*  32 */
  ETABUL_BOOL bInfo3;             /*  36: stored as 1 when its byte is non-zero */
  uint32_t dwInfo4;               /*  37 */
  unsigned char byInfo5;          /*  41 */
  uint32_t dwInfo6;               /*  42 */
  ETabulDate dateInfo7;           /*  46 */
  GUID guidApplication;           /*  62 */
  uint32_t adwVersion[4];         /*  78 */
  uint16_t wInfo8;                /*  94 */
  unsigned char byReserved1;      /*  96 */
  uint16_t wInfo9;                /*  97 */
  unsigned char byInfo10;         /*  99 */
  unsigned char byReserved2;      /* 100 */
  uint32_t dwOriginFixed;         /* 101: non-zero gives every log record key 1 */
  char szOrigin[64];              /* 105: origin text, its digest keys log records */
  unsigned char abDatabaseId[16]; /* 169 */
  char szDatabaseName[261];       /* 185: at most 260 characters */
};
#pragma pack(pop)
typedef struct ETabulContext ETabulContext;

#ifdef __cplusplus
static_assert(sizeof(ETabulDate) == 16, "ETabulDate is 16 bytes");
static_assert(sizeof(ETabulContext) == 446, "ETabulContext is 446 bytes");
static_assert(offsetof(ETabulContext, nIdNumber) == 4, "layout");
static_assert(offsetof(ETabulContext, szIdCode) == 12, "layout");
static_assert(offsetof(ETabulContext, bInfo3) == 36, "layout");
static_assert(offsetof(ETabulContext, dwInfo6) == 42, "layout");
static_assert(offsetof(ETabulContext, dateInfo7) == 46, "layout");
static_assert(offsetof(ETabulContext, guidApplication) == 62, "layout");
static_assert(offsetof(ETabulContext, adwVersion) == 78, "layout");
static_assert(offsetof(ETabulContext, wInfo9) == 97, "layout");
static_assert(offsetof(ETabulContext, dwOriginFixed) == 101, "layout");
static_assert(offsetof(ETabulContext, szOrigin) == 105, "layout");
static_assert(offsetof(ETabulContext, abDatabaseId) == 169, "layout");
static_assert(offsetof(ETabulContext, szDatabaseName) == 185, "layout");
#endif

/* Storage of the locks and event handles held by the reference-counted
 * classes: a critical section on Windows, an opaque block elsewhere that
 * the library's own lock occupies. */
#if defined(_WIN32) && (!defined(_MSC_VER) || defined(_WINDOWS_))
typedef CRITICAL_SECTION ETabulCriticalSection;
typedef HANDLE ETabulHandle;
#elif defined(_WIN32)
/* The fields of RTL_CRITICAL_SECTION, for Microsoft's compiler without
 * windows.h. */
typedef struct ETabulCriticalSection {
  void* DebugInfo;
  long LockCount;
  long RecursionCount;
  void* OwningThread;
  void* LockSemaphore;
  uintptr_t SpinCount;
} ETabulCriticalSection;
typedef void* ETabulHandle;
#else
typedef struct ETabulCriticalSection {
  union {
    unsigned char abStorage[64];
    void* pAlign;
    long double ldAlign;
  } u;
} ETabulCriticalSection;
typedef void* ETabulHandle;
#endif

#ifdef __cplusplus

/* Hosts built with Microsoft's compiler (or clang in its mode) call the same
 * classes under Microsoft's C++ ABI: the DLL exports every member under both
 * ABIs' names. The classes without virtual operations have one layout under
 * both; the reference-counted ones are laid out as the host's compiler lays
 * them out. For such a host, an allocation failure inside a call reaches it
 * as its own std::bad_alloc, thrown through msvcrt.dll once the library has
 * unwound its own frames; the library's state is as after any failed
 * allocation (nothing half done, no lock held). Calls made from inside a
 * counter's Snap raise nothing there; the failure ends the pass once Snap
 * has returned, and SyncRun raises it (on the thread of an AsyncRun pass it
 * is uncaught, as it would be for any host). Host counters must not let an
 * exception out of Snap, AddRef or Release. The library's objects carry no
 * type information for Microsoft's ABI: no typeid or dynamic_cast on them. */

class CTabulFile;
class ETabulSnapshot;
class ETabulSnapshotThread;

/* One duration in 16 bits: 0 to 32767 seconds, or minus a count of hours. */
class ETABUL_API ETabulTimeSpan {
 public:
  enum Unit { Hours = 0, Seconds = 1 };

  ETabulTimeSpan();
  ETabulTimeSpan(short span);
  ETabulTimeSpan(unsigned short count, Unit unit);
  ETabulTimeSpan(const ETabulTimeSpan& other) = default;
  ~ETabulTimeSpan();
  ETabulTimeSpan& operator=(const ETabulTimeSpan& other);
  /* The 16 bits read as unsigned: what a log file stores. */
  unsigned short AsOffset() const;

 private:
  friend struct ETabulAbiBridge;
  short m_nSpan;
};

/* The three durations of an event: Usage, Load and Save. */
class ETABUL_API ETabulTimeSpanSet {
 public:
  ETabulTimeSpanSet();
  ETabulTimeSpanSet(short usage);
  ETabulTimeSpanSet(unsigned short count, ETabulTimeSpan::Unit unit);
  ETabulTimeSpanSet(const ETabulTimeSpan& usage);
  ETabulTimeSpanSet(const ETabulTimeSpan& usage, const ETabulTimeSpan& load,
                    const ETabulTimeSpan& save);
  ETabulTimeSpanSet(const ETabulTimeSpanSet& other) = default;
  ~ETabulTimeSpanSet();
  ETabulTimeSpanSet& operator=(const ETabulTimeSpanSet& other);
  const ETabulTimeSpan& Usage() const;
  const ETabulTimeSpan& Load() const;
  const ETabulTimeSpan& Save() const;

 private:
  friend struct ETabulAbiBridge;
  ETabulTimeSpan m_usage;
  ETabulTimeSpan m_load;
  ETabulTimeSpan m_save;
};

static_assert(sizeof(ETabulTimeSpan) == 2, "ETabulTimeSpan is 2 bytes");
static_assert(sizeof(ETabulTimeSpanSet) == 6, "ETabulTimeSpanSet is 6 bytes");

/* Key/value pairs joined into one text: key=value, pairs separated by "|"
 * and the section sign. */
class ETABUL_API ETabulDictionnary {
 public:
  ETabulDictionnary();
  ~ETabulDictionnary();
  ETabulDictionnary& operator=(const ETabulDictionnary& other);
  /* Appends key=value; a null key or value counts as empty. */
  void SetValue(const char* key, const char* value);
  /* The text, null while no pair is set. Valid until the next change. */
  const char* Compute() const;

 private:
  friend struct ETabulAbiBridge;
  ETabulDictionnary(const ETabulDictionnary&);
  char* m_pszText;
  uint32_t m_nTextLength;
};

/* Reference counting: the interface ... */
class ETABUL_API ITabulUnknown {
 protected:
  virtual ~ITabulUnknown() = 0;

 public:
  ITabulUnknown() {}
  ITabulUnknown(const ITabulUnknown&) {}
  ITabulUnknown& operator=(const ITabulUnknown&) { return *this; }
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
};

/* ... and its implementation: a count and a lock of its own. */
class ETABUL_API ETabulUnknown : public virtual ITabulUnknown {
 public:
  ETabulUnknown();
  /* A copy starts afresh: count 1 and a lock of its own. */
  ETabulUnknown(const ETabulUnknown& other);
  /* Leaves this object's count and lock as they are. */
  ETabulUnknown& operator=(const ETabulUnknown& other);
  virtual uint32_t AddRef();
  virtual uint32_t Release();

 protected:
  virtual ~ETabulUnknown();

 private:
  uint32_t m_nRefCount;
  ETabulCriticalSection m_cs;
};

/* Named values for this week's snapshot file, made by ETabul::AllocSnapshot. */
class ETABUL_API ETabulSnapshot : public ETabulUnknown {
  friend class ETabul;

 public:
  /* Queues one value; only its low 32 bits are stored. */
  void SetValue(const char* name, uint64_t value);
  /* Writes every value pending on the session's snapshot slot now. */
  void Flush();

 protected:
  explicit ETabulSnapshot(CTabulFile* file);

 private:
  ETabulSnapshot(const ETabulSnapshot&);
  ETabulSnapshot& operator=(const ETabulSnapshot&);
  /* Hands what is pending to a background write. */
  virtual ~ETabulSnapshot();

  CTabulFile* m_pFile;
};

/* A host's counter: writes its values into a snapshot on each pass. */
class ETABUL_API ITabulSnapCounter : public virtual ITabulUnknown {
 protected:
  virtual ~ITabulSnapCounter() = 0;

 public:
  ITabulSnapCounter() {}
  ITabulSnapCounter(const ITabulSnapCounter& other) : ITabulUnknown(other) {}
  ITabulSnapCounter& operator=(const ITabulSnapCounter&) { return *this; }
  virtual bool Snap(ETabulSnapshot* snapshot) = 0;
};

/* The base class hosts derive their counters from. */
class ETABUL_API ETabulSnapCounter : public virtual ITabulSnapCounter,
                                     public virtual ETabulUnknown {
 public:
  explicit ETabulSnapCounter(const ETabulSnapshotThread* thread);
  ETabulSnapCounter(const ETabulSnapCounter& other);
  ETabulSnapCounter& operator=(const ETabulSnapCounter& other);
  virtual ~ETabulSnapCounter();

 protected:
  /* True once a stop of the running pass has been asked for. */
  bool MustStop() const;

 private:
  const ETabulSnapshotThread* m_pThread;
};

/* Samples registered counters into one snapshot, on the caller's thread or
 * on a background thread of lowest priority. */
class ETABUL_API ETabulSnapshotThread : public virtual ETabulUnknown {
 public:
  explicit ETabulSnapshotThread(ETabulSnapshot* snapshot);
  void Add(ITabulSnapCounter* counter);
  void SyncRun();
  void AsyncRun();
  void Stop();
  virtual uint32_t Release();
  bool MustStop() const;

 private:
  ETabulSnapshotThread(const ETabulSnapshotThread&);
  ETabulSnapshotThread& operator=(const ETabulSnapshotThread&);
  virtual ~ETabulSnapshotThread();

  ITabulSnapCounter** m_ppCounters;
  ETabulSnapshot* m_pSnapshot;
  uint32_t m_nCounters;
  bool m_bStop;
  mutable ETabulCriticalSection m_cs;
  ETabulHandle m_hDone;
};

/* One logging session. */
class ETABUL_API ETabul {
 private:
  static const unsigned int k_nFileCount = 3;
  static const unsigned int k_nStatsIndex = 0;
  static const unsigned int k_nErrorsIndex = 1;
  static const unsigned int k_nSnapshotIndex = 2;

 public:
  ETabul();
  ~ETabul();
  /* Never makes two sessions own one slot: when either side holds slots the
   * target is left unchanged; otherwise flags and times are copied. */
  ETabul& operator=(const ETabul& other);

  bool Start(const ETabulContext& context);
  bool Stop();
  bool Flush();
  void ResetContext(const ETabulContext& context);
  void ResetDB(const char* name, unsigned char* const id);

  bool IsLoggingEnabledA() const;
  void ForceDisableLogging();

  void Log(int32_t id);
  void Log(int32_t id, const char* text);
  void Log(int32_t id, const ETabulDictionnary& values);
  void Log(const ETabulDate& date, const ETabulTimeSpanSet& spans, int32_t id, const char* text);
  void Log(const ETabulDate& date, const ETabulTimeSpanSet& spans, int32_t id,
           const ETabulDictionnary& values);

  void IncCounter(int32_t id);
  void IncCounter(int32_t id, const char* text);
  void IncCounter(int32_t id, const ETabulDictionnary& values);
  void IncCounter(int32_t id, uint32_t value, const char* text);
  void IncCounter(int32_t id, uint32_t value, const ETabulDictionnary& values);

  void Assert(bool condition, int32_t id, const char* text);
  void Assert(bool condition, int32_t id, const char* text1, const char* text2, const char* text3,
              uint64_t size, const unsigned char* data);

  ETabulSnapshot* AllocSnapshot(bool force);
  ETabulSnapshotThread* AllocSnapshotThread(bool force);

 protected:
  CTabulFile* Stats() const;
  CTabulFile* Errors() const;
  CTabulFile* Snapshot() const;

 private:
  friend struct ETabulAbiBridge;
  ETabul(const ETabul&);
  void ReadLogServiceOptions();

  CTabulFile* m_pFiles[k_nFileCount];
  bool m_bStarted;
  bool m_bEnabled;
  uint32_t m_dwStartTicks;
  ETabulDate m_dateStart;
};

extern "C" {
#endif /* __cplusplus */

/* Opaque handles of the flat interface. */
#ifdef __cplusplus
typedef ETabul* TBL_HSESSION;
typedef ETabulDictionnary* TBL_HDICTIONNARY;
typedef ETabulSnapshot* TBL_HSNAPSHOT;
#else
typedef struct ETabul* TBL_HSESSION;
typedef struct ETabulDictionnary* TBL_HDICTIONNARY;
typedef struct ETabulSnapshot* TBL_HSNAPSHOT;
#endif

/* The flat interface. A null handle makes a call do nothing and return 0 or
 * null; a null context counts as a record of size 0. Texts are
 * zero-terminated, in the process's ANSI code page on Windows and in the
 * codeset of the locale (LC_CTYPE) elsewhere; null is an empty text. On
 * Windows each function is exported under its decorated __stdcall name
 * (_TBL_Init@4) and its plain name (TBL_Init). */
ETABUL_API TBL_HSESSION ETABUL_CALL TBL_Init(const ETabulContext* context);
ETABUL_API void ETABUL_CALL TBL_Exit(TBL_HSESSION session);
ETABUL_API int ETABUL_CALL TBL_Flush(TBL_HSESSION session);
ETABUL_API int ETABUL_CALL TBL_Reset(TBL_HSESSION session, const ETabulContext* context);
ETABUL_API int ETABUL_CALL TBL_ResetDB(TBL_HSESSION session, const char* name, unsigned char* id);

ETABUL_API void ETABUL_CALL TBL_Log(TBL_HSESSION session, int32_t id);
ETABUL_API void ETABUL_CALL TBL_LogArgs(TBL_HSESSION session, int32_t id, const char* text);
ETABUL_API void ETABUL_CALL TBL_LogDictionnary(TBL_HSESSION session, int32_t id,
                                               TBL_HDICTIONNARY values);
ETABUL_API void ETABUL_CALL TBL_LogDateArgs(TBL_HSESSION session, const ETabulDate* date,
                                            short usage, int32_t id, const char* text);
ETABUL_API void ETABUL_CALL TBL_LogDateDictionnary(TBL_HSESSION session, const ETabulDate* date,
                                                   short usage, int32_t id,
                                                   TBL_HDICTIONNARY values);
ETABUL_API void ETABUL_CALL TBL_LogDurationsArgs(TBL_HSESSION session, const ETabulDate* date,
                                                 short usage, short load, short save, int32_t id,
                                                 const char* text);
ETABUL_API void ETABUL_CALL TBL_LogDurationsDictionnary(TBL_HSESSION session,
                                                        const ETabulDate* date, short usage,
                                                        short load, short save, int32_t id,
                                                        TBL_HDICTIONNARY values);
ETABUL_API void ETABUL_CALL TBL_IncCounterArgs(TBL_HSESSION session, int32_t id, const char* text);
ETABUL_API void ETABUL_CALL TBL_IncCounterDictionnary(TBL_HSESSION session, int32_t id,
                                                      TBL_HDICTIONNARY values);
ETABUL_API void ETABUL_CALL TBL_IncCounterValueArgs(TBL_HSESSION session, int32_t id,
                                                    uint32_t value, const char* text);
ETABUL_API void ETABUL_CALL TBL_IncCounterValueDictionnary(TBL_HSESSION session, int32_t id,
                                                           uint32_t value, TBL_HDICTIONNARY values);
ETABUL_API void ETABUL_CALL TBL_Assert(TBL_HSESSION session, int condition, int32_t id,
                                       const char* text);
ETABUL_API void ETABUL_CALL TBL_AssertFile(TBL_HSESSION session, int condition, int32_t id,
                                           const char* text1, const char* text2, const char* text3,
                                           uint64_t size, const unsigned char* data);

ETABUL_API TBL_HSNAPSHOT ETABUL_CALL TBL_AllocSnapshot(TBL_HSESSION session, int force);
ETABUL_API void ETABUL_CALL TBL_SetSnapshotValue(TBL_HSNAPSHOT snapshot, const char* name,
                                                 uint32_t value);
ETABUL_API uint32_t ETABUL_CALL TBL_FreeSnapshot(TBL_HSNAPSHOT snapshot);

ETABUL_API TBL_HDICTIONNARY ETABUL_CALL TBL_AllocDictionnary(void);
ETABUL_API void ETABUL_CALL TBL_SetValue(TBL_HDICTIONNARY values, const char* key,
                                         const char* value);
ETABUL_API void ETABUL_CALL TBL_FreeDictionnary(TBL_HDICTIONNARY values);

/* The version of the loaded library: ETABUL_VERSION_MAJOR << 16 |
 * ETABUL_VERSION_MINOR << 8 | ETABUL_VERSION_PATCH, so that a host can check
 * that the library it loaded is the one it was built for. */
ETABUL_API uint32_t ETABUL_CALL TBL_GetVersion(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ETABUL_H */
