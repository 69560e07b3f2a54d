/*
 * Checks how a Time is written and read as RFC 3339 text, converted to the system clock and
 * subtracted. Most of the text cases go through formatting and parsing and must come back
 * unchanged, offset included. The clock cases cover moments outside the range of a system time
 * point as well as the present.
 */
#include "core/base/time.h"

#include <gtest/gtest.h>

namespace keln {
namespace {

TEST(Rfc3339, ZeroTimeIsYearOne) {
  // A default Time is the start of year 1, not the Unix epoch, so its unixSeconds is far below
  // zero.
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_EQ(formatRfc3339(Time{}), "0001-01-01T00:00:00Z");
  auto parsed = parseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
}

TEST(Rfc3339, WritesFractionWithoutTrailingZerosAndTheOffset) {
  // The seconds count from 1970 in UTC and the offset shifts the written clock time: 1700000000 is
  // 22:13:20Z, so +03:00 reads 01:13:20 on the next day. The minus sign of a negative offset
  // covers its hours and minutes together: -19800 seconds is -05:30.
  const struct {
    Time time;
    std::string expected;
  } cases[] = {
      {{1700000000, 0, 0}, "2023-11-14T22:13:20Z"},
      {{1700000000, 500000000, 0}, "2023-11-14T22:13:20.5Z"},
      {{1700000000, 123456789, 0}, "2023-11-14T22:13:20.123456789Z"},
      {{1700000000, 1000, 0}, "2023-11-14T22:13:20.000001Z"},
      {{1700000000, 0, 3 * 3600}, "2023-11-15T01:13:20+03:00"},
      {{1700000000, 0, -(5 * 3600 + 30 * 60)}, "2023-11-14T16:43:20-05:30"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {{951782400, 0, 0}, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRfc3339(c.time), c.expected);
    auto back = parseRfc3339(c.expected);
    ASSERT_TRUE(back) << c.expected;
    EXPECT_EQ(*back, c.time) << c.expected;
    EXPECT_EQ(back->offsetSeconds, c.time.offsetSeconds) << c.expected;
  }
}

TEST(Rfc3339, ReadsStrictly) {
  // Fields have fixed widths and ranges: hour 24 and second 60 are refused, 'T' and 'Z' must be
  // upper case, and a numeric offset needs its colon.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"2024-02-29T12:00:00Z", true},
      {"2024-02-29T12:00:00.1+14:00", true},
      {"2024-02-29T12:00:00.123456789Z", true},
      {"2024-02-29T12:00:00.1234567891234Z", true},  // past nine digits: below a nanosecond
      {"2024-02-29T12:00:00.Z", false},
      {"2023-02-29T12:00:00Z", false},  // not a leap year
      {"2024-04-31T12:00:00Z", false},
      {"2024-13-01T12:00:00Z", false},
      {"2024-00-10T12:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T12:60:00Z", false},
      {"2024-01-01T12:00:60Z", false},
      {"2024-01-01t12:00:00Z", false},
      {"2024-01-01T12:00:00z", false},
      {"2024-01-01 12:00:00Z", false},
      {"2024-01-01T12:00:00", false},
      {"2024-01-01T12:00:00+0300", false},
      {"2024-01-01T12:00:00+24:00", false},
      {"2024-1-01T12:00:00Z", false},
      {"", false},
      {"2024-01-01T12:00:00Z ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRfc3339(c.text).has_value(), c.valid) << c.text;
}

TEST(Rfc3339, DigitsPastTheNinthAreDropped) {
  const auto time = parseRfc3339("2024-02-29T12:00:00.1234567899999-01:30");
  ASSERT_TRUE(time);
  // Rounding would give 123456790, since the tenth digit is a 9.
  EXPECT_EQ(time->nanoseconds, 123456789);
  EXPECT_EQ(formatRfc3339(*time), "2024-02-29T12:00:00.123456789-01:30");
}

// The system clock cannot hold year 1 or 9999; such moments saturate instead of overflowing.
TEST(Time, FarMomentsSaturate) {
  using std::chrono::system_clock;
  const auto farFuture = parseRfc3339("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(farFuture);
  EXPECT_EQ(Time{}.toSystem(), system_clock::time_point::min());
  EXPECT_EQ(farFuture->toSystem(), system_clock::time_point::max());
  const auto now = Time::now();
  EXPECT_EQ(Time::fromSystem(now.toSystem()), now);

  // The result is the second moment minus the first. About two thousand years do not fit in 64-bit
  // nanoseconds, which reach roughly 292 years, so it stops at the maximum.
  EXPECT_EQ(elapsedBetween(Time{}, now), std::chrono::nanoseconds::max());
  EXPECT_EQ(elapsedBetween(*farFuture, now), std::chrono::nanoseconds::min());
  auto later = now;
  later.unixSeconds += 90;
  // Places later exactly 90 seconds less one nanosecond after now. If now has no nanoseconds, one
  // second is borrowed: 89 seconds and 999,999,999 nanoseconds.
  later.nanoseconds = now.nanoseconds >= 1 ? now.nanoseconds - 1 : 999'999'999;
  if (now.nanoseconds == 0) later.unixSeconds -= 1;
  EXPECT_EQ(elapsedBetween(now, later), std::chrono::seconds(90) - std::chrono::nanoseconds(1));
  EXPECT_EQ(elapsedBetween(later, now), -(std::chrono::seconds(90) - std::chrono::nanoseconds(1)));
}

TEST(Rfc3339, NowCarriesTheLocalOffsetAndRoundTrips) {
  const Time now = Time::now();
  auto back = parseRfc3339(formatRfc3339(now));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, now);
  EXPECT_EQ(back->offsetSeconds, now.offsetSeconds);
}

}  // namespace
}  // namespace keln
