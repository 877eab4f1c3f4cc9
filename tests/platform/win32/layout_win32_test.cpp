// The exported types as a Windows host lays them out, in the 32-bit and the
// 64-bit DLL: hosts allocate them in their own memory, so their sizes are
// part of the interface. The context record, dates, spans and GUIDs are the
// same in both; what holds a pointer follows its size.
#include <gtest/gtest.h>

#include <type_traits>

#include "ETabul.h"

namespace {

constexpr size_t P = sizeof(void*);
static_assert(P == 4 || P == 8, "ETabul.dll is a 32-bit or a 64-bit library");
// 32 bits in both, as the interface's longs are.
static_assert(sizeof(long) == 4 && sizeof(DWORD) == 4, "long is 32-bit on Windows");
static_assert(sizeof(SIZE_T) == P, "SIZE_T is pointer-sized");
static_assert(sizeof(ETabulContext) == 446, "the context record");
static_assert(sizeof(ETabulDate) == 16 && sizeof(ETabulDate) == sizeof(SYSTEMTIME),
              "a date is a SYSTEMTIME");
static_assert(sizeof(ETabulTimeSpan) == 2 && sizeof(ETabulTimeSpanSet) == 6, "the spans");
static_assert(sizeof(GUID) == 16, "a GUID");
// Four pointers and two 32-bit counts.
static_assert(std::is_same<ETabulCriticalSection, CRITICAL_SECTION>::value &&
                  sizeof(ETabulCriticalSection) == (P == 8 ? 40 : 24),
              "the locks of the exported classes are critical sections");
static_assert(std::is_same<ETabulHandle, HANDLE>::value, "events are kernel handles");
// Text pointer and its 32-bit length (padded to a pointer's alignment).
static_assert(sizeof(ETabulDictionnary) == 2 * P, "the dictionary");
// Three slot pointers, two flags, the start ticks and the start date.
static_assert(sizeof(ETabul) == (P == 8 ? 48 : 36), "the session");
// One table pointer (the nearly empty virtual base shares it), the count and
// the critical section.
static_assert(sizeof(ETabulUnknown) == (P == 8 ? 56 : 32), "the reference counting base");
static_assert(sizeof(ETabulSnapshot) == sizeof(ETabulUnknown) + P,
              "the snapshot: the base and its slot pointer");

TEST(Win32LayoutTest, FlatFunctionsUseTheSystemsCallingConvention) {
  // __stdcall: the pointer types only match with the convention spelt out
  // (on x64 the compiler takes it as the one convention there is).
  const bool stdcall =
      std::is_same<decltype(&TBL_Init), TBL_HSESSION(__stdcall*)(const ETabulContext*)>::value &&
      std::is_same<decltype(&TBL_AssertFile),
                   void(__stdcall*)(TBL_HSESSION, int, int32_t, const char*, const char*,
                                    const char*, uint64_t, const unsigned char*)>::value;
  EXPECT_TRUE(stdcall);
}

}  // namespace
