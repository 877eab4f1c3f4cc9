/*
 * Pins down the 16-bit encoding of time spans and how sets of three spans are filled. Values up to
 * 32767 are seconds; higher ones stand for 65536 minus the value in hours. The tests go in through
 * the constructors and compare the encoded number from AsOffset.
 */
#include <gtest/gtest.h>

#include "ETabul.h"

namespace {

// A span built with a unit value outside the enumeration, as a host may
// pass one (built from the number, never read back as a Unit).
ETabulTimeSpan SpanWithUnit(unsigned short count, int unit) {
  return ETabulTimeSpan(count, static_cast<ETabulTimeSpan::Unit>(unit));
}

// Hours are stored as 65536 minus the count, in 16 bits: 2 hours give 0xFFFE, and 0 hours wrap to
// 0. Counts are not clamped, so 65535 hours become 1, which reads as one second.
TEST(TimeSpanTest, EncodingsOfCountsAndUnits) {
  struct Case {
    unsigned short count;
    ETabulTimeSpan::Unit unit;
    unsigned short offset;
  };
  const Case cases[] = {
      {90, ETabulTimeSpan::Seconds, 90},
      {0, ETabulTimeSpan::Seconds, 0},
      {32767, ETabulTimeSpan::Seconds, 32767},
      {40000, ETabulTimeSpan::Seconds, 40000},  // reads back as 25536 hours
      {0, ETabulTimeSpan::Hours, 0},            // zero hours is zero seconds
      {1, ETabulTimeSpan::Hours, 0xFFFF},
      {2, ETabulTimeSpan::Hours, 0xFFFE},
      {32768, ETabulTimeSpan::Hours, 0x8000},  // the largest number of hours
      {65535, ETabulTimeSpan::Hours, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " unit " << static_cast<int>(c.unit));
    EXPECT_EQ(ETabulTimeSpan(c.count, c.unit).AsOffset(), c.offset);
    // The set's constructor must encode just as the span's does, and put the result in Usage
    // alone.
    ETabulTimeSpanSet set(c.count, c.unit);
    EXPECT_EQ(set.Usage().AsOffset(), c.offset);
    EXPECT_EQ(set.Load().AsOffset(), 0);
    EXPECT_EQ(set.Save().AsOffset(), 0);
  }
  // Every unit but Hours counts seconds.
  EXPECT_EQ(SpanWithUnit(90, 5).AsOffset(), 90);
  EXPECT_EQ(SpanWithUnit(2, -1).AsOffset(), 2);
}

// A signed value is taken as already encoded, and its bits are kept: -3 becomes 65533, which means
// three hours.
TEST(TimeSpanTest, EncodedSpansAreKeptAsTheyAre) {
  struct Case {
    short span;
    unsigned short offset;
  };
  const Case cases[] = {{0, 0},       {7199, 7199}, {32767, 32767},
                        {-1, 0xFFFF}, {-3, 65533},  {-32768, 0x8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    EXPECT_EQ(ETabulTimeSpan(c.span).AsOffset(), c.offset);
    EXPECT_EQ(ETabulTimeSpanSet(c.span).Usage().AsOffset(), c.offset);
  }
  EXPECT_EQ(ETabulTimeSpan().AsOffset(), 0);
}

TEST(TimeSpanTest, SetsFillUsageOnlyUnlessGivenThree) {
  ETabulTimeSpanSet none;
  EXPECT_EQ(none.Usage().AsOffset(), 0);
  EXPECT_EQ(none.Load().AsOffset(), 0);
  EXPECT_EQ(none.Save().AsOffset(), 0);

  // The cast makes the argument a short, the type of an encoded span, so no unit is involved.
  ETabulTimeSpanSet fromShort(static_cast<short>(120));
  EXPECT_EQ(fromShort.Usage().AsOffset(), 120);
  EXPECT_EQ(fromShort.Load().AsOffset(), 0);
  EXPECT_EQ(fromShort.Save().AsOffset(), 0);

  ETabulTimeSpanSet fromSpan(ETabulTimeSpan(3, ETabulTimeSpan::Hours));
  EXPECT_EQ(fromSpan.Usage().AsOffset(), 0xFFFD);
  EXPECT_EQ(fromSpan.Load().AsOffset(), 0);
  EXPECT_EQ(fromSpan.Save().AsOffset(), 0);

  // Three different values make swapped members visible; -4 is four hours, 0xFFFC.
  ETabulTimeSpanSet three(ETabulTimeSpan(10), ETabulTimeSpan(20), ETabulTimeSpan(-4));
  EXPECT_EQ(three.Usage().AsOffset(), 10);
  EXPECT_EQ(three.Load().AsOffset(), 20);
  EXPECT_EQ(three.Save().AsOffset(), 0xFFFC);

  // The target starts with other content, so an assignment that did nothing would fail.
  ETabulTimeSpanSet target(static_cast<short>(1));
  target = three;
  EXPECT_EQ(target.Usage().AsOffset(), three.Usage().AsOffset());
  EXPECT_EQ(target.Load().AsOffset(), three.Load().AsOffset());
  EXPECT_EQ(target.Save().AsOffset(), three.Save().AsOffset());

  ETabulTimeSpan span(5);
  span = ETabulTimeSpan(-2);
  EXPECT_EQ(span.AsOffset(), 0xFFFE);
}

}  // namespace
