// The exported classes as Microsoft's compiler sees them: their decorated
// names, __thiscall, and Microsoft's layout of virtual bases and virtual
// tables. Built by clang in Microsoft's mode, without a C++ library, RTTI
// or exception tables; every member forwards to the core through the plain
// C calls of abi_bridge.h.
//
// The plain classes share their objects with the core. The reference-counted
// ones are objects of this side, in this side's layout: their counts and
// locks, snapshot slots and passes are the core's, reached through the
// bridge, so hosts of both kinds get the same behaviour.
//
// A failure the core reports is raised here as the host's std::bad_alloc,
// through msvcrt.dll, once no frame of the core is left on the stack. Every
// member raises it only where nothing of its own is half done.
#include "ETabul.h"
#include "platform/win32/msvc_abi/abi_bridge.h"
#include "platform/win32/msvc_abi/abi_layout.h"

#if !defined(_MSC_VER) || !(defined(_M_IX86) || defined(_M_X64))
#error "built by a compiler in Microsoft's mode, for x86 or x64"
#endif

extern "C" {
__declspec(dllimport) void* __stdcall GetModuleHandleA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) __declspec(noreturn) void __stdcall _CxxThrowException(void* object,
                                                                             const void* info);
}

inline void* operator new(size_t, void* where) noexcept { return where; }

namespace {

// std::bad_alloc as Microsoft's library lays it out: its virtual table
// (deleting destructor, what), the text and whether to free it.
class BadAlloc {
 public:
  BadAlloc() : m_pszWhat("bad allocation"), m_bDoFree(false) {}
  virtual ~BadAlloc() {}
  virtual const char* what() const { return m_pszWhat; }
  // Called by the runtime as __thiscall functions: the copy into a catch
  // parameter, and the end of the object.
  BadAlloc* CopyFrom(const BadAlloc* other) { return new (this) BadAlloc(*other); }
  void Destroy() { this->~BadAlloc(); }

  // Microsoft's library reads these two; the text here is never freed.
  const char* m_pszWhat;
  bool m_bDoFree;
};
static_assert(sizeof(BadAlloc) == 3 * sizeof(void*), "std::bad_alloc is three words");

// The throw information of Microsoft's C++ runtime for one class and its
// base std::exception: a host's catch of either matches it by name. On x86
// its links are addresses; on x64 they are 32-bit offsets from the start of
// the module that holds the information (this DLL), which the runtime finds
// from the information's own address.
#if defined(_M_X64)
using Ref = int;
extern "C" char __ImageBase;  // the DLL's first byte, defined by the linker
Ref RefTo(const void* target) {
  return target == nullptr ? 0 : static_cast<Ref>(static_cast<const char*>(target) - &__ImageBase);
}
#else
using Ref = const void*;
Ref RefTo(const void* target) { return target; }
#endif

struct TypeDescriptor {
  const void* pVFTable;
  void* spare;
  char name[24];
};
struct CatchableType {
  unsigned properties;
  Ref pType;
  int mdisp, pdisp, vdisp;
  int sizeOrOffset;
  Ref copyFunction;
};
struct CatchableTypeArray {
  int nCatchableTypes;
  Ref arrayOfCatchableTypes[2];
};
struct ThrowInfo {
  unsigned attributes;
  Ref pmfnUnwind;
  Ref pForwardCompat;
  Ref pCatchableTypeArray;
};

TypeDescriptor g_badAllocType = {nullptr, nullptr, ".?AVbad_alloc@std@@"};
TypeDescriptor g_exceptionType = {nullptr, nullptr, ".?AVexception@std@@"};

template <class Member>
const void* CodeOf(Member member) {
  // A pointer to a member function of a class with one base is the code
  // address under Microsoft's ABI.
  static_assert(sizeof(Member) == sizeof(void*), "single inheritance");
  const void* code;
  __builtin_memcpy(&code, &member, sizeof code);
  return code;
}

[[noreturn]] void RaiseBadAlloc() {
  static CatchableType badAlloc = {0, {}, 0, -1, 0, sizeof(BadAlloc), {}};
  static CatchableType exception = {0, {}, 0, -1, 0, sizeof(BadAlloc), {}};
  static CatchableTypeArray types = {2, {}};
  static ThrowInfo info = {};
  // type_info's virtual table, from the runtime that will do the catching.
  if (g_badAllocType.pVFTable == nullptr) {
    const void* table = GetProcAddress(GetModuleHandleA("msvcrt.dll"), "??_7type_info@@6B@");
    g_badAllocType.pVFTable = table;
    g_exceptionType.pVFTable = table;
  }
  badAlloc.pType = RefTo(&g_badAllocType);
  exception.pType = RefTo(&g_exceptionType);
  badAlloc.copyFunction = exception.copyFunction = RefTo(CodeOf(&BadAlloc::CopyFrom));
  types.arrayOfCatchableTypes[0] = RefTo(&badAlloc);
  types.arrayOfCatchableTypes[1] = RefTo(&exception);
  info.pmfnUnwind = RefTo(CodeOf(&BadAlloc::Destroy));
  info.pCatchableTypeArray = RefTo(&types);
  BadAlloc error;
  _CxxThrowException(&error, &info);
}

void Check(int status) {
  if (status != 0) RaiseBadAlloc();
}

}  // namespace

