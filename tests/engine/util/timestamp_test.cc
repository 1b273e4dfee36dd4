// Canonical timestamps: shape, widening, range checks, and format/parse as inverses
// across the whole calendar and on both sides of the epoch.
#include "util/timestamp.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "test_support.h"

namespace orlith::util::timestamp {
namespace {

// The reason given for any input of the wrong shape, whether from normalize, parse or
// normalize_checked.
constexpr std::string_view kShape = "expected YYYY-MM-DDTHH:MM:SS.ffffffZ";

// normalize checks shape only. It widens a seconds-only stamp by appending .000000, and it passes
// impossible dates of the right shape such as 2024-02-30. Any other fraction width, separator,
// letter case, offset or digit form is refused.
TEST(Timestamp, Normalize) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nothing: refused with the shape reason
  } cases[] = {
      {"2024-01-01T00:00:00.000000Z", "2024-01-01T00:00:00.000000Z"},
      {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00.000000Z"},
      {"2024-13-45T99:99:99.000000Z", "2024-13-45T99:99:99.000000Z"},  // shape only
      {"2024-02-30T00:00:00.000000Z", "2024-02-30T00:00:00.000000Z"},
      {"2024-01-01T00:00:00.000Z", std::nullopt},
      {"2024-01-01T00:00:00.0000000Z", std::nullopt},
      {"2024-01-01 00:00:00.000000Z", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},  // 20 bytes ending in Z, still not a date
      {"2024-01-01t00:00:00.000000z", std::nullopt},
      {"2024-01-01T00:00:00.000000+00:00", std::nullopt},
      {"2024-01-01T00:00:00.000000", std::nullopt},
      {"", std::nullopt},
      {"2024", std::nullopt},
      {"２024-01-01T00:00:00Z", std::nullopt},
      {"aaaa-01-01T00:00:00.000000Z", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = normalize(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, *c.out);
      EXPECT_TRUE(is_canonical(*r));
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().kind(), error::Kind::InvalidTimestamp);
      // The error reports the input exactly as given, not its widened form.
      EXPECT_EQ(*r.error().text("value"), c.in);  // as given, not widened
      EXPECT_EQ(*r.error().text("reason"), kShape);
    }
  }
}

// Leap years follow the Gregorian rule: 2024, 2000 and 0000 are leap years, 1900 and 2023 are not.
// The month is checked before the day and the time, so 2024-13-45T99:99:99 reports only the month.
// Second 60 and hour 24 are refused.
TEST(Timestamp, ParseRangesAndLeapYears) {
  struct Case {
    std::string in;
    std::string reason;  // empty: parses
  } cases[] = {
      {"2024-02-29T00:00:00.000000Z", ""},
      {"2000-02-29T00:00:00.000000Z", ""},
      {"0000-02-29T00:00:00.000000Z", ""},
      {"2023-02-29T00:00:00.000000Z", "day out of range for month"},
      {"1900-02-29T00:00:00.000000Z", "day out of range for month"},
      {"2024-02-30T00:00:00.000000Z", "day out of range for month"},
      {"2024-04-31T00:00:00.000000Z", "day out of range for month"},
      {"2024-12-31T23:59:59.999999Z", ""},
      {"2024-01-00T00:00:00.000000Z", "day out of range for month"},
      {"2024-13-01T00:00:00.000000Z", "month out of range"},
      {"2024-00-01T00:00:00.000000Z", "month out of range"},
      {"2024-13-45T99:99:99.000000Z", "month out of range"},
      {"2024-01-01T23:59:60.000000Z", "time component out of range"},
      {"2024-01-01T24:00:00.000000Z", "time component out of range"},
      {"2024-01-01T00:60:00.000000Z", "time component out of range"},
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2024-01-01 00:00:00Z", std::string(kShape)},
  };
  for (const Case& c : cases) {
    auto r = parse(c.in);
    if (c.reason.empty()) {
      EXPECT_TRUE(r.has_value()) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(*r.error().text("reason"), c.reason) << c.in;
      EXPECT_EQ(*r.error().text("value"), c.in);
    }
  }
}

// An Instant is microseconds from 1970-01-01. For example, 2000-03-01 is 11,017 days after the
// epoch, and 11,017 × 86,400 × 10^6 = 951,868,800,000,000. kMinInstant and kMaxInstant are the
// first microsecond of year 0000 and the last of year 9999.
TEST(Timestamp, KnownInstants) {
  struct Case {
    std::string text;
    Instant micros;
  } cases[] = {
      {"1970-01-01T00:00:00.000000Z", 0},
      {"1970-01-01T00:00:00.000001Z", 1},
      {"1969-12-31T23:59:59.999999Z", -1},
      {"2000-03-01T00:00:00.000000Z", 951'868'800'000'000},
      {"1900-03-01T00:00:00.000000Z", -2'203'891'200'000'000},
      {"0000-01-01T00:00:00.000000Z", kMinInstant},
      {"9999-12-31T23:59:59.999999Z", kMaxInstant},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ORLITH_ASSERT_OK(parse(c.text)), c.micros) << c.text;
    EXPECT_EQ(format(c.micros), c.text);
  }
  EXPECT_EQ(ORLITH_ASSERT_OK(parse("2024-06-01T12:34:56Z")), ORLITH_ASSERT_OK(parse("2024-06-01T12:34:56.000000Z")));
  // The latest representable instant formats to the same text as the stored open end.
  EXPECT_EQ(format(kMaxInstant), kOpenEnd);
}

