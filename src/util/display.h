// The plain-text forms in which the ledger writes values into its messages: the quoted
// form of a text, the debug form of a duration and the shortest plain form of a float.
// Error messages are part of the ledger's contract (callers match on them), so these
// forms are fixed here once and never improvised at a call site.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orlith::util::display {

// `text` between double quotation marks; an inner quotation mark or backslash gets a
// backslash, tab, CR and LF become \t \r \n, and every other control character
// (U+0000-U+001F, U+007F-U+009F) becomes \u{hex}. Bytes that are not valid UTF-8
// are copied through unchanged.
std::string quote(std::string_view text);

// Whole and fractional seconds followed by "s" ("1.5s"); below one second a decimal
// count of "ms", "µs" or "ns" ("250ms", "1.5µs", "0ns"); trailing zeros of the
// fraction dropped. A negative span is written as its magnitude after a "-".
std::string duration_debug(std::chrono::nanoseconds span);

// What decode_utf8 makes of bytes that are not well-formed UTF-8.
enum class Utf8Policy {
  // Only a well-formed sequence decodes; anything else (overlong, surrogate, past
  // U+10FFFF, truncated, stray) answers 0. For text this ledger writes back out.
  Strict,
  // A lead byte followed by its count of continuation bytes decodes to whatever code
  // point they spell (overlong forms, surrogates and values past U+10FFFF included);
  // any other byte, a stray continuation or a lead byte cut short, reads as the code
  // point of its own value, one byte long. Never 0: a scan over stored text it does not
  // control (the catalogue's statements) always moves on.
  Lenient,
};

// Length of the UTF-8 sequence starting at text[i] (i < text.size()), with its code
// point in `cp`; bytes that are not well-formed are read as `policy` says.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp, Utf8Policy policy = Utf8Policy::Strict);

// Plain decimal notation with the fewest digits that read back to the same value and
// no fraction for a whole number: -1 is "-1", -0.25 is "-0.25", 1e20 is
// "100000000000000000000". Never an exponent. NaN is "NaN", infinities "inf"/"-inf".
std::string plain_float(double value);

}  // namespace orlith::util::display