// This side's own objects (snapshots, snapshot threads) live on the core's
// heap.
void* operator new(size_t bytes) {
  void* block = etabul_ms_Allocate(bytes);
  if (block == nullptr) RaiseBadAlloc();
  return block;
}
void operator delete(void* block) noexcept { etabul_ms_Free(block); }
void operator delete(void* block, size_t) noexcept { etabul_ms_Free(block); }

// --- ETabulDate

ETabulDate::ETabulDate(SYSTEMTIME* time) { Check(etabul_ms_DateFromTime(this, time)); }
void ETabulDate::SetNow() { Check(etabul_ms_DateSetNow(this)); }
uint32_t ETabulDate::AsOffset() const {
  uint32_t result = 0;
  Check(etabul_ms_DateAsOffset(this, &result));
  return result;
}
uint32_t ETabulDate::WeekNumber() const {
  uint32_t result = 0;
  Check(etabul_ms_DateWeekNumber(this, &result));
  return result;
}

// --- ETabulTimeSpan and ETabulTimeSpanSet

ETabulTimeSpan::ETabulTimeSpan() { Check(etabul_ms_SpanConstruct(this)); }
ETabulTimeSpan::ETabulTimeSpan(short span) { Check(etabul_ms_SpanFromShort(this, span)); }
ETabulTimeSpan::ETabulTimeSpan(unsigned short count, Unit unit) {
  Check(etabul_ms_SpanFromCount(this, count, unit));
}
ETabulTimeSpan::~ETabulTimeSpan() { etabul_ms_SpanDestroy(this); }
ETabulTimeSpan& ETabulTimeSpan::operator=(const ETabulTimeSpan& other) {
  Check(etabul_ms_SpanAssign(this, &other));
  return *this;
}
unsigned short ETabulTimeSpan::AsOffset() const {
  unsigned short result = 0;
  Check(etabul_ms_SpanAsOffset(this, &result));
  return result;
}

// The members are built (and ended) by the core's constructor and
// destructor of the whole set, over what this side's implicit member
// constructors made: a span holds nothing but its number.
ETabulTimeSpanSet::ETabulTimeSpanSet() { Check(etabul_ms_SpanSetConstruct(this)); }
ETabulTimeSpanSet::ETabulTimeSpanSet(short usage) {
  Check(etabul_ms_SpanSetFromShort(this, usage));
}
ETabulTimeSpanSet::ETabulTimeSpanSet(unsigned short count, ETabulTimeSpan::Unit unit) {
  Check(etabul_ms_SpanSetFromCount(this, count, unit));
}
ETabulTimeSpanSet::ETabulTimeSpanSet(const ETabulTimeSpan& usage) {
  Check(etabul_ms_SpanSetFromUsage(this, &usage));
}
ETabulTimeSpanSet::ETabulTimeSpanSet(const ETabulTimeSpan& usage, const ETabulTimeSpan& load,
                                     const ETabulTimeSpan& save) {
  Check(etabul_ms_SpanSetFromThree(this, &usage, &load, &save));
}
ETabulTimeSpanSet::~ETabulTimeSpanSet() { etabul_ms_SpanSetDestroy(this); }
ETabulTimeSpanSet& ETabulTimeSpanSet::operator=(const ETabulTimeSpanSet& other) {
  Check(etabul_ms_SpanSetAssign(this, &other));
  return *this;
}
const ETabulTimeSpan& ETabulTimeSpanSet::Usage() const { return m_usage; }
const ETabulTimeSpan& ETabulTimeSpanSet::Load() const { return m_load; }
const ETabulTimeSpan& ETabulTimeSpanSet::Save() const { return m_save; }

