// The fixed plain-text forms of values inside messages.
#include "util/display.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace orlith::util::display {
namespace {

// Implements the message forms. decode_utf8 reads one sequence by its lead byte, and quote walks
// the text with it under Strict, escaping quotes, backslashes and control code points and copying
// everything else byte for byte. duration_debug picks the largest unit the magnitude reaches and
// prints the remainder as a trimmed fraction. plain_float takes the shortest scientific digits
// from to_chars and shifts the decimal point by the exponent.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp, Utf8Policy policy) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // Strict answers 0. Lenient reads the lead byte as its own code point, one byte long.
  const auto malformed = [&]() -> std::size_t {
    if (policy == Utf8Policy::Strict) return 0;
    cp = lead;
    return 1;
  };
  std::size_t len = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    value = lead & 0x07;
  } else {
    return malformed();
  }
  // A sequence cut short by the end of the text.
  if (i + len > text.size()) return malformed();
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return malformed();
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length: C0 80 decodes to 0, below
  // 0x80, so Strict rejects it as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool well_formed = value >= kMin[len] && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
  if (!well_formed && policy == Utf8Policy::Strict) return 0;
  cp = value;
  return len;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    // Under Strict a rejected byte is copied alone and the walk resumes at the next byte, so
    // invalid bytes pass through unchanged.
    if (len == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (is_control(cp)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          // The original bytes are appended, not a re-encoding of cp.
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string duration_debug(std::chrono::nanoseconds span) {
  std::string sign;
  // The magnitude of the most negative count does not fit in int64; unsigned does.
  std::uint64_t total = static_cast<std::uint64_t>(span.count());
  if (span.count() < 0) {
    sign = "-";
    // For -5 the cast gives 2^64-5, and 0 - total gives 5.
    total = 0 - total;
  }
  std::uint64_t whole = 0;
  std::uint64_t fraction = 0;
  int width = 0;  // digits of the fraction at full precision
  const char* unit = "ns";
  // 1'500'000'000 ns gives whole 1 and fraction 500000000 at width 9.
  if (total >= 1'000'000'000) {
    whole = total / 1'000'000'000, fraction = total % 1'000'000'000, width = 9, unit = "s";
  } else if (total >= 1'000'000) {
    whole = total / 1'000'000, fraction = total % 1'000'000, width = 6, unit = "ms";
  } else if (total >= 1'000) {
    whole = total / 1'000, fraction = total % 1'000, width = 3, unit = "µs";
  } else {
    whole = total;
  }
  std::string out = sign + std::to_string(whole);
  if (fraction != 0) {
    // The fraction is zero-padded to width and then stripped of trailing zeros: 500000000 becomes
    // "5", giving "1.5s"; 1'005 ns gives "005", giving "1.005µs".
    std::string digits = fmt::format("{:0{}}", fraction, width);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

std::string plain_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form ("-2.5e-01"), then laid out plainly.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // If to_chars cannot write the value, fmt's default form is used instead.
  if (ec != std::errc{}) return fmt::format("{}", value);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  // 0.025 is "2.5e-02", with digits "25" and point -1, giving "0." + "0" + "25".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    // 12.5 is "1.25e+01", with digits "125" and point 2, giving "12.5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace orlith::util::display
