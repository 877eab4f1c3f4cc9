// One session through every exported class, for a host built with GCC
// (gcc_abi_host.cpp) and for one built with a compiler in Microsoft's mode
// (msvc_abi_host.cpp): both run it against the scripted copy of the DLL,
// and the files they write must be the same, byte for byte. No C++ library:
// the Microsoft-mode host has none.
//
// The including host declares std::bad_alloc (its own library's, or a
// stand-in with the layout of Microsoft's) before including this file.
#pragma once

#include "ETabul.h"

extern "C" __declspec(dllimport) void ETabulScriptClock(const char* folder, uint32_t ticks,
                                                        const SYSTEMTIME* now);
extern "C" __declspec(dllimport) int ETabulScriptWait(uint32_t timeoutMs);
// Makes every allocation of the scripted copy above that many bytes fail (0: none).
extern "C" __declspec(dllimport) void ETabulScriptFailAbove(size_t bytes);
#if !defined(_WINDOWS_)
extern "C" __declspec(dllimport) void* __stdcall VirtualAlloc(void* address, size_t bytes,
                                                              unsigned long type,
                                                              unsigned long protect);
extern "C" __declspec(dllimport) int __stdcall VirtualFree(void* address, size_t bytes,
                                                           unsigned long type);
extern "C" __declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
#endif

namespace script {

inline void Clock(const char* folder, uint32_t ticks, uint16_t year, uint16_t month, uint16_t day,
                  uint16_t hour, uint16_t minute, uint16_t second) {
  SYSTEMTIME now = {year, month, 0, day, hour, minute, second, 250};
  ETabulScriptClock(folder, ticks, &now);
}

inline void Copy(char* to, const char* from) {
  while ((*to++ = *from++) != '\0') {
  }
}

inline ETabulContext Context() {
  ETabulContext c;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&c);
  for (unsigned i = 0; i < sizeof c; ++i) bytes[i] = 0;
  c.cbSize = sizeof c;
  c.nIdNumber = 4242;
  Copy(c.szIdCode, "ABI");
  c.dwInfo1 = 1;
  c.dwInfo2 = 2;
  c.bInfo3 = true;
  c.guidApplication.Data1 = 0x12345678;
  c.guidApplication.Data4[7] = 9;
  c.adwVersion[0] = 3;
  c.adwVersion[3] = 7;
  Copy(c.szOrigin, "abi");
  for (int i = 0; i < 16; ++i) c.abDatabaseId[i] = static_cast<unsigned char>(i + 1);
  Copy(c.szDatabaseName, "Main");
  return c;
}

// A host counter: writes one value per pass and answers as told. Its
// destructor counts, so the script sees the library delete it through the
// host's own deleting destructor.
class Counter : public ETabulSnapCounter {
 public:
  Counter(const ETabulSnapshotThread* thread, const char* name, bool result, int* deleted)
      : ETabulSnapCounter(thread), m_name(name), m_result(result), m_deleted(deleted) {}
  ~Counter() { ++*m_deleted; }
  bool Snap(ETabulSnapshot* snapshot) {
    ++m_calls;
    m_sawStop = m_sawStop || MustStop();
    snapshot->SetValue(m_name, 100u + m_calls);
    return m_result;
  }
  int Calls() const { return m_calls; }
  bool SawStop() const { return m_sawStop; }

 private:
  const char* m_name;
  bool m_result;
  int* m_deleted;
  int m_calls = 0;
  bool m_sawStop = false;
};

// A host counter that, once it has written its value, waits inside Snap
// until the pass is asked to stop (at most about ten seconds).
class Waiter : public ETabulSnapCounter {
 public:
  Waiter(const ETabulSnapshotThread* thread, int* deleted, bool* sawStop)
      : ETabulSnapCounter(thread), m_deleted(deleted), m_sawStop(sawStop) {}
  ~Waiter() { ++*m_deleted; }
  bool Snap(ETabulSnapshot* snapshot) {
    snapshot->SetValue("waiter", 1);
    for (int i = 0; i < 10000 && !MustStop(); ++i) Sleep(1);
    *m_sawStop = MustStop();
    return true;
  }

 private:
  int* m_deleted;
  bool* m_sawStop;
};