// --- ETabulDictionnary

ETabulDictionnary::ETabulDictionnary() { Check(etabul_ms_DictionaryConstruct(this)); }
ETabulDictionnary::~ETabulDictionnary() { etabul_ms_DictionaryDestroy(this); }
ETabulDictionnary& ETabulDictionnary::operator=(const ETabulDictionnary& other) {
  Check(etabul_ms_DictionaryAssign(this, &other));
  return *this;
}
void ETabulDictionnary::SetValue(const char* key, const char* value) {
  Check(etabul_ms_DictionarySetValue(this, key, value));
}
const char* ETabulDictionnary::Compute() const {
  const char* result = nullptr;
  Check(etabul_ms_DictionaryCompute(this, &result));
  return result;
}

// --- ITabulUnknown and ETabulUnknown: the count and its lock are this
// side's; the lock itself is the core's.

ITabulUnknown::~ITabulUnknown() {}

ETabulUnknown::ETabulUnknown() : ITabulUnknown(), m_nRefCount(1) { etabul_ms_LockConstruct(&m_cs); }
ETabulUnknown::ETabulUnknown(const ETabulUnknown& other) : ITabulUnknown(other), m_nRefCount(1) {
  etabul_ms_LockConstruct(&m_cs);
}
ETabulUnknown& ETabulUnknown::operator=(const ETabulUnknown&) { return *this; }
ETabulUnknown::~ETabulUnknown() { etabul_ms_LockDestroy(&m_cs); }

uint32_t ETabulUnknown::AddRef() {
  etabul_ms_LockEnter(&m_cs);
  const uint32_t count = ++m_nRefCount;
  etabul_ms_LockLeave(&m_cs);
  return count;
}

uint32_t ETabulUnknown::Release() {
  etabul_ms_LockEnter(&m_cs);
  if (m_nRefCount != 1) {
    const uint32_t count = --m_nRefCount;
    etabul_ms_LockLeave(&m_cs);
    return count;
  }
  etabul_ms_LockLeave(&m_cs);
  // The most-derived class's deleting destructor: a host's counter goes
  // back to the host's own heap.
  delete this;
  return 0;
}

// --- ETabulSnapshot: values on the session's snapshot slot.

ETabulSnapshot::ETabulSnapshot(CTabulFile* file) : m_pFile(file) {}
// A destructor raises nothing: if the background write cannot be handed
// over, the values stay queued on the slot for the session's next write.
ETabulSnapshot::~ETabulSnapshot() { etabul_ms_SlotWriteAsync(m_pFile); }
void ETabulSnapshot::SetValue(const char* name, uint64_t value) {
  Check(etabul_ms_SlotSetValue(m_pFile, name, value));
}
void ETabulSnapshot::Flush() { Check(etabul_ms_SlotFlush(m_pFile)); }

// --- ITabulSnapCounter and ETabulSnapCounter

ITabulSnapCounter::~ITabulSnapCounter() {}

ETabulSnapCounter::ETabulSnapCounter(const ETabulSnapshotThread* thread)
    : ITabulUnknown(), ITabulSnapCounter(), ETabulUnknown(), m_pThread(thread) {}
ETabulSnapCounter::ETabulSnapCounter(const ETabulSnapCounter& other)
    : ITabulUnknown(other),
      ITabulSnapCounter(other),
      ETabulUnknown(other),
      m_pThread(other.m_pThread) {}
ETabulSnapCounter& ETabulSnapCounter::operator=(const ETabulSnapCounter& other) {
  m_pThread = other.m_pThread;
  return *this;
}
ETabulSnapCounter::~ETabulSnapCounter() {}
bool ETabulSnapCounter::MustStop() const { return m_pThread != nullptr && m_pThread->MustStop(); }

// --- ETabulSnapshotThread: the core runs its passes on this object's
// members, and calls back for the objects of this side.

