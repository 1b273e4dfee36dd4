// Instant, duration and seconds conversions between Python values and the engine's forms.
#include "timestamps.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <pybind11/gil_safe_call_once.h>

#include "args.h"
#include "errors.h"
#include "module.h"
#include "util/display.h"
#include "util/timestamp.h"

namespace orlith::py_binding::timestamps {
namespace {

namespace ts = util::timestamp;

// Both reasons are passed to refuse, which raises them as an invalid-timestamp error alongside the
// shown value. The naive reason also covers a datetime whose tzinfo gives a utcoffset() of None.
constexpr const char* kNaiveReason =
    "naive datetime: it carries no offset, so which instant it names is unknown. Attach a timezone "
    "(datetime.timezone.utc, or your own) rather than letting one be assumed";
constexpr const char* kDateReason =
    "a date names a day, not an instant. Pass an aware datetime, or the canonical string "
    "YYYY-MM-DDTHH:MM:SS.ffffffZ";
// from_canonical raises this when stored text is not exactly 27 bytes, the length of the
// YYYY-MM-DDTHH:MM:SS.ffffffZ shape. kNotCanonical covers a field that is not a signed decimal.
constexpr const char* kWrongLength = "stored timestamp is not canonical (wrong length)";
constexpr const char* kNotCanonical = "stored timestamp is not canonical";
// half_life raises kHalfLifeType as a TypeError, both for a value with no float conversion and for
// a negative timedelta. It raises kHalfLifeRange as a ValueError for an out-of-range number.
constexpr const char* kHalfLifeType = "half_life must be a datetime.timedelta or a number of seconds";
constexpr const char* kHalfLifeRange = "half_life must be a finite, non-negative span";
constexpr const char* kSpanType = "expected a datetime.timedelta or a number of seconds";

// The datetime module is imported once per process and cached. The call-once cell keeps concurrent
// first calls from importing twice, and later calls only read the stored module.
py::module_ datetime_module() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::module_> cell;
  return cell.call_once_and_store_result([] { return py::module_::import("datetime"); }).get_stored();
}

// The type is looked up by name on the cached module at each call, so subclasses of datetime, date
// or timedelta also match.
bool is_instance(py::handle value, const char* type) {
  return py::isinstance(value, datetime_module().attr(type));
}

py::object utc() { return datetime_module().attr("timezone").attr("utc"); }

// str() of the value as UTF-8, characters that cannot be encoded replaced.
std::string shown(py::handle value) {
  // The "replace" handler turns characters UTF-8 cannot encode, such as lone surrogates, into '?'
  // instead of raising. Only a failing str() or encoding raises here.
  py::str s = py::str(value);
  PyObject* bytes = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "replace");
  if (bytes == nullptr) throw py::error_already_set();
  // The bytes are copied out before Py_DECREF releases the temporary bytes object that owns them.
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// Never returns: the engine's invalid-timestamp error carries the offending text and the reason,
// and is raised as a Python exception.
[[noreturn]] void refuse(std::string value, std::string reason) {
  errors::raise_db_error(error::DbError::invalid_timestamp(std::move(value), std::move(reason)));
}

// datetime's date and time fields are never negative, so unsigned holds each of them.
unsigned field(py::handle dt, const char* name) { return dt.attr(name).cast<unsigned>(); }

// A signed decimal: an optional sign, then at least one ASCII digit.
std::optional<int> parse_field(std::string_view text) {
  // A sign alone or an empty slice gives nothing, and "-05" gives -5. The slices from
  // from_canonical are at most six characters, so the value stays well inside int.
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  int value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// A timedelta's span, or nothing when it is negative.
std::optional<Span> span_of_timedelta(py::handle delta) {
  // timedelta keeps its parts normalised: only days carries a sign, seconds lie in [0, 86399] and
  // microseconds in [0, 999999]. So days alone decides negativity, and the nanosecond part stays
  // below 1e9.
  const long long days = delta.attr("days").cast<long long>();
  const long long secs = delta.attr("seconds").cast<long long>();
  const long long micros = delta.attr("microseconds").cast<long long>();
  if (days < 0) return std::nullopt;  // seconds and microseconds are never negative
  return Span{static_cast<std::uint64_t>(days) * 86'400 + static_cast<std::uint64_t>(secs),
              static_cast<std::uint32_t>(micros * 1000)};
}

// The value's float conversion, or nothing (the conversion's error discarded).
std::optional<double> as_float(py::handle value) {
  // PyFloat_AsDouble signals failure by returning -1.0 with an error set. A genuine -1.0 has no
  // error pending and is returned as it is.
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

// Test hook: the canonical text for any accepted instant, raising just as a value constructor
// would.
py::object coerce_timestamp(const InstantArg& value) { return text(to_canonical(value)); }

// Test hook for the inverse direction; the argument is first checked to be a str.
py::object render_timestamp(const StrArg& canonical) { return from_canonical(arg_str(canonical, "canonical")); }

}  // namespace

Span span_of_seconds(double seconds) {
  // Worked case: 1.9999999999 gives whole 1 and nanos round(999999999.9) = 1e9, which carries to
  // whole 2 and nanos 0. Rounding the fraction on its own keeps nanosecond precision for large
  // whole parts, where seconds * 1e9 would lose it.
  double whole = std::floor(seconds);
  double nanos = std::round((seconds - whole) * 1e9);
  if (nanos >= 1e9) {
    whole += 1;
    nanos -= 1e9;
  }
  // 2^64 - 1 rounds up to 2^64 as a double, so the limit check happens before this.
  if (whole >= kSpanLimitSeconds) return Span{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  return Span{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(nanos)};
}

std::optional<std::chrono::microseconds> Span::to_microseconds() const {
  // Staying one second below INT64_MAX / 1e6 leaves room for the added microseconds, which are
  // below 1e6, so seconds * 1e6 + nanos / 1000 cannot overflow int64.
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000 - 1;
  if (seconds > kMaxSeconds) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::int64_t>(seconds) * 1'000'000 + nanos / 1000);
}

double to_seconds(std::chrono::nanoseconds span) {
  const std::int64_t ns = span.count();
  // Integer division and remainder truncate toward zero, so for a negative span both parts share
  // its sign. For example, -1.5e9 ns gives -1 + -0.5 = -1.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

py::object to_timedelta(std::chrono::nanoseconds span) {
  const std::int64_t ns = span.count();
  // A negative span passes negative seconds and microseconds, and timedelta normalises them. So
  // -1.5e9 ns becomes timedelta(0, -1, -500000), which is minus 1.5 seconds.
  const std::int64_t whole = ns / 1'000'000'000;
  const std::int64_t micros = (ns % 1'000'000'000) / 1000;
  return datetime_module().attr("timedelta")(whole / 86'400, whole % 86'400, micros);
}

py::object to_timedelta_unsigned(std::chrono::duration<std::uint64_t, std::nano> span) {
  // This is the same split as to_timedelta, with no negative case. Even 2^64 - 1 nanoseconds is
  // about 213,500 days, well inside timedelta's range.
  const std::uint64_t ns = span.count();
  const std::uint64_t whole = ns / 1'000'000'000;
  const std::uint64_t micros = (ns % 1'000'000'000) / 1000;
  return datetime_module().attr("timedelta")(whole / 86'400, whole % 86'400, micros);
}

std::string to_canonical(py::handle value) {
  // A null handle counts as None, so an omitted optional argument is the open end.
  if (!value || value.is_none()) return std::string(ts::kOpenEnd);
  if (PyUnicode_Check(value.ptr())) {
    // Strings are not parsed here: ts::normalize judges their shape, and its error is raised
    // unchanged.
    auto normalized = ts::normalize(utf8(value));
    if (!normalized) errors::raise_db_error(std::move(normalized.error()));
    return std::move(*normalized);
  }
  // The datetime check must come before the date check, because datetime is a subclass of date and
  // would otherwise be refused as a day.
  if (is_instance(value, "datetime")) {
    // An offset of None on a tzinfo means naive too: no instant is assumed.
    if (!value.attr("tzinfo").is_none() && !value.attr("utcoffset")().is_none()) {
      // Conversion to UTC happens in Python, so the tzinfo's own offset rules apply. The fields
      // are then zero-padded to the fixed canonical widths, so a year below 1000 gains leading
      // zeros.
      py::object u = value.attr("astimezone")(utc());
      return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", field(u, "year"), field(u, "month"),
                         field(u, "day"), field(u, "hour"), field(u, "minute"), field(u, "second"),
                         field(u, "microsecond"));
    }
    refuse(shown(value), kNaiveReason);
  }
  if (is_instance(value, "date")) refuse(shown(value), kDateReason);
  // Anything else, including numbers and timedeltas, is a TypeError naming its type.
  raise_new(PyExc_TypeError,
            "expected a canonical timestamp string, an aware datetime, or None for an open interval; got " +
                type_name(value));
}

std::optional<std::string> to_canonical_opt(py::handle value) {
  // Only the None case differs; every other value follows to_canonical's rules and errors.
  if (!value || value.is_none()) return std::nullopt;
  return to_canonical(value);
}

py::object from_canonical(std::string_view canonical) {
  // The length is checked first, so the open-end comparison and the fixed cuts below only ever see
  // 27-byte text.
  if (canonical.size() != 27) refuse(std::string(canonical), kWrongLength);
  if (canonical == ts::kOpenEnd) return py::none();
  // Fields at fixed byte positions; the separators between them are not examined.
  struct Cut {
    std::size_t at, len;
  };
  // Each cut is (offset, length) into YYYY-MM-DDTHH:MM:SS.ffffffZ, in this order: year, month,
  // day, hour, minute, second, microsecond.
  constexpr Cut kCuts[] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}, {20, 6}};
  int fields[7];
  for (std::size_t i = 0; i < 7; ++i) {
    auto v = parse_field(canonical.substr(kCuts[i].at, kCuts[i].len));
    if (!v) refuse(std::string(canonical), kNotCanonical);
    fields[i] = *v;
  }
  // Ranges are datetime's own business: a stored month 13 comes back as its ValueError.
  return datetime_module().attr("datetime")(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                                            fields[6], utc());
}

std::optional<std::chrono::duration<double>> half_life(py::handle value) {
  // None means the search has no half-life at all, which is not the same as a zero span.
  if (!value || value.is_none()) return std::nullopt;
  if (is_instance(value, "timedelta")) {
    auto span = span_of_timedelta(value);
    // A negative timedelta is reported with the type message as a TypeError, not with the range
    // message.
    if (!span) raise_new(PyExc_TypeError, kHalfLifeType);
    return std::chrono::duration<double>(span->in_seconds());
  }
  auto seconds = as_float(value);
  if (!seconds) raise_new(PyExc_TypeError, kHalfLifeType);
  // -0.0 compares equal to 0 and passes as a zero span.
  if (!std::isfinite(*seconds) || *seconds < 0 || *seconds >= kSpanLimitSeconds) {
    raise_new(PyExc_ValueError, kHalfLifeRange);
  }
  // A number passes through span_of_seconds, so it is rounded to whole nanoseconds exactly as a
  // duration is, then widened back to a double.
  return std::chrono::duration<double>(span_of_seconds(*seconds).in_seconds());
}

Span duration(py::handle value) {
  // The timedelta case is checked before the float path, since a timedelta has no float
  // conversion.
  if (is_instance(value, "timedelta")) {
    auto span = span_of_timedelta(value);
    // A negative or a zero timedelta is a ValueError here, unlike half_life, which accepts zero.
    if (!span || *span == Span{}) {
      raise_new(PyExc_ValueError, "expected a positive duration, got " + py::repr(value).cast<std::string>());
    }
    return *span;
  }
  // None is turned away as a TypeError without trying a float conversion.
  auto seconds = value && !value.is_none() ? as_float(value) : std::nullopt;
  if (!seconds) raise_new(PyExc_TypeError, kSpanType);
  // NaN fails isfinite and is refused; so are zero, negatives and anything from 2^64 seconds up.
  if (!std::isfinite(*seconds) || *seconds <= 0 || *seconds >= kSpanLimitSeconds) {
    raise_new(PyExc_ValueError,
              "expected a positive, finite duration, got " + util::display::plain_float(*seconds) + " seconds");
  }
  // Below half a nanosecond this rounds to a zero span, which the callers accept.
  return span_of_seconds(*seconds);
}

void register_hooks(py::module_& m) {
  // _coerce_timestamp's value defaults to None, so calling it with no argument returns the
  // open-end text.
  register_function(m, "_coerce_timestamp", &coerce_timestamp,
                    "_coerce_timestamp(value=None)\n--\n\n"
                    "The canonical text the ledger would store for `value` (None: the open end). A test hook.",
                    py::arg("value") = py::none());
  register_function(m, "_render_timestamp", &render_timestamp,
                    "_render_timestamp(canonical)\n--\n\n"
                    "The aware UTC datetime a getter returns for stored text, None for the open end. A test hook.",
                    py::arg("canonical"));
}

}  // namespace orlith::py_binding::timestamps
