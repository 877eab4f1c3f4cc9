// The plain C calls between the DLL's two sets of classes. The classes as
// Microsoft's compiler sees them (msvc_classes.cpp, built by clang in that
// mode) forward every member here; the core, built by GCC, answers
// (abi_bridge.cpp). Both compilers read this header.
//
// The classes without virtual operations have one layout under both
// compilers (abi_layout.h checks it), so their objects cross as they are.
// The reference-counted ones do not: each side keeps its own objects, and
// the Microsoft side reaches the core's session slots, locks and passes
// through opaque pointers only.
//
// Every call returns 0 when it is done and 1 when the core ran out of
// memory (or failed otherwise with an exception): the core's exception has
// then been caught in the core's frames, and the caller raises its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ETabul.h"

extern "C" {

// --- memory of the Microsoft side's own objects (the core's heap)
void* etabul_ms_Allocate(size_t bytes);
void etabul_ms_Free(void* block);

// --- locks held by the reference-counted classes
void etabul_ms_LockConstruct(ETabulCriticalSection* storage);
void etabul_ms_LockDestroy(ETabulCriticalSection* storage);
void etabul_ms_LockEnter(ETabulCriticalSection* storage);
void etabul_ms_LockLeave(ETabulCriticalSection* storage);

// --- ETabulDate
int etabul_ms_DateFromTime(ETabulDate* self, SYSTEMTIME* time);
int etabul_ms_DateSetNow(ETabulDate* self);
int etabul_ms_DateAsOffset(const ETabulDate* self, uint32_t* result);
int etabul_ms_DateWeekNumber(const ETabulDate* self, uint32_t* result);

// --- ETabulTimeSpan and ETabulTimeSpanSet
int etabul_ms_SpanConstruct(ETabulTimeSpan* self);
int etabul_ms_SpanFromShort(ETabulTimeSpan* self, short span);
int etabul_ms_SpanFromCount(ETabulTimeSpan* self, unsigned short count, int unit);
int etabul_ms_SpanDestroy(ETabulTimeSpan* self);
int etabul_ms_SpanAssign(ETabulTimeSpan* self, const ETabulTimeSpan* other);
int etabul_ms_SpanAsOffset(const ETabulTimeSpan* self, unsigned short* result);
int etabul_ms_SpanSetConstruct(ETabulTimeSpanSet* self);
int etabul_ms_SpanSetFromShort(ETabulTimeSpanSet* self, short usage);
int etabul_ms_SpanSetFromCount(ETabulTimeSpanSet* self, unsigned short count, int unit);
int etabul_ms_SpanSetFromUsage(ETabulTimeSpanSet* self, const ETabulTimeSpan* usage);
int etabul_ms_SpanSetFromThree(ETabulTimeSpanSet* self, const ETabulTimeSpan* usage,
                               const ETabulTimeSpan* load, const ETabulTimeSpan* save);
int etabul_ms_SpanSetDestroy(ETabulTimeSpanSet* self);
int etabul_ms_SpanSetAssign(ETabulTimeSpanSet* self, const ETabulTimeSpanSet* other);
int etabul_ms_SpanSetPart(const ETabulTimeSpanSet* self, int which, const ETabulTimeSpan** result);

// --- ETabulDictionnary
int etabul_ms_DictionaryConstruct(ETabulDictionnary* self);
int etabul_ms_DictionaryDestroy(ETabulDictionnary* self);
int etabul_ms_DictionaryAssign(ETabulDictionnary* self, const ETabulDictionnary* other);
int etabul_ms_DictionarySetValue(ETabulDictionnary* self, const char* key, const char* value);
int etabul_ms_DictionaryCompute(const ETabulDictionnary* self, const char** result);

// --- ETabul: the session
int etabul_ms_SessionConstruct(ETabul* self);
int etabul_ms_SessionDestroy(ETabul* self);
int etabul_ms_SessionAssign(ETabul* self, const ETabul* other);
int etabul_ms_SessionStart(ETabul* self, const ETabulContext* context, bool* result);
int etabul_ms_SessionStop(ETabul* self, bool* result);
int etabul_ms_SessionFlush(ETabul* self, bool* result);
int etabul_ms_SessionResetContext(ETabul* self, const ETabulContext* context);
int etabul_ms_SessionResetDB(ETabul* self, const char* name, unsigned char* id);
int etabul_ms_SessionIsLoggingEnabled(const ETabul* self, bool* result);
int etabul_ms_SessionForceDisableLogging(ETabul* self);
int etabul_ms_SessionReadOptions(ETabul* self);
// Which slot: 0 statistics, 1 errors, 2 weekly snapshot.
int etabul_ms_SessionSlot(const ETabul* self, int which, CTabulFile** result);
// The slot a new snapshot binds to, or null when AllocSnapshot must refuse.
int etabul_ms_SessionSnapshotSlot(ETabul* self, bool force, CTabulFile** result);

// Every Log and IncCounter overload, by its place in the header's order of
// declaration (0 to 4); the parts an overload does not take are unused.
int etabul_ms_SessionLog(ETabul* self, int overload, const ETabulDate* date,
                         const ETabulTimeSpanSet* spans, int32_t id, const char* text,
                         const ETabulDictionnary* values);
int etabul_ms_SessionIncCounter(ETabul* self, int overload, int32_t id, uint32_t value,
                                const char* text, const ETabulDictionnary* values);
int etabul_ms_SessionAssert(ETabul* self, bool condition, int32_t id, const char* text);
int etabul_ms_SessionAssertFile(ETabul* self, bool condition, int32_t id, const char* text1,
                                const char* text2, const char* text3, uint64_t size,
                                const unsigned char* data);

// --- the session's snapshot slot, as ETabulSnapshot uses it
int etabul_ms_SlotSetValue(CTabulFile* slot, const char* name, uint64_t value);
int etabul_ms_SlotFlush(CTabulFile* slot);
int etabul_ms_SlotWriteAsync(CTabulFile* slot);

// --- ETabulSnapshotThread: the members of a Microsoft-side thread object,
// on which the core runs its passes, and how the core calls back into that
// side. While a callback runs, a failure of a call made from inside it is
// not raised there (it would have to pass the core's frames below): the
// call reports success, and the pass fails once the callback has returned.
struct EtabulMsThreadParts {
  void* self;
  ETabulCriticalSection* lock;
  void*** counters;
  uint32_t* count;
  bool* stop;
  ETabulHandle* done;
  void* snapshot;
};
struct EtabulMsThreadOps {
  void (*addRefSelf)(void* self);
  uint32_t (*releaseSelfBase)(void* self);
  void (*addRefCounter)(void* counter);
  bool (*snap)(void* counter, void* snapshot);
  void (*flush)(void* snapshot);
};
// Defined by the Microsoft side.
extern const EtabulMsThreadOps etabul_ms_thread_ops;
int etabul_ms_ThreadAdd(const EtabulMsThreadParts* parts, void* counter);
int etabul_ms_ThreadSyncRun(const EtabulMsThreadParts* parts);
int etabul_ms_ThreadAsyncRun(const EtabulMsThreadParts* parts);
int etabul_ms_ThreadStop(const EtabulMsThreadParts* parts);
int etabul_ms_ThreadMustStop(const EtabulMsThreadParts* parts, bool* result);
void etabul_ms_ThreadFreeCounters(void** counters);
void etabul_ms_CloseEvent(ETabulHandle event);

}  // extern "C"