// format clamps out-of-range instants to the first or last calendar stamp. The nanosecond
// conversions truncate toward zero: -500 ns becomes 0, -1,999 ns becomes -1 µs, and -2,500 ns
// through from_system becomes -2 µs, which formats as .999998.
TEST(Timestamp, FormatClampsAndTruncatesTowardsTheEpoch) {
  struct Case {
    Instant in;
    std::string out;
  } cases[] = {
      {kMaxInstant + 1, "9999-12-31T23:59:59.999999Z"},
      {std::numeric_limits<Instant>::max(), "9999-12-31T23:59:59.999999Z"},
      {kMinInstant - 1, "0000-01-01T00:00:00.000000Z"},
      {std::numeric_limits<Instant>::min(), "0000-01-01T00:00:00.000000Z"},
      {from_nanos(500), "1970-01-01T00:00:00.000000Z"},
      {from_nanos(-500), "1970-01-01T00:00:00.000000Z"},
      {from_nanos(1'999), "1970-01-01T00:00:00.000001Z"},
      {from_nanos(-1'999), "1969-12-31T23:59:59.999999Z"},
      {from_system(std::chrono::system_clock::time_point(std::chrono::nanoseconds(-2'500))),
       "1969-12-31T23:59:59.999998Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format(c.in), c.out) << c.in;
}

TEST(Timestamp, FormatAndParseAreInverseAcrossTheCalendar) {
  // A step coprime to the day and the 400-year cycle walks every month, leap days
  // included, on both sides of 1970.
  constexpr Instant kStep = 86'400'000'000 * 7 + 3'600'000'000 * 5 + 61'000'007;
  int checked = 0;
  // Stepping by 13 steps from kMinInstant up to kMaxInstant covers the whole range in a bounded
  // number of iterations; the count is checked afterwards.
  for (Instant t = kMinInstant; t <= kMaxInstant; t += kStep * 13) {
    const std::string text = format(t);
    ASSERT_TRUE(is_canonical(text)) << text;
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, t) << text;
    ++checked;
  }
  // This guards against a loop that exits early, for example if a step size change made the walk
  // too coarse.
  EXPECT_GT(checked, 10'000);
  // These fixed days cover the leap centuries 0400 and 1600, the non-leap 2100, the two days on
  // each side of the epoch, and both ends of the calendar.
  for (std::string day : {"0000-02-29", "0400-02-29", "1600-02-29", "1969-12-31", "1970-01-01", "2000-02-29",
                          "2100-02-28", "9999-12-31"}) {
    const std::string text = day + "T01:02:03.456789Z";
    EXPECT_EQ(format(ORLITH_ASSERT_OK(parse(text))), text);
  }
}

// normalize_checked applies the shape check and then the range checks, and returns the widened
// text. The open end passes unchanged.
TEST(Timestamp, NormalizeCheckedRefusesImpossibleDatesOfTheRightShape) {
  EXPECT_EQ(ORLITH_ASSERT_OK(normalize_checked("2024-05-06T07:08:09Z")), "2024-05-06T07:08:09.000000Z");
  EXPECT_EQ(ORLITH_ASSERT_OK(normalize_checked(kOpenEnd)), kOpenEnd);
  struct Case {
    std::string in, reason;
  } cases[] = {
      {"2024-13-45T99:99:99.000000Z", "month out of range"},
      {"2023-02-29T00:00:00Z", "day out of range for month"},
      {"2024-01-01T24:00:00.000000Z", "time component out of range"},
      {"2024-01-01", std::string(kShape)},
  };
  for (const Case& c : cases) {
    auto r = normalize_checked(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().kind(), error::Kind::InvalidTimestamp);
    EXPECT_EQ(*r.error().text("reason"), c.reason);
    EXPECT_EQ(*r.error().text("value"), c.in);
  }
}

// The sum clamps at the Instant limits instead of overflowing: max - 1 + 5 gives max, and min + 1
// - 5 gives min.
TEST(Timestamp, SaturatingAdd) {
  constexpr Instant kMax = std::numeric_limits<Instant>::max();
  EXPECT_EQ(saturating_add(1, 2), 3);
  EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
  EXPECT_EQ(saturating_add(std::numeric_limits<Instant>::min() + 1, -5), std::numeric_limits<Instant>::min());
}

}  // namespace
}  // namespace orlith::util::timestamp