template <class ExpectFn>
void Run(const char* folder, ExpectFn Expect) {
  Clock(folder, 1000, 2016, 3, 14, 12, 34, 56);
  const ETabulContext context = Context();
  ETabul session;
  Expect(session.Start(context), "Start");
  Expect(session.IsLoggingEnabledA(), "logging on");

  // Values.
  ETabulDictionnary values;
  Expect(values.Compute() == nullptr, "empty dictionary");
  values.SetValue("screen", "main");
  values.SetValue("user", "remi");
  ETabulDictionnary copy;
  copy = values;
  Expect(copy.Compute() != nullptr && copy.Compute() != values.Compute(), "dictionary copy");
  SYSTEMTIME when = {2016, 3, 0, 13, 23, 59, 59, 0};
  ETabulDate date(&when);
  ETabulDate now;
  now.SetNow();
  const ETabulTimeSpan ninety(90, ETabulTimeSpan::Seconds);
  const ETabulTimeSpan three(3, ETabulTimeSpan::Hours);
  ETabulTimeSpan zero;
  zero = ETabulTimeSpan(short{0});
  const ETabulTimeSpanSet spans(ninety, three, zero);
  ETabulTimeSpanSet usage(ninety);
  ETabulTimeSpanSet counted(5, ETabulTimeSpan::Seconds);
  ETabulTimeSpanSet plain(short{12});
  ETabulTimeSpanSet empty;
  empty = plain;
  Expect(spans.Usage().AsOffset() == 90 && spans.Load().AsOffset() == 0xFFFD &&
             spans.Save().AsOffset() == 0,
         "spans");

  // Every Log, IncCounter and Assert overload.
  session.Log(1);
  session.Log(2, "plain text");
  session.Log(3, values);
  session.Log(date, spans, 4, "durations");
  session.Log(date, usage, 5, copy);
  session.Log(date, counted, 6, "counted");
  session.Log(date, empty, 7, "assigned");
  session.IncCounter(8);
  session.IncCounter(8);
  session.IncCounter(9, "text");
  session.IncCounter(10, values);
  session.IncCounter(11, 5u, "five");
  session.IncCounter(12, 6u, values);
  session.IncCounter(13, date.AsOffset(), "offset");
  session.IncCounter(14, date.WeekNumber(), "week");
  session.IncCounter(15, now.AsOffset(), "now");
  session.Assert(true, 16, "holds");
  session.Assert(true, 17, "a", "b", "c", 0, nullptr);
  session.Assert(false, 18, "fails");
  const unsigned char data[5] = {0, 1, 2, 0xFE, 0xFF};
  session.Assert(false, 19, "first", "second", "third", sizeof data, data);

  // A snapshot, released by the host.
  Clock(folder, 91500, 2016, 3, 14, 12, 36, 26);
  ETabulSnapshot* snapshot = session.AllocSnapshot(true);
  Expect(snapshot != nullptr, "AllocSnapshot");
  if (snapshot != nullptr) {
    snapshot->SetValue("memory", 3400);
    snapshot->SetValue("wide", 0x100000005ull);
    snapshot->Flush();
    Expect(snapshot->AddRef() == 2, "snapshot AddRef");
    Expect(snapshot->Release() == 1, "snapshot Release");
    Expect(snapshot->Release() == 0, "snapshot last Release");
  }
  Expect(session.AllocSnapshot(false) == nullptr, "this week's snapshot file exists");

  // A snapshot thread with host counters: the second ends each pass.
  int deleted = 0;
  ETabulSnapshotThread* thread = session.AllocSnapshotThread(true);
  Expect(thread != nullptr, "AllocSnapshotThread");
  if (thread != nullptr) {
    Counter* first = new Counter(thread, "first", true, &deleted);
    Counter* second = new Counter(thread, "second", false, &deleted);
    Counter* third = new Counter(thread, "third", true, &deleted);
    thread->Add(first);
    thread->Add(second);
    thread->Add(third);
    Expect(first->Release() == 1 && second->Release() == 1 && third->Release() == 1,
           "the thread holds the counters");
    Expect(!thread->MustStop(), "no stop asked");
    thread->SyncRun();
    Expect(first->Calls() == 1 && second->Calls() == 1 && third->Calls() == 0, "SyncRun pass");
    thread->Stop();
    thread->AsyncRun();
    thread->Stop();
    Expect(first->Calls() == 2 && second->Calls() == 2 && third->Calls() == 0, "AsyncRun pass");
    Expect(!first->SawStop(), "MustStop false in an undisturbed pass");
    // A copy of a counter starts with a count of its own; assignment
    // leaves the count alone.
    Counter* copied = new Counter(*first);
    Expect(copied->AddRef() == 2 && copied->Release() == 1, "a copy starts at count 1");
    *copied = *second;
    Expect(copied->Release() == 0 && deleted == 1, "a copy ends alone");
    Expect(thread->AddRef() == 2, "thread AddRef");
    Expect(thread->Release() == 1, "thread Release");
    Expect(deleted == 1, "counters alive with their thread");
    Expect(thread->Release() == 0, "thread last Release");
    Expect(deleted == 4, "counters deleted by their own destructors");
  }

  // The host's last Release while its counter is inside Snap: the pass is
  // asked to stop, the counter sees it, and Release returns once the pass
  // has ended and the object is gone.
  ETabulSnapshotThread* waiting = session.AllocSnapshotThread(true);
  Expect(waiting != nullptr, "second AllocSnapshotThread");
  if (waiting != nullptr) {
    int gone = 0;
    bool sawStop = false;
    Waiter* waiter = new Waiter(waiting, &gone, &sawStop);
    waiting->Add(waiter);
    waiter->Release();
    waiting->AsyncRun();
    Expect(waiting->Release() == 0, "Release during a pass");
    Expect(sawStop, "MustStop inside Snap");
    Expect(gone == 1, "the waiting counter deleted");
  }

  // New database and context, then the logging switch.
  unsigned char otherId[16];
  for (int i = 0; i < 16; ++i) otherId[i] = static_cast<unsigned char>(0xF0 + i);
  session.ResetDB("Other", otherId);
  session.Log(20, "other database");
  ETabulContext second = context;
  second.dwInfo1 = 77;
  session.ResetContext(second);
  session.Log(21, "second context");
  Expect(session.Flush(), "Flush");
  session.ForceDisableLogging();
  Expect(!session.IsLoggingEnabledA(), "logging off");
  session.Log(22, "never written");
  Expect(session.AllocSnapshot(true) == nullptr, "no snapshot while off");
  Clock(folder, 1000 + 7200000, 2016, 3, 14, 14, 34, 56);
  Expect(session.Stop(), "Stop");

  // A session on the host's heap, assigned, restarted and destroyed.
  ETabul* other = new ETabul;
  ETabul idle;
  idle = *other;
  Expect(other->Start(second), "second Start");
  other->Log(23, "heap session");
  Expect(other->Stop(), "second Stop");
  delete other;

  Expect(ETabulScriptWait(10000) != 0, "background writes ended");
}

