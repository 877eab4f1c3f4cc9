/*
 * Turns a calendar date into whole seconds since 1601 by integer arithmetic. The fields are
 * checked first, because the day count trusts its input. That count starts at 1970 and is shifted
 * to 1601.
 */
#include "platform/calendar.h"

namespace etabul::platform {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// DaysFromCivil(1601, 1, 1): the distance of the 1601 origin from 1970.
constexpr int64_t kDays1601To1970 = 134774;

}  // namespace

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(int64_t year, unsigned month) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

// Counts in eras of 400 years (146,097 days) from a year that starts in
// March, so the leap day is the last day of its year.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // January and February become months 10 and 11 of the year before.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted to round down: -1 gives era -1,
  // yearOfEra 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;                          // 0..399
  const int64_t monthFromMarch = month > 2 ? month - 3 : month + 9;    // 0..11
  // March to July, five months, have 153 days; April 1 gives (153 + 2) / 5 = 31.
  const int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;  // 0..365
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 1970-01-01 gives 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

bool IsValidSystemTime(const SYSTEMTIME& date) {
  if (date.wYear < 1601 || date.wYear > 30827) return false;
  if (date.wMonth < 1 || date.wMonth > 12) return false;
  if (date.wDay < 1 || date.wDay > DaysInMonth(date.wYear, date.wMonth)) return false;
  return date.wHour < 24 && date.wMinute < 60 && date.wSecond < 60 && date.wMilliseconds < 1000;
}

bool CivilSecondsSince1601(const SYSTEMTIME& date, uint64_t* seconds) {
  if (seconds == nullptr || !IsValidSystemTime(date)) return false;
  // Not negative for a valid date, so the unsigned cast below loses nothing.
  const int64_t days = DaysFromCivil(date.wYear, date.wMonth, date.wDay) + kDays1601To1970;
  *seconds = static_cast<uint64_t>(days * kSecondsPerDay + date.wHour * 3600 + date.wMinute * 60 +
                                   date.wSecond);
  return true;
}

}  // namespace etabul::platform
