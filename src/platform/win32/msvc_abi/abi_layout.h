// The layout of the classes without virtual operations, checked at compile
// time by both compilers that build the DLL (GCC for the core, clang in
// Microsoft's mode for the second set of classes): their objects are handed
// from one side to the other as they are, so every size and offset must be
// the same on both. The classes name this structure a friend.
#pragma once

#include <stddef.h>

#include "ETabul.h"

struct ETabulAbiBridge {
  // Under Microsoft's ABI a class without virtual operations is laid out as
  // a plain structure, as under GCC's: the figures are those of either.
  static_assert(sizeof(ETabulDate) == 16, "ETabulDate");
  static_assert(offsetof(ETabulDate, wDayOfWeek) == 4, "ETabulDate");
  static_assert(offsetof(ETabulDate, wMilliseconds) == 14, "ETabulDate");
  static_assert(sizeof(ETabulTimeSpan) == 2, "ETabulTimeSpan");
  static_assert(offsetof(ETabulTimeSpan, m_nSpan) == 0, "ETabulTimeSpan");
  static_assert(sizeof(ETabulTimeSpan::Unit) == 4, "ETabulTimeSpan::Unit");
  static_assert(sizeof(ETabulTimeSpanSet) == 6, "ETabulTimeSpanSet");
  static_assert(offsetof(ETabulTimeSpanSet, m_usage) == 0, "ETabulTimeSpanSet");
  static_assert(offsetof(ETabulTimeSpanSet, m_load) == 2, "ETabulTimeSpanSet");
  static_assert(offsetof(ETabulTimeSpanSet, m_save) == 4, "ETabulTimeSpanSet");
  // The rest hold pointers: their figures follow the pointer's size (4 bytes
  // in the 32-bit DLL, 8 in the 64-bit one), with the same rules on both
  // sides (a field at a multiple of its size, the whole padded to its
  // largest field).
  static constexpr size_t P = sizeof(void*);
  static_assert(sizeof(ETabulDictionnary) == 2 * P, "ETabulDictionnary");
  static_assert(offsetof(ETabulDictionnary, m_pszText) == 0, "ETabulDictionnary");
  static_assert(offsetof(ETabulDictionnary, m_nTextLength) == P, "ETabulDictionnary");
  static_assert(sizeof(ETabul) == (P == 8 ? 48 : 36), "ETabul");
  static_assert(offsetof(ETabul, m_pFiles) == 0, "ETabul");
  static_assert(offsetof(ETabul, m_bStarted) == 3 * P, "ETabul");
  static_assert(offsetof(ETabul, m_bEnabled) == 3 * P + 1, "ETabul");
  static_assert(offsetof(ETabul, m_dwStartTicks) == 3 * P + 4, "ETabul");
  static_assert(offsetof(ETabul, m_dateStart) == 3 * P + 8, "ETabul");
  // What the reference-counted classes hold, the same storage on both sides:
  // RTL_CRITICAL_SECTION is four pointers and two 32-bit counts.
  static_assert(sizeof(ETabulCriticalSection) == (P == 8 ? 40 : 24), "a critical section");
  static_assert(sizeof(ETabulHandle) == P, "a handle");

  // The members the core's classes keep to themselves.
  static CTabulFile* Slot(const ETabul* session, int which) {
    switch (which) {
      case 0:
        return session->Stats();
      case 1:
        return session->Errors();
      default:
        return session->Snapshot();
    }
  }
  static void ReadOptions(ETabul* session) { session->ReadLogServiceOptions(); }
};
