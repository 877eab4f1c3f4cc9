// ETabulDate: the library's wall-clock date, with the layout of SYSTEMTIME.
// The calendar arithmetic lives in the platform layer (Env), so both
// platforms compute offsets the same way.
#include <cstdint>
#include <cstring>

#include "ETabul.h"
#include "platform/env.h"

namespace {

// Seconds from 1601-01-01 00:00:00 to 2000-01-01 00:00:00.
const uint64_t kSecondsFrom1601To2000 = 12591158400ull;
const uint32_t kSecondsPerDay = 86400;

SYSTEMTIME ToSystemTime(const ETabulDate& date) {
  SYSTEMTIME time;
  time.wYear = date.wYear;
  time.wMonth = date.wMonth;
  time.wDayOfWeek = date.wDayOfWeek;
  time.wDay = date.wDay;
  time.wHour = date.wHour;
  time.wMinute = date.wMinute;
  time.wSecond = date.wSecond;
  time.wMilliseconds = date.wMilliseconds;
  return time;
}

bool IsZero(const ETabulDate& date) {
  return date.wYear == 0 && date.wMonth == 0 && date.wDayOfWeek == 0 && date.wDay == 0 &&
         date.wHour == 0 && date.wMinute == 0 && date.wSecond == 0 && date.wMilliseconds == 0;
}

// The date's offset: seconds since 2000 from 2000 on, seconds since 1601
// before, low 32 bits either way; 0 for the all-zero date. False (offset 0)
// for a date the calendar does not know, which counts as no date.
bool Offset(const ETabulDate& date, uint32_t* offset) {
  *offset = 0;
  if (IsZero(date)) return true;
  // Records of one second share their date: the last conversion of this
  // thread is kept with the date and the Env that made it.
  struct LastConversion {
    etabul::platform::Env* env = nullptr;
    SYSTEMTIME date{};
    bool valid = false;
    uint64_t seconds = 0;
  };
  static thread_local LastConversion last;
  etabul::platform::Env* env = etabul::platform::Env::Current();
  SYSTEMTIME time = ToSystemTime(date);
  // Milliseconds only decide whether the date is valid at all.
  const bool validMilliseconds = time.wMilliseconds < 1000;
  if (validMilliseconds) time.wMilliseconds = 0;
  if (last.env != env || std::memcmp(&last.date, &time, sizeof time) != 0) {
    last.valid = env->SecondsSince1601(time, &last.seconds);
    last.env = env;
    last.date = time;
  }
  if (!last.valid) return false;
  uint64_t seconds = last.seconds;
  if (seconds >= kSecondsFrom1601To2000) seconds -= kSecondsFrom1601To2000;
  *offset = static_cast<uint32_t>(seconds);
  return true;
}

}  // namespace

ETabulDate::ETabulDate(SYSTEMTIME* time) {
  if (time == nullptr) {
    // Not a date at all: take the no-date value rather than garbage.
    wYear = wMonth = wDayOfWeek = wDay = 0;
    wHour = wMinute = wSecond = wMilliseconds = 0;
    return;
  }
  wYear = time->wYear;
  wMonth = time->wMonth;
  wDayOfWeek = time->wDayOfWeek;
  wDay = time->wDay;
  wHour = time->wHour;
  wMinute = time->wMinute;
  wSecond = time->wSecond;
  wMilliseconds = time->wMilliseconds;
}

void ETabulDate::SetNow() {
  SYSTEMTIME now = SYSTEMTIME();
  etabul::platform::Env::Current()->LocalTime(&now);
  ETabulDate current(&now);
  *this = current;
}

uint32_t ETabulDate::AsOffset() const {
  uint32_t offset = 0;
  Offset(*this, &offset);
  return offset;
}

uint32_t ETabulDate::WeekNumber() const {
  uint32_t offset = 0;
  // A date outside the calendar has no place in a year: week 1, as for the
  // no-date value.
  if (!Offset(*this, &offset)) return 1;
  ETabulDate january1 = ETabulDate();
  january1.wYear = wYear;
  january1.wMonth = 1;
  january1.wDay = 1;
  uint32_t january1Offset = 0;
  Offset(january1, &january1Offset);
  // The unsigned difference wraps modulo 2^32, which keeps it right where
  // the offsets themselves wrap (dates before 2000, the wrap in 2136).
  uint32_t sinceJanuary1 = offset - january1Offset;
  uint32_t dayOfYear = sinceJanuary1 / kSecondsPerDay + 1;
  return (dayOfYear + 6) / 7;
}
