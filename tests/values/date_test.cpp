/*
 * Checks ETabulDate's second count and week number against tables of fixed dates, then its two
 * sources, a SYSTEMTIME and the local clock. Table rows become dates through MakeDate, and
 * SCOPED_TRACE names the row behind a failure. Invalid dates must give offset 0 and week 1 instead
 * of an error. The clock test installs a ScopedFakeEnv, so that SetNow has a known answer.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "ETabul.h"
#include "support/test_env.h"

namespace {

using etabul::testing::MakeDate;

// Rows are filled by position, so the order of the fields is part of the tables. The fields are
// int, and MakeDate narrows them.
struct OffsetCase {
  int year, month, day, hour, minute, second, milliseconds;
  uint32_t offset;
};

// Worked example: 2016-03-14 is 5844 days for 16 years plus 73 within the year, 5917 days or
// 511228800 seconds; 12:34:56 adds 45296, giving 511274096. For 1900-03-01 the count from 1601 is
// 109266 days, 9440582400 seconds, and taking off 2^32 twice leaves 850647808.
TEST(DateTest, AsOffsetCountsSecondsFrom2000) {
  const OffsetCase cases[] = {
      {2000, 1, 1, 0, 0, 0, 0, 0},
      {2000, 1, 1, 0, 0, 0, 999, 0},  // milliseconds are dropped, not rounded
      {2000, 1, 1, 0, 0, 1, 0, 1},
      {2016, 3, 14, 12, 34, 56, 0, 511274096u},
      {2016, 3, 14, 12, 34, 56, 999, 511274096u},
      {2024, 2, 29, 12, 0, 0, 0, 762523200u},
      {2136, 2, 7, 6, 28, 15, 0, 4294967295u},  // the last second before the wrap
      {2136, 2, 7, 6, 28, 16, 0, 0},            // the count wraps
      {9999, 12, 31, 23, 59, 59, 0, 3347512831u},
      // Before 2000: seconds since 1601, low 32 bits.
      {1999, 12, 31, 23, 59, 59, 0, 4001223807u},
      {1601, 1, 1, 0, 0, 0, 0, 0},
      {1601, 12, 31, 23, 59, 59, 0, 31535999u},
      {1900, 3, 1, 0, 0, 0, 0, 850647808u},
  };
  for (const OffsetCase& c : cases) {
    ETabulDate date = MakeDate(c.year, c.month, c.day, c.hour, c.minute, c.second, c.milliseconds);
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour
                                    << ":" << c.minute << ":" << c.second << "." << c.milliseconds);
    EXPECT_EQ(date.AsOffset(), c.offset);
    // The day of week is never looked at.
    for (uint16_t dayOfWeek : {0, 3, 6, 7, 0xFFFF}) {
      // The list goes past the valid 0 to 6, so a range check on this field would show up as well.
      date.wDayOfWeek = dayOfWeek;
      EXPECT_EQ(date.AsOffset(), c.offset);
    }
  }
}

// An offset of 0 does not by itself mean no date: the first second of 2000 and that of 1601 give
// it too.
TEST(DateTest, NoDateAndInvalidDatesGiveZero) {
  ETabulDate zero = MakeDate(0, 0, 0);
  EXPECT_EQ(zero.AsOffset(), 0u);
  EXPECT_EQ(zero.WeekNumber(), 1u);

  // The rows mostly push one field just past its range, including February 29 in a common year.
  // 1600 and 30828 are the neighbours of SYSTEMTIME's year range, 1601 to 30827. The last row has
  // milliseconds alone set. The offset column is not read here.
  const OffsetCase invalid[] = {
      {2016, 0, 14, 0, 0, 0, 0, 0},    {2016, 13, 14, 0, 0, 0, 0, 0},
      {2015, 2, 29, 0, 0, 0, 0, 0},    {2016, 4, 31, 0, 0, 0, 0, 0},
      {2016, 3, 0, 0, 0, 0, 0, 0},     {2016, 3, 14, 24, 0, 0, 0, 0},
      {2016, 3, 14, 0, 60, 0, 0, 0},   {2016, 3, 14, 0, 0, 60, 0, 0},
      {2016, 3, 14, 0, 0, 0, 1000, 0}, {1600, 12, 31, 23, 59, 59, 0, 0},
      {30828, 1, 1, 0, 0, 0, 0, 0},    {0, 0, 0, 0, 0, 0, 1, 0},
  };
  for (const OffsetCase& c : invalid) {
    ETabulDate date = MakeDate(c.year, c.month, c.day, c.hour, c.minute, c.second, c.milliseconds);
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour
                                    << ":" << c.minute << ":" << c.second << "." << c.milliseconds);
    EXPECT_EQ(date.AsOffset(), 0u);
    EXPECT_EQ(date.WeekNumber(), 1u);
  }
  // Only the day of week set: not the all-zero date, and not a valid one.
  ETabulDate dayOfWeekOnly = MakeDate(0, 0, 0);
  dayOfWeekOnly.wDayOfWeek = 2;
  EXPECT_EQ(dayOfWeekOnly.AsOffset(), 0u);
}

struct WeekCase {
  int year, month, day, hour, minute, second;
  uint32_t week;
};

// The week is the zero-based day of the year divided by 7, plus 1, whatever weekday January 1 is.
// In 2016, a leap year, December 29 is day 363 and gives 52, while December 30 is day 364 and
// gives 53. In 2017 day 364 is December 31.
TEST(DateTest, WeekNumberCountsBlocksOfSevenDaysFromJanuary1) {
  const WeekCase cases[] = {
      {2016, 1, 1, 0, 0, 0, 1},
      {2016, 1, 7, 23, 59, 59, 1},
      {2016, 1, 8, 0, 0, 0, 2},
      {1999, 3, 1, 0, 0, 0, 9},
      {2000, 3, 1, 0, 0, 0, 9},
      {2016, 12, 29, 0, 0, 0, 52},
      {2016, 12, 30, 0, 0, 0, 53},
      {2016, 12, 31, 0, 0, 0, 53},
      {2017, 12, 30, 0, 0, 0, 52},
      {2017, 12, 31, 0, 0, 0, 53},
      {1999, 12, 31, 23, 59, 59, 53},
      {1601, 12, 31, 0, 0, 0, 53},
      {2000, 1, 1, 0, 0, 0, 1},
      // 2136 wraps in February: the unsigned difference still counts right.
      {2136, 3, 1, 0, 0, 0, 9},
      {2136, 12, 31, 23, 59, 59, 53},
  };
  for (const WeekCase& c : cases) {
    ETabulDate date = MakeDate(c.year, c.month, c.day, c.hour, c.minute, c.second);
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(date.WeekNumber(), c.week);
    // Neither field may influence the week, so the same result is expected again.
    date.wDayOfWeek = 5;
    date.wMilliseconds = 999;
    EXPECT_EQ(date.WeekNumber(), c.week);
  }
}

TEST(DateTest, ConstructFromSystemTimeAndAssign) {
  // SYSTEMTIME places the day of week between month and day: the 1 is Monday and 14 the day.
  SYSTEMTIME time = {2016, 3, 1, 14, 12, 34, 56, 789};
  ETabulDate date(&time);
  EXPECT_EQ(date.wYear, 2016);
  EXPECT_EQ(date.wMonth, 3);
  EXPECT_EQ(date.wDayOfWeek, 1);
  EXPECT_EQ(date.wDay, 14);
  EXPECT_EQ(date.wHour, 12);
  EXPECT_EQ(date.wMinute, 34);
  EXPECT_EQ(date.wSecond, 56);
  EXPECT_EQ(date.wMilliseconds, 789);

  // Starts from a different date, so an assignment that left a field alone would be noticed.
  ETabulDate copy = MakeDate(1999, 1, 1);
  copy = date;
  EXPECT_EQ(copy.wDayOfWeek, 1);
  EXPECT_EQ(copy.wMilliseconds, 789);
  EXPECT_EQ(copy.AsOffset(), 511274096u);

  // A null pointer gives the no-date value.
  ETabulDate none(static_cast<SYSTEMTIME*>(nullptr));
  EXPECT_EQ(none.wYear, 0);
  EXPECT_EQ(none.wMonth, 0);
  EXPECT_EQ(none.wDay, 0);
  EXPECT_EQ(none.wMilliseconds, 0);
  EXPECT_EQ(none.AsOffset(), 0u);
}

TEST(DateTest, SetNowTakesTheLocalClock) {
  etabul::testing::ScopedFakeEnv scope;
  ETabulDate now = MakeDate(2016, 3, 14, 12, 34, 56, 789);
  now.wDayOfWeek = 1;
  // The fake hands out the whole structure, so the day of week set above must come back from
  // SetNow as well.
  scope.env().SetLocalTime(now);

  ETabulDate date = MakeDate(0, 0, 0);
  date.SetNow();
  EXPECT_EQ(date.wYear, 2016);
  EXPECT_EQ(date.wMonth, 3);
  EXPECT_EQ(date.wDayOfWeek, 1);
  EXPECT_EQ(date.wDay, 14);
  EXPECT_EQ(date.wHour, 12);
  EXPECT_EQ(date.wMinute, 34);
  EXPECT_EQ(date.wSecond, 56);
  EXPECT_EQ(date.wMilliseconds, 789);
  EXPECT_EQ(date.AsOffset(), 511274096u);

  // The real clock gives a valid date of this century.
  scope.env().UseRealClock();
  date.SetNow();
  // With the real clock only bounds can be tested; the machine's clock must stand at 2024 or
  // later.
  EXPECT_GE(date.wYear, 2024);
  EXPECT_NE(date.AsOffset(), 0u);
  EXPECT_GE(date.WeekNumber(), 1u);
  EXPECT_LE(date.WeekNumber(), 53u);
}

}  // namespace
