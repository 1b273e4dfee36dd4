// Shape test, normalisation, parsing and formatting of canonical timestamps, on the
// proleptic Gregorian calendar (years 0000-9999, UTC, no leap seconds).
#include "util/timestamp.h"

#include <array>
#include <limits>

#include "error/try.h"

namespace orlith::util::timestamp {
namespace {

// 20 digits (4 for the year, 2 each for five fields, 6 for microseconds) and 7 separator bytes
// make 27.
constexpr std::size_t kCanonicalLength = 27;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_length(std::int64_t year, int month) {
  static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Requires month in 1..12, since the table is indexed by month - 1; parse checks the month
  // before calling.
  return month == 2 && is_leap(year) ? 29 : kLengths[month - 1];
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Rounds towards negative infinity: floor_div(-1, 400) has q = 0 and a nonzero remainder of
  // differing sign, so it gives -1, which puts days before the epoch in the right era.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days from 1970-01-01 to the date, on 400-year eras of 146097 days with the year
// starting in March so that the leap day falls last.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count as months 11 and 12 of the previous year, so the leap day ends the
  // shifted year.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Day of the shifted year counted from March: m = 3, d = 1 gives 0; m = 1, d = 1 gives (1530 +
  // 2) / 5 = 306.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Tracing the epoch day gives era 4 and doe 135080, and 4 * 146097 + 135080 = 719468, so
  // subtracting it makes the epoch day zero.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 belong to the following calendar year, which reverses the shift made in
  // days_from_civil.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

DbError invalid(std::string_view text, std::string_view reason) {
  return DbError::invalid_timestamp(std::string(text), std::string(reason));
}

}  // namespace

bool is_canonical(std::string_view t) {
  if (t.size() != kCanonicalLength) return false;
  // Every position except the seven separators at 4, 7, 10, 13, 16, 19 and 26.
  static constexpr std::array<std::size_t, 20> kDigitAt = {0,  1,  2,  3,  5,  6,  8,  9,  11, 12,
                                                           14, 15, 17, 18, 20, 21, 22, 23, 24, 25};
  for (std::size_t i : kDigitAt) {
    if (!is_digit(t[i])) return false;
  }
  return t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':' && t[19] == '.' &&
         t[26] == 'Z';
}

Result<std::string> normalize(std::string_view text) {
  if (is_canonical(text)) return std::string(text);
  if (text.size() == 20 && text[19] == 'Z') {
    std::string widened(text.substr(0, 19));
    widened += ".000000Z";
    // The first 19 bytes have not been checked yet, so the widened copy must still pass the shape
    // test.
    if (is_canonical(widened)) return widened;
  }
  return std::unexpected(invalid(text, kExpectedShape));
}

Result<Instant> parse(std::string_view text) {
  // Fields are read from the canonical copy, while every refusal below reports the text as given.
  ORLITH_ASSIGN_OR_RETURN(auto canonical, normalize(text));
  const std::string_view c = canonical;
  const int year = digits(c, 0, 4);
  const int month = digits(c, 5, 2);
  const int day = digits(c, 8, 2);
  const int hour = digits(c, 11, 2);
  const int minute = digits(c, 14, 2);
  const int second = digits(c, 17, 2);
  const int micros = digits(c, 20, 6);
  if (month < 1 || month > 12) return std::unexpected(invalid(text, "month out of range"));
  if (day < 1 || day > month_length(year, month)) {
    return std::unexpected(invalid(text, "day out of range for month"));
  }
  // A second of 60 is refused, since leap seconds are not represented.
  if (hour >= 24 || minute >= 60 || second >= 60) {
    return std::unexpected(invalid(text, "time component out of range"));
  }
  // Four-digit years keep every count well inside int64 (|micros| < 2.6e17), so the
  // "not representable" failure of wider-range platforms cannot arise here.
  const std::int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return seconds * kMicrosPerSecond + micros;
}

Result<std::string> normalize_checked(std::string_view text) {
  auto canonical = normalize(text);
  // A shape refusal is passed on unchanged; parse then repeats the normalisation only to apply its
  // range checks.
  if (!canonical) return canonical;
  ORLITH_TRY(parse(text));
  return canonical;
}

Result<void> normalize_interval_checked(std::string& from, std::string& to) {
  // If `from` fails, `to` is never looked at and neither argument is written.
  ORLITH_ASSIGN_OR_RETURN(auto canonical_from, normalize_checked(from));
  ORLITH_ASSIGN_OR_RETURN(auto canonical_to, normalize_checked(to));
  from = std::move(canonical_from);
  to = std::move(canonical_to);
  return {};
}

std::string format(Instant instant) {
  if (instant < kMinInstant) instant = kMinInstant;
  if (instant > kMaxInstant) instant = kMaxInstant;
  // Floor division keeps micros in 0..999999 for instants before the epoch: -1 gives seconds -1
  // and micros 999999, formatted as ...23:59:59.999999Z.
  const std::int64_t seconds = floor_div(instant, kMicrosPerSecond);
  const std::int64_t micros = instant - seconds * kMicrosPerSecond;
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t second_of_day = seconds - days * kSecondsPerDay;
  const Civil date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", date.year, date.month, date.day,
                     second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60, micros);
}

Instant from_nanos(std::int64_t nanos_since_epoch) {
  // Integer division truncates towards zero, which is towards the epoch on both sides.
  return nanos_since_epoch / 1000;
}

Instant from_system(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

Instant saturating_add(Instant a, std::int64_t micros) {
  Instant out = 0;
  // On overflow the sign of micros tells which limit was crossed, since adding a positive amount
  // can only overflow upwards.
  if (__builtin_add_overflow(a, micros, &out)) {
    return micros > 0 ? std::numeric_limits<Instant>::max() : std::numeric_limits<Instant>::min();
  }
  return out;
}

}  // namespace orlith::util::timestamp
