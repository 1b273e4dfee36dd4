// The one place where Python instants and spans become the engine's forms and back:
// canonical timestamp texts in both directions, half-lives, durations and seconds. Every
// value type, method and result getter goes through these, so one set of rules,
// rounding and messages holds everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "args.h"

namespace orlith::py_binding::timestamps {

namespace py = pybind11;

// The parameters these conversions read, as the calls that do not fit name them: an
// instant (None is the open end, or no instant where one is optional) and a span.
using InstantArg = Typed<"datetime.datetime | str | None">;
using SpanArg = Typed<"datetime.timedelta | float">;
using OptSpanArg = Typed<"datetime.timedelta | float | None">;

// 2^64 seconds: the first span a Python caller may not hand in.
inline constexpr double kSpanLimitSeconds = 18446744073709551616.0;

// A non-negative span in whole nanoseconds. Python hands in spans up to 2^64 seconds,
// far past what the engine's nanosecond count holds, so the conversion is the caller's.
struct Span {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  // Whole microseconds (the rest dropped), or nothing when too long to hold.
  std::optional<std::chrono::microseconds> to_microseconds() const;
  // The span in the engine's duration `D` (whole ticks, the rest dropped), or D's
  // longest when it is longer: a wait that long never ends, and neither does the
  // wait such a span asks for.
  template <class D>
  D saturated() const;
  // Seconds as a double, for spans that only scale a computation (a half-life).
  double in_seconds() const { return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9; }

  bool operator==(const Span&) const = default;
};

template <class D>
D Span::saturated() const {
  static_assert(D::period::num == 1 && 1'000'000'000 % D::period::den == 0, "whole fractions of a second");
  constexpr std::uint64_t kPerSecond = D::period::den;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<typename D::rep>::max());
  const std::uint64_t part = nanos / (1'000'000'000 / kPerSecond);
  if (seconds > (kMax - part) / kPerSecond) return D::max();
  return D(static_cast<typename D::rep>(seconds * kPerSecond + part));
}

// Finite, non-negative seconds below kSpanLimitSeconds as a span, rounded to whole
// nanoseconds: the fraction is rounded apart from the whole seconds, so a long span
// keeps its nanoseconds. Every number of seconds a caller hands in is rounded here.
Span span_of_seconds(double seconds);

// Non-negative, finite seconds (the caller has refused the rest) in the engine's
// duration `D`; a span past what D holds (292 years of nanoseconds) is D's longest,
// which no wait outlasts. 2^64 seconds or more is the OverflowError "<what> is too long
// a span".
template <class D>
D seconds_span(double seconds, const char* what) {
  if (!(seconds < kSpanLimitSeconds)) raise_new(PyExc_OverflowError, std::string(what) + " is too long a span");
  return span_of_seconds(seconds).saturated<D>();
}

// Canonical text of an inbound instant: a null handle or None is the open end; a str
// is normalised by shape (InvalidTimestampError); an aware datetime is converted to
// UTC; a naive datetime and a date are refused (InvalidTimestampError); anything else
// is a TypeError naming its type.
std::string to_canonical(py::handle value);
// As to_canonical, but a null handle or None is no instant at all.
std::optional<std::string> to_canonical_opt(py::handle value);
// An aware UTC datetime for canonical text from the engine, None for the open end.
py::object from_canonical(std::string_view text);

// A span as a float number of seconds, whole seconds and the rest converted apart so a
// long span keeps its nanoseconds.
double to_seconds(std::chrono::nanoseconds span);

// A timedelta of the span: days = whole seconds / 86400, seconds = the rest,
// microseconds = the nanoseconds / 1000, the part below a microsecond dropped. A span
// of 1e9 days or more is refused by timedelta itself (OverflowError).
py::object to_timedelta(std::chrono::nanoseconds span);
// The same for an unsigned count of nanoseconds, such as a saturated estimate.
py::object to_timedelta_unsigned(std::chrono::duration<std::uint64_t, std::nano> span);

// A search's half-life in seconds, as the engine's searches take it: None gives
// nothing; a non-negative timedelta or number of seconds below 2^64 gives a span (zero
// allowed).
std::optional<std::chrono::duration<double>> half_life(py::handle value);
// A required, strictly positive duration (an archive window, a fake clock's advance):
// a timedelta or a number of seconds.
Span duration(py::handle value);

// Registers _coerce_timestamp and _render_timestamp, in that order.
void register_hooks(py::module_& m);

}  // namespace orlith::py_binding::timestamps
