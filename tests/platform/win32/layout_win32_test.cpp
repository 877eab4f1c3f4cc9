// The exported types as a 32-bit Windows host lays them out: hosts allocate
// them in their own memory, so their sizes are part of the interface.
#include <gtest/gtest.h>

#include <type_traits>

#include "ETabul.h"

namespace {

static_assert(sizeof(void*) == 4, "ETabul.dll is a 32-bit library");
static_assert(sizeof(ETabulContext) == 446, "the context record");
static_assert(sizeof(ETabulDate) == 16 && sizeof(ETabulDate) == sizeof(SYSTEMTIME),
              "a date is a SYSTEMTIME");
static_assert(sizeof(ETabulTimeSpan) == 2 && sizeof(ETabulTimeSpanSet) == 6, "the spans");
static_assert(sizeof(GUID) == 16, "a GUID");
static_assert(std::is_same<ETabulCriticalSection, CRITICAL_SECTION>::value &&
                  sizeof(ETabulCriticalSection) == 24,
              "the locks of the exported classes are critical sections");
static_assert(std::is_same<ETabulHandle, HANDLE>::value, "events are kernel handles");
// Text pointer and its 32-bit length.
static_assert(sizeof(ETabulDictionnary) == 8, "the dictionary");
// Three slot pointers, two flags, the start ticks and the start date.
static_assert(sizeof(ETabul) == 36, "the session");
// One table pointer (the nearly empty virtual base shares it), the count and
// the critical section.
static_assert(sizeof(ETabulUnknown) == 32, "the reference counting base");
static_assert(sizeof(ETabulSnapshot) == 36, "the snapshot: the base and its slot pointer");

TEST(Win32LayoutTest, FlatFunctionsUseTheSystemsCallingConvention) {
  // __stdcall: the pointer types only match with the convention spelt out.
  const bool stdcall =
      std::is_same<decltype(&TBL_Init), TBL_HSESSION(__stdcall*)(const ETabulContext*)>::value &&
      std::is_same<decltype(&TBL_AssertFile),
                   void(__stdcall*)(TBL_HSESSION, int, int32_t, const char*, const char*,
                                    const char*, uint64_t, const unsigned char*)>::value;
  EXPECT_TRUE(stdcall);
}

}  // namespace
