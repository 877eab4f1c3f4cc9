// The core's side of the plain C calls made by the classes as Microsoft's
// compiler sees them (abi_bridge.h). The plain classes have the same layout
// on both sides, so their objects are used as they come. No exception of
// the core leaves a call: it is caught here, in the core's frames, and
// reported as status 1, for the other side to raise its own.
#include "platform/win32/msvc_abi/abi_bridge.h"

#include <cstdlib>
#include <new>
#include <type_traits>

#include "files/log_slot.h"
#include "platform/sync.h"
#include "platform/win32/msvc_abi/abi_layout.h"
#include "snapshot/snapshot_pass.h"

using etabul::platform::RecursiveLock;

namespace {

// The two statuses every guarded call returns to the other side. A call that also has an answer
// writes it through its result pointer, so a false answer (Start refusing, say) still travels with
// status 0.
const int kDone = 0;
const int kFailed = 1;

// Calls from the Microsoft side made while one of its callbacks runs (the
// host's Snap, say) on this thread, and whether one of them failed.
thread_local int t_callbackDepth = 0;
// Set by Guarded and cleared by Callback, so it carries a failure from a nested call to the pass
// that made the callback. Both variables are per thread: a callback running on one thread does not
// change how calls on another report.
thread_local bool t_failedInCallback = false;

// Runs work at once on the caller's stack, which is why the lambdas below may capture their
// parameters by reference. Anything work returns is dropped; only the status goes back.
template <class Work>
int Guarded(Work work) {
  try {
    work();
    return kDone;
  } catch (...) {
    // With no callback running, the caller on the other side can raise its own exception straight
    // away, so the failure is reported directly.
    if (t_callbackDepth == 0) return kFailed;
    // Inside a callback: the failure is raised once the callback is back in
    // the core's frames.
    t_failedInCallback = true;
    // Here 0 means done or postponed. Example: a pass calls snap, which calls
    // etabul_ms_SlotSetValue, which throws at depth 1. That call answers 0, snap returns, Callback
    // throws std::bad_alloc through the pass, and the Guarded around the pass, now at depth 0,
    // returns 1.
    return kDone;
  }
}

// Runs a callback into the Microsoft side; a failure inside it becomes the
// core's own exception again, which unwinds the core's frames only.
template <class Call>
auto Callback(Call call) -> decltype(call()) {
  // Counted by constructor and destructor so that the depth comes back down however the scope is
  // left.
  struct Depth {
    Depth() { ++t_callbackDepth; }
    ~Depth() { --t_callbackDepth; }
  };
  struct Result {
    static void Raise() {
      // Only the outermost callback raises. If a callback starts a pass that makes callbacks of
      // its own, the inner one ends at depth 1 and leaves the flag set; the outer one ends at 0
      // and throws. The flag is cleared before the throw, so one failure is raised once and does
      // not spoil the next callback.
      if (t_callbackDepth == 0 && t_failedInCallback) {
        t_failedInCallback = false;
        throw std::bad_alloc();
      }
    }
  };
  // A void call has no result to keep across the check, so it needs a branch of its own.
  if constexpr (std::is_void_v<decltype(call())>) {
    {
      // The inner braces matter: depth must be destroyed before Raise looks at the counter. In one
      // scope the count would still be 1 and the failure would stay pending.
      Depth depth;
      call();
    }
    Result::Raise();
  } else {
    // Declared outside the braces so that it outlives the depth count. The callback's type must
    // therefore be default-constructible and assignable, as bool and uint32_t are. If Raise
    // throws, the result is lost.
    decltype(call()) result;
    {
      Depth depth;
      result = call();
    }
    Result::Raise();
    return result;
  }
}

// How the core's passes reach the Microsoft side's objects.
struct MsThreadOps {
  using Self = void;
  using Counter = void;
  using Snapshot = void;
  static void AddRefSelf(Self* self) {
    Callback([&] { etabul_ms_thread_ops.addRefSelf(self); });
  }
  // The count returned by the other side reaches the pass only if no nested call failed; otherwise
  // the exception takes its place, although the release has already been made.
  static uint32_t ReleaseSelfBase(Self* self) {
    return Callback([&] { return etabul_ms_thread_ops.releaseSelfBase(self); });
  }
  static void AddRefCounter(Counter* counter) {
    Callback([&] { etabul_ms_thread_ops.addRefCounter(counter); });
  }
  static bool Snap(Counter* counter, Snapshot* snapshot) {
    return Callback([&] { return etabul_ms_thread_ops.snap(counter, snapshot); });
  }
  static void Flush(Snapshot* snapshot) {
    Callback([&] { etabul_ms_thread_ops.flush(snapshot); });
  }
};

using MsParts = etabul::SnapshotThreadParts<MsThreadOps>;

// The list is positional, so its order must follow the members of SnapshotThreadParts. The
// counters, count, stop and done pointers are dereferenced here and the lock is reached through
// its storage, so none of these may be null; self and snapshot pass through as opaque pointers.
MsParts PartsFrom(const EtabulMsThreadParts& in) {
  return MsParts{
      in.self,    *RecursiveLock::From(in.lock), *in.counters, *in.count, *in.stop, *in.done,
      in.snapshot};
}

}  // namespace