namespace {

void ThreadAddRefSelf(void* self) { static_cast<ETabulSnapshotThread*>(self)->AddRef(); }
uint32_t ThreadReleaseSelfBase(void* self) {
  return static_cast<ETabulSnapshotThread*>(self)->ETabulUnknown::Release();
}
void ThreadAddRefCounter(void* counter) { static_cast<ITabulSnapCounter*>(counter)->AddRef(); }
bool ThreadSnap(void* counter, void* snapshot) {
  return static_cast<ITabulSnapCounter*>(counter)->Snap(static_cast<ETabulSnapshot*>(snapshot));
}
void ThreadFlush(void* snapshot) { static_cast<ETabulSnapshot*>(snapshot)->Flush(); }

}  // namespace

extern "C" const EtabulMsThreadOps etabul_ms_thread_ops = {
    ThreadAddRefSelf, ThreadReleaseSelfBase, ThreadAddRefCounter, ThreadSnap, ThreadFlush};

#define ETABUL_MS_THREAD_PARTS                                                         \
  EtabulMsThreadParts {                                                                \
    const_cast<ETabulSnapshotThread*>(this), &m_cs,                                    \
        reinterpret_cast<void***>(const_cast<ITabulSnapCounter***>(&m_ppCounters)),    \
        const_cast<uint32_t*>(&m_nCounters), const_cast<bool*>(&m_bStop),              \
        const_cast<ETabulHandle*>(&m_hDone), static_cast<ETabulSnapshot*>(m_pSnapshot) \
  }

ETabulSnapshotThread::ETabulSnapshotThread(ETabulSnapshot* snapshot)
    : ITabulUnknown(),
      ETabulUnknown(),
      m_ppCounters(nullptr),
      m_pSnapshot(snapshot),
      m_nCounters(0),
      m_bStop(false),
      m_hDone(nullptr) {
  etabul_ms_LockConstruct(&m_cs);
  if (m_pSnapshot != nullptr) m_pSnapshot->AddRef();
}

ETabulSnapshotThread::~ETabulSnapshotThread() {
  for (uint32_t i = 0; i < m_nCounters; ++i) m_ppCounters[i]->Release();
  etabul_ms_ThreadFreeCounters(reinterpret_cast<void**>(m_ppCounters));
  m_ppCounters = nullptr;
  m_nCounters = 0;
  if (m_pSnapshot != nullptr) m_pSnapshot->Release();
  m_pSnapshot = nullptr;
  if (m_hDone != nullptr) etabul_ms_CloseEvent(m_hDone);
  m_hDone = nullptr;
  etabul_ms_LockDestroy(&m_cs);
}

void ETabulSnapshotThread::Add(ITabulSnapCounter* counter) {
  EtabulMsThreadParts parts = ETABUL_MS_THREAD_PARTS;
  Check(etabul_ms_ThreadAdd(&parts, counter));
}
void ETabulSnapshotThread::SyncRun() {
  EtabulMsThreadParts parts = ETABUL_MS_THREAD_PARTS;
  Check(etabul_ms_ThreadSyncRun(&parts));
}
void ETabulSnapshotThread::AsyncRun() {
  EtabulMsThreadParts parts = ETABUL_MS_THREAD_PARTS;
  Check(etabul_ms_ThreadAsyncRun(&parts));
}
void ETabulSnapshotThread::Stop() {
  EtabulMsThreadParts parts = ETABUL_MS_THREAD_PARTS;
  Check(etabul_ms_ThreadStop(&parts));
}
uint32_t ETabulSnapshotThread::Release() {
  Stop();
  return ETabulUnknown::Release();
}
bool ETabulSnapshotThread::MustStop() const {
  EtabulMsThreadParts parts = ETABUL_MS_THREAD_PARTS;
  bool result = false;
  Check(etabul_ms_ThreadMustStop(&parts, &result));
  return result;
}

// --- ETabul: the session object is the core's, in the host's storage.

ETabul::ETabul() { Check(etabul_ms_SessionConstruct(this)); }
ETabul::~ETabul() { etabul_ms_SessionDestroy(this); }
ETabul& ETabul::operator=(const ETabul& other) {
  Check(etabul_ms_SessionAssign(this, &other));
  return *this;
}