// Reserves (without committing) every free range of the address space, so
// that the library's next large allocation fails; Give() returns them. The
// first ranges are large (a 64-bit process has terabytes of it), the last
// fill the gaps.
struct AddressSpace {
  void* ranges[8192];
  int count = 0;
  void Take() {
    const size_t first = sizeof(void*) == 8 ? size_t{1} << 40 : size_t{64} << 20;
    for (size_t size = first; size >= (size_t{64} << 10); size /= 2) {
      while (count < 8192) {
        void* range = VirtualAlloc(nullptr, size, 0x2000 /* MEM_RESERVE */, 0x01 /* NOACCESS */);
        if (range == nullptr) break;
        ranges[count++] = range;
      }
    }
  }
  void Give() {
    while (count > 0) VirtualFree(ranges[--count], 0, 0x8000 /* MEM_RELEASE */);
  }
};

// An allocation failure inside the library reaches the host as its own
// std::bad_alloc, and leaves the object as it was.
template <class ExpectFn>
void OutOfMemory(ExpectFn Expect) {
  const size_t length = size_t{3} << 20;
  char* big = new char[length + 1];
  for (size_t i = 0; i < length; ++i) big[i] = 'x';
  big[length] = '\0';
  ETabulDictionnary values;
  values.SetValue("before", "1");
  bool caught = false;
  const char* what = nullptr;
#if defined(_WIN64)
  ETabulScriptFailAbove(length / 2);
#else
  static AddressSpace space;
  space.Take();
#endif
  try {
    values.SetValue("big", big);
  } catch (const std::bad_alloc& error) {
    caught = true;
    what = error.what();
  }
#if defined(_WIN64)
  ETabulScriptFailAbove(0);
#else
  space.Give();
#endif
  Expect(caught, "the host's std::bad_alloc");
  Expect(what != nullptr && what[0] != '\0', "its text");
  const char* text = values.Compute();
  Expect(text != nullptr && text[0] == 'b' && text[6] == '=' && text[8] == '\0',
         "the dictionary kept its text");
  values.SetValue("after", "2");
  Expect(values.Compute() != nullptr && values.Compute()[8] != '\0', "and works on");
  delete[] big;
}

}  // namespace script