extern "C" {

// malloc(0) may return null, which a caller could take for lack of memory, so a request for 0
// bytes asks for 1. There is no status here: null is the only sign of failure.
void* etabul_ms_Allocate(size_t bytes) { return std::malloc(bytes != 0 ? bytes : 1); }
void etabul_ms_Free(void* block) { std::free(block); }

// The lock is built in storage the caller owns, so it must be constructed before the first Enter
// and destroyed before that storage goes away.
void etabul_ms_LockConstruct(ETabulCriticalSection* storage) { RecursiveLock::Construct(storage); }
void etabul_ms_LockDestroy(ETabulCriticalSection* storage) { RecursiveLock::Destroy(storage); }
void etabul_ms_LockEnter(ETabulCriticalSection* storage) { RecursiveLock::From(storage)->Enter(); }
void etabul_ms_LockLeave(ETabulCriticalSection* storage) { RecursiveLock::From(storage)->Leave(); }

// Placement new builds the object in the caller's storage and allocates none for it. The same
// holds for each constructing call below; an object that already exists is changed through its
// Assign call instead.
int etabul_ms_DateFromTime(ETabulDate* self, SYSTEMTIME* time) {
  return Guarded([&] { new (self) ETabulDate(time); });
}
int etabul_ms_DateSetNow(ETabulDate* self) {
  return Guarded([&] { self->SetNow(); });
}
int etabul_ms_DateAsOffset(const ETabulDate* self, uint32_t* result) {
  return Guarded([&] { *result = self->AsOffset(); });
}
int etabul_ms_DateWeekNumber(const ETabulDate* self, uint32_t* result) {
  return Guarded([&] { *result = self->WeekNumber(); });
}

int etabul_ms_SpanConstruct(ETabulTimeSpan* self) {
  return Guarded([&] { new (self) ETabulTimeSpan(); });
}
int etabul_ms_SpanFromShort(ETabulTimeSpan* self, short span) {
  return Guarded([&] { new (self) ETabulTimeSpan(span); });
}
// The unit crosses as a plain int and is cast unchecked, so the caller must pass a value of
// ETabulTimeSpan::Unit.
int etabul_ms_SpanFromCount(ETabulTimeSpan* self, unsigned short count, int unit) {
  return Guarded(
      [&] { new (self) ETabulTimeSpan(count, static_cast<ETabulTimeSpan::Unit>(unit)); });
}
// Ends the object but leaves its storage to the caller, who provided it.
int etabul_ms_SpanDestroy(ETabulTimeSpan* self) {
  return Guarded([&] { self->~ETabulTimeSpan(); });
}
int etabul_ms_SpanAssign(ETabulTimeSpan* self, const ETabulTimeSpan* other) {
  return Guarded([&] { *self = *other; });
}
int etabul_ms_SpanAsOffset(const ETabulTimeSpan* self, unsigned short* result) {
  return Guarded([&] { *result = self->AsOffset(); });
}

int etabul_ms_SpanSetConstruct(ETabulTimeSpanSet* self) {
  return Guarded([&] { new (self) ETabulTimeSpanSet(); });
}
int etabul_ms_SpanSetFromShort(ETabulTimeSpanSet* self, short usage) {
  return Guarded([&] { new (self) ETabulTimeSpanSet(usage); });
}
int etabul_ms_SpanSetFromCount(ETabulTimeSpanSet* self, unsigned short count, int unit) {
  return Guarded(
      [&] { new (self) ETabulTimeSpanSet(count, static_cast<ETabulTimeSpan::Unit>(unit)); });
}
int etabul_ms_SpanSetFromUsage(ETabulTimeSpanSet* self, const ETabulTimeSpan* usage) {
  return Guarded([&] { new (self) ETabulTimeSpanSet(*usage); });
}
int etabul_ms_SpanSetFromThree(ETabulTimeSpanSet* self, const ETabulTimeSpan* usage,
                               const ETabulTimeSpan* load, const ETabulTimeSpan* save) {
  return Guarded([&] { new (self) ETabulTimeSpanSet(*usage, *load, *save); });
}
int etabul_ms_SpanSetDestroy(ETabulTimeSpanSet* self) {
  return Guarded([&] { self->~ETabulTimeSpanSet(); });
}
int etabul_ms_SpanSetAssign(ETabulTimeSpanSet* self, const ETabulTimeSpanSet* other) {
  return Guarded([&] { *self = *other; });
}
// 0 gives usage, 1 load, and any other number save. The part's address is handed out, not a copy,
// so the set must outlive its use.
int etabul_ms_SpanSetPart(const ETabulTimeSpanSet* self, int which, const ETabulTimeSpan** result) {
  return Guarded([&] {
    *result = which == 0 ? &self->Usage() : which == 1 ? &self->Load() : &self->Save();
  });
}

int etabul_ms_DictionaryConstruct(ETabulDictionnary* self) {
  return Guarded([&] { new (self) ETabulDictionnary(); });
}
int etabul_ms_DictionaryDestroy(ETabulDictionnary* self) {
  return Guarded([&] { self->~ETabulDictionnary(); });
}
int etabul_ms_DictionaryAssign(ETabulDictionnary* self, const ETabulDictionnary* other) {
  return Guarded([&] { *self = *other; });
}
int etabul_ms_DictionarySetValue(ETabulDictionnary* self, const char* key, const char* value) {
  return Guarded([&] { self->SetValue(key, value); });
}
int etabul_ms_DictionaryCompute(const ETabulDictionnary* self, const char** result) {
  return Guarded([&] { *result = self->Compute(); });
}

int etabul_ms_SessionConstruct(ETabul* self) {
  return Guarded([&] { new (self) ETabul(); });
}
int etabul_ms_SessionDestroy(ETabul* self) {
  return Guarded([&] { self->~ETabul(); });
}
int etabul_ms_SessionAssign(ETabul* self, const ETabul* other) {
  return Guarded([&] { *self = *other; });
}
int etabul_ms_SessionStart(ETabul* self, const ETabulContext* context, bool* result) {
  return Guarded([&] { *result = self->Start(*context); });
}
int etabul_ms_SessionStop(ETabul* self, bool* result) {
  return Guarded([&] { *result = self->Stop(); });
}
int etabul_ms_SessionFlush(ETabul* self, bool* result) {
  return Guarded([&] { *result = self->Flush(); });
}
int etabul_ms_SessionResetContext(ETabul* self, const ETabulContext* context) {
  return Guarded([&] { self->ResetContext(*context); });
}
int etabul_ms_SessionResetDB(ETabul* self, const char* name, unsigned char* id) {
  return Guarded([&] { self->ResetDB(name, id); });
}
int etabul_ms_SessionIsLoggingEnabled(const ETabul* self, bool* result) {
  return Guarded([&] { *result = self->IsLoggingEnabledA(); });
}
int etabul_ms_SessionForceDisableLogging(ETabul* self) {
  return Guarded([&] { self->ForceDisableLogging(); });
}
int etabul_ms_SessionReadOptions(ETabul* self) {
  return Guarded([&] { ETabulAbiBridge::ReadOptions(self); });
}
int etabul_ms_SessionSlot(const ETabul* self, int which, CTabulFile** result) {
  return Guarded([&] { *result = ETabulAbiBridge::Slot(self, which); });
}

// The checks of ETabul::AllocSnapshot; the Microsoft side then makes its
// own snapshot on the slot.
int etabul_ms_SessionSnapshotSlot(ETabul* self, bool force, CTabulFile** result) {
  // The result is null from the start, so each early return is a refusal with status 0, distinct
  // from a failure.
  return Guarded([&] {
    *result = nullptr;
    if (!self->IsLoggingEnabledA()) return;
    CTabulFile* slot = ETabulAbiBridge::Slot(self, 2);
    if (slot == nullptr) return;
    // An existing file refuses the snapshot unless force is set; with force the file is not even
    // looked for.
    if (!force && slot->FileExists()) return;
    *result = slot;
  });
}

int etabul_ms_SessionLog(ETabul* self, int overload, const ETabulDate* date,
                         const ETabulTimeSpanSet* spans, int32_t id, const char* text,
                         const ETabulDictionnary* values) {
  return Guarded([&] {
    // Pointers are dereferenced only in the cases that take them: overload 2 needs values but may
    // get null for date and spans, while 3 needs both of these. Any number outside 0 to 3 is
    // handled as 4.
    switch (overload) {
      case 0:
        return self->Log(id);
      case 1:
        return self->Log(id, text);
      case 2:
        return self->Log(id, *values);
      case 3:
        return self->Log(*date, *spans, id, text);
      default:
        return self->Log(*date, *spans, id, *values);
    }
  });
}

int etabul_ms_SessionIncCounter(ETabul* self, int overload, int32_t id, uint32_t value,
                                const char* text, const ETabulDictionnary* values) {
  return Guarded([&] {
    // The value counts only for overloads 3 and 4; the first three ignore it.
    switch (overload) {
      case 0:
        return self->IncCounter(id);
      case 1:
        return self->IncCounter(id, text);
      case 2:
        return self->IncCounter(id, *values);
      case 3:
        return self->IncCounter(id, value, text);
      default:
        return self->IncCounter(id, value, *values);
    }
  });
}

int etabul_ms_SessionAssert(ETabul* self, bool condition, int32_t id, const char* text) {
  return Guarded([&] { self->Assert(condition, id, text); });
}
int etabul_ms_SessionAssertFile(ETabul* self, bool condition, int32_t id, const char* text1,
                                const char* text2, const char* text3, uint64_t size,
                                const unsigned char* data) {
  return Guarded([&] { self->Assert(condition, id, text1, text2, text3, size, data); });
}

// What ETabulSnapshot does with its slot, as the core's snapshot does it.
int etabul_ms_SlotSetValue(CTabulFile* slot, const char* name, uint64_t value) {
  // A null slot makes this and the next two calls do nothing and still report 0.
  return Guarded([&] {
    if (slot != nullptr) slot->SetValue(name, static_cast<uint32_t>(value));
  });
}
int etabul_ms_SlotFlush(CTabulFile* slot) {
  return Guarded([&] {
    if (slot != nullptr) slot->Flush();
  });
}
int etabul_ms_SlotWriteAsync(CTabulFile* slot) {
  return Guarded([&] {
    if (slot != nullptr) slot->WriteAsync();
  });
}

int etabul_ms_ThreadAdd(const EtabulMsThreadParts* parts, void* counter) {
  // The parts are unpacked anew for each call, so what they point to must stay valid until it
  // returns.
  return Guarded([&] {
    MsParts p = PartsFrom(*parts);
    etabul::AddSnapshotCounter(p, counter);
  });
}
int etabul_ms_ThreadSyncRun(const EtabulMsThreadParts* parts) {
  return Guarded([&] {
    MsParts p = PartsFrom(*parts);
    etabul::SyncSnapshotPass(p);
  });
}
int etabul_ms_ThreadAsyncRun(const EtabulMsThreadParts* parts) {
  return Guarded([&] {
    MsParts p = PartsFrom(*parts);
    etabul::AsyncSnapshotPass(p);
  });
}
int etabul_ms_ThreadStop(const EtabulMsThreadParts* parts) {
  return Guarded([&] {
    MsParts p = PartsFrom(*parts);
    etabul::StopSnapshotPass(p);
  });
}
int etabul_ms_ThreadMustStop(const EtabulMsThreadParts* parts, bool* result) {
  return Guarded([&] {
    MsParts p = PartsFrom(*parts);
    *result = etabul::SnapshotPassMustStop(p);
  });
}
// Uses delete[], so the array must come from the core's new[], not from etabul_ms_Allocate. Only
// the array of pointers goes, not the counters it names; null is allowed.
void etabul_ms_ThreadFreeCounters(void** counters) { delete[] counters; }
void etabul_ms_CloseEvent(ETabulHandle event) { etabul::platform::CloseEvent(event); }

}  // extern "C"
