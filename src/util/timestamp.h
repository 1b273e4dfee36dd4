// Canonical timestamps: the one text form of every instant the ledger stores, compares
// or exchanges, "YYYY-MM-DDTHH:MM:SS.ffffffZ" (27 bytes, UTC, microseconds). Its
// byte order is time order, so SQL compares instants as plain text.
//
//   canonical := year4 "-" month2 "-" day2 "T" hour2 ":" minute2 ":" second2 "." micros6 "Z"
//   widened   := year4 "-" month2 "-" day2 "T" hour2 ":" minute2 ":" second2 "Z"   (input only)
//
// Shape and range are separate: a canonical-shaped text may name month 13; only parse
// (and normalize_checked, for writes) looks at the ranges.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/db_error.h"

namespace orlith::util::timestamp {

// An instant in computation: microseconds since 1970-01-01T00:00:00Z, either side of
// it. (The platform's time_point cannot hold the years 0000 and 9999 at this
// precision everywhere; an int64 of microseconds spans both with room to spare.)
using Instant = std::int64_t;

// The open end of a valid-time interval, and the largest text format produces.
inline constexpr std::string_view kOpenEnd = "9999-12-31T23:59:59.999999Z";
inline constexpr Instant kMinInstant = -62'167'219'200'000'000;  // 0000-01-01T00:00:00.000000Z
inline constexpr Instant kMaxInstant = 253'402'300'799'999'999;  // 9999-12-31T23:59:59.999999Z

inline constexpr std::string_view kExpectedShape = "expected YYYY-MM-DDTHH:MM:SS.ffffffZ";

// True exactly when `text` has the canonical shape; ranges are not looked at.
bool is_canonical(std::string_view text);

// A canonical copy of `text`: canonical input unchanged, the 20-byte form
// "YYYY-MM-DDTHH:MM:SSZ" widened with ".000000". Otherwise InvalidTimestamp with the
// text as given and the reason kExpectedShape. Ranges are not checked.
Result<std::string> normalize(std::string_view text);

// normalize, then the range checks of parse: what a write stores must also parse, or
// every later read that computes with it would fail for good. Reasons as for parse.
Result<std::string> normalize_checked(std::string_view text);

// normalize_checked on both ends of a valid interval, `from` first; each is replaced by
// its canonical form only when both pass, so a refusal leaves the pair as given.
Result<void> normalize_interval_checked(std::string& from, std::string& to);

// The instant `text` names. InvalidTimestamp (value = the text as given) when it is not
// canonical after normalisation or a field is out of range: "month out of range",
// "day out of range for month", "time component out of range".
Result<Instant> parse(std::string_view text);

// The canonical text of `instant`, clamped to [kMinInstant, kMaxInstant]; never fails.
std::string format(Instant instant);

// A finer reading in whole microseconds, the sub-microsecond part dropped towards
// the epoch on both sides of it.
Instant from_nanos(std::int64_t nanos_since_epoch);
Instant from_system(std::chrono::system_clock::time_point t);

// a + b without wrapping: pinned at the int64 limits.
Instant saturating_add(Instant a, std::int64_t micros);

}  // namespace orlith::util::timestamp