bool ETabul::Start(const ETabulContext& context) {
  bool result = false;
  Check(etabul_ms_SessionStart(this, &context, &result));
  return result;
}
bool ETabul::Stop() {
  bool result = false;
  Check(etabul_ms_SessionStop(this, &result));
  return result;
}
bool ETabul::Flush() {
  bool result = false;
  Check(etabul_ms_SessionFlush(this, &result));
  return result;
}
void ETabul::ResetContext(const ETabulContext& context) {
  Check(etabul_ms_SessionResetContext(this, &context));
}
void ETabul::ResetDB(const char* name, unsigned char* const id) {
  Check(etabul_ms_SessionResetDB(this, name, id));
}
bool ETabul::IsLoggingEnabledA() const {
  bool result = false;
  Check(etabul_ms_SessionIsLoggingEnabled(this, &result));
  return result;
}
void ETabul::ForceDisableLogging() { Check(etabul_ms_SessionForceDisableLogging(this)); }
void ETabul::ReadLogServiceOptions() { Check(etabul_ms_SessionReadOptions(this)); }

void ETabul::Log(int32_t id) {
  Check(etabul_ms_SessionLog(this, 0, nullptr, nullptr, id, nullptr, nullptr));
}
void ETabul::Log(int32_t id, const char* text) {
  Check(etabul_ms_SessionLog(this, 1, nullptr, nullptr, id, text, nullptr));
}
void ETabul::Log(int32_t id, const ETabulDictionnary& values) {
  Check(etabul_ms_SessionLog(this, 2, nullptr, nullptr, id, nullptr, &values));
}
void ETabul::Log(const ETabulDate& date, const ETabulTimeSpanSet& spans, int32_t id,
                 const char* text) {
  Check(etabul_ms_SessionLog(this, 3, &date, &spans, id, text, nullptr));
}
void ETabul::Log(const ETabulDate& date, const ETabulTimeSpanSet& spans, int32_t id,
                 const ETabulDictionnary& values) {
  Check(etabul_ms_SessionLog(this, 4, &date, &spans, id, nullptr, &values));
}

void ETabul::IncCounter(int32_t id) {
  Check(etabul_ms_SessionIncCounter(this, 0, id, 0, nullptr, nullptr));
}
void ETabul::IncCounter(int32_t id, const char* text) {
  Check(etabul_ms_SessionIncCounter(this, 1, id, 0, text, nullptr));
}
void ETabul::IncCounter(int32_t id, const ETabulDictionnary& values) {
  Check(etabul_ms_SessionIncCounter(this, 2, id, 0, nullptr, &values));
}
void ETabul::IncCounter(int32_t id, uint32_t value, const char* text) {
  Check(etabul_ms_SessionIncCounter(this, 3, id, value, text, nullptr));
}
void ETabul::IncCounter(int32_t id, uint32_t value, const ETabulDictionnary& values) {
  Check(etabul_ms_SessionIncCounter(this, 4, id, value, nullptr, &values));
}

void ETabul::Assert(bool condition, int32_t id, const char* text) {
  Check(etabul_ms_SessionAssert(this, condition, id, text));
}
void ETabul::Assert(bool condition, int32_t id, const char* text1, const char* text2,
                    const char* text3, uint64_t size, const unsigned char* data) {
  Check(etabul_ms_SessionAssertFile(this, condition, id, text1, text2, text3, size, data));
}

ETabulSnapshot* ETabul::AllocSnapshot(bool force) {
  CTabulFile* slot = nullptr;
  Check(etabul_ms_SessionSnapshotSlot(this, force, &slot));
  if (slot == nullptr) return nullptr;
  return new ETabulSnapshot(slot);
}

ETabulSnapshotThread* ETabul::AllocSnapshotThread(bool force) {
  ETabulSnapshot* snapshot = AllocSnapshot(force);
  if (snapshot == nullptr) return nullptr;
  // The storage first, so that a failure leaves no snapshot behind.
  void* storage = etabul_ms_Allocate(sizeof(ETabulSnapshotThread));
  if (storage == nullptr) {
    snapshot->Release();
    RaiseBadAlloc();
  }
  ETabulSnapshotThread* thread = new (storage) ETabulSnapshotThread(snapshot);
  // The thread object is now the snapshot's only holder.
  snapshot->Release();
  return thread;
}

CTabulFile* ETabul::Stats() const {
  CTabulFile* result = nullptr;
  Check(etabul_ms_SessionSlot(this, 0, &result));
  return result;
}
CTabulFile* ETabul::Errors() const {
  CTabulFile* result = nullptr;
  Check(etabul_ms_SessionSlot(this, 1, &result));
  return result;
}
CTabulFile* ETabul::Snapshot() const {
  CTabulFile* result = nullptr;
  Check(etabul_ms_SessionSlot(this, 2, &result));
  return result;
}
