// Proleptic-Gregorian calendar arithmetic on SYSTEMTIME-shaped dates, the
// same on every platform: no time zone, no leap seconds, 86,400 s a day.
#pragma once

#include <cstdint>

#include "ETabul.h"

namespace etabul::platform {

// Whether a year of the proleptic Gregorian calendar has a February 29.
bool IsLeapYear(int64_t year);

// Days in the month (1 to 12) of the year; 0 for a month out of range.
unsigned DaysInMonth(int64_t year, unsigned month);

// Days from 1970-01-01 to the date (negative before it). The date must be a
// real one: month 1 to 12, day within the month.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);

// Whether every field but the day of week is in range: year 1601 to 30827,
// month 1 to 12, day within the month, hour < 24, minute < 60, second < 60,
// milliseconds < 1000.
bool IsValidSystemTime(const SYSTEMTIME& date);

// Whole seconds from 1601-01-01 00:00:00 to the date (milliseconds dropped,
// day of week ignored); false, and *seconds untouched, for an invalid date.
bool CivilSecondsSince1601(const SYSTEMTIME& date, uint64_t* seconds);

}  // namespace etabul::platform
