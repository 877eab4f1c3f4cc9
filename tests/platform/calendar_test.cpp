/*
 * Checks the conversion of a SYSTEMTIME to whole seconds since 1601-01-01 and the count of days
 * from 1970-01-01. The tables of valid and invalid dates go both to CivilSecondsSince1601 and to
 * the platform Env's SecondsSince1601, so the two must accept the same dates and give the same
 * seconds. The tests share no state: each builds its dates through Date, out-of-range fields
 * included.
 */
#include "platform/calendar.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/env.h"
#include "support/test_env.h"

namespace etabul::platform {
namespace {

// The support's date builder, as the SYSTEMTIME the calendar takes.
SYSTEMTIME Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                int milliseconds = 0) {
  const ETabulDate date =
      etabul::testing::MakeDate(year, month, day, hour, minute, second, milliseconds);
  SYSTEMTIME out;
  // Copied as bytes because the two are distinct types; this holds only while ETabulDate begins
  // with the layout of a SYSTEMTIME.
  std::memcpy(&out, &date, sizeof out);
  return out;
}

TEST(CalendarTest, SecondsSince1601) {
  struct Case {
    SYSTEMTIME date;
    uint64_t seconds;
  };
  // Worked example: 1601 to 2000 is 399 years of 365 days plus 96 leap days, 145731 days, times
  // 86400 gives 12591158400.
  const Case cases[] = {
      {Date(1601, 1, 1), 0},
      {Date(1601, 1, 1, 0, 0, 1), 1},
      {Date(1999, 12, 31, 23, 59, 59), 12591158399ull},
      {Date(2000, 1, 1), 12591158400ull},
      {Date(2000, 1, 1, 0, 0, 0, 999), 12591158400ull},  // milliseconds dropped
      {Date(2016, 3, 14, 12, 34, 56), 13102432496ull},
      {Date(1900, 3, 1), 9440582400ull},  // 1900 has no February 29
      {Date(1904, 2, 29), 9566726400ull},
      {Date(2000, 2, 29), 12596256000ull},  // 2000 has one
      {Date(2016, 2, 29, 23, 59, 59), 13101263999ull},
      {Date(9999, 12, 31, 23, 59, 59), 265046774399ull},
      {Date(30827, 12, 31, 23, 59, 59, 999), 922314988799ull},
  };
  for (const Case& c : cases) {
    // Starts at 1, not 0, so that the expected 0 for 1601-01-01 has to be written by the call.
    uint64_t seconds = 1;
    ASSERT_TRUE(CivilSecondsSince1601(c.date, &seconds)) << c.date.wYear << "-" << c.date.wMonth;
    EXPECT_EQ(seconds, c.seconds) << c.date.wYear << "-" << c.date.wMonth << "-" << c.date.wDay;
    seconds = 1;
    ASSERT_TRUE(Env::Default()->SecondsSince1601(c.date, &seconds));
    EXPECT_EQ(seconds, c.seconds);
  }
}

TEST(CalendarTest, DayOfWeekIsIgnored) {
  SYSTEMTIME date = Date(2016, 3, 14, 12, 34, 56);
  // 7 and 65535 are no weekdays at all, and still must not make the date invalid.
  for (uint16_t dayOfWeek : {0, 1, 6, 7, 65535}) {
    date.wDayOfWeek = dayOfWeek;
    uint64_t seconds = 0;
    ASSERT_TRUE(CivilSecondsSince1601(date, &seconds));
    EXPECT_EQ(seconds, 13102432496ull);
  }
}

TEST(CalendarTest, InvalidDatesAreRejected) {
  const SYSTEMTIME cases[] = {
      Date(0, 0, 0),
      Date(1600, 12, 31, 23, 59, 59),
      Date(30828, 1, 1),
      Date(2016, 0, 1),
      Date(2016, 13, 1),
      Date(2016, 1, 0),
      Date(2016, 1, 32),
      Date(2016, 4, 31),
      Date(1900, 2, 29),
      Date(2100, 2, 29),
      Date(2017, 2, 29),
      Date(2016, 1, 1, 24),
      Date(2016, 1, 1, 0, 60),
      Date(2016, 1, 1, 0, 0, 60),
      Date(2016, 1, 1, 0, 0, 0, 1000),
  };
  for (const SYSTEMTIME& date : cases) {
    // A rejected date must leave the caller's value alone, which 77 shows.
    uint64_t seconds = 77;
    EXPECT_FALSE(CivilSecondsSince1601(date, &seconds))
        << date.wYear << "-" << date.wMonth << "-" << date.wDay << " " << date.wHour << ":"
        << date.wMinute << ":" << date.wSecond << "." << date.wMilliseconds;
    EXPECT_EQ(seconds, 77u);
    EXPECT_FALSE(Env::Default()->SecondsSince1601(date, &seconds));
  }
}

TEST(CalendarTest, DaysFromCivilCountsFrom1970) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
  // February 29 lies between the two days in 2000, but not in 1900, a century year that 400 does
  // not divide.
  EXPECT_EQ(DaysFromCivil(2000, 3, 1) - DaysFromCivil(2000, 2, 28), 2);
  EXPECT_EQ(DaysFromCivil(1900, 3, 1) - DaysFromCivil(1900, 2, 28), 1);
  EXPECT_EQ(DaysFromCivil(2001, 1, 1) - DaysFromCivil(2000, 1, 1), 366);
}

}  // namespace
}  // namespace etabul::platform
