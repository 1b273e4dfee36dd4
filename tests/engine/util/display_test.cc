// The fixed text forms: quoting, durations and plain floats.
#include "util/display.h"

#include <gtest/gtest.h>

#include <limits>

namespace orlith::util::display {
namespace {

using namespace std::chrono_literals;

TEST(Display, Quoted) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0x", 2), "\"\\u{0}x\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},                  // C1 control, U+0085
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},  // printable non-ASCII kept
      {"\xFF|", "\"\xFF|\""},                       // stray byte copied through
      {"'", "\"'\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

// Each policy on the same bytes at offset 0: the strict length (0 for not well-formed),
// and the lenient length with the code point both policies read where they decode.
TEST(Display, DecodeUtf8Policies) {
  // Strict decoding returns 0 for anything ill-formed. Lenient decoding takes one byte as its own
  // code point when no sequence forms. For overlong, surrogate and past-U+10FFFF sequences it
  // consumes the whole sequence and yields the decoded value, for example C0 A0 gives U+0020.
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t strict_length;
    std::size_t lenient_length;
    char32_t cp;
  } cases[] = {
      {"ascii", "a", 1, 1, U'a'},
      {"two bytes", "\xC3\xA9", 2, 2, U'\u00E9'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 4, U'\U0001F600'},
      {"stray continuation", "\x85", 0, 1, 0x85},
      {"lead byte cut short", "\xC2", 0, 1, 0xC2},
      {"lead before a non-continuation", "\xE2\x80(", 0, 1, 0xE2},
      {"byte no sequence starts with", "\xFF", 0, 1, 0xFF},
      {"overlong space", "\xC0\xA0", 0, 2, 0x20},
      {"surrogate", "\xED\xA0\x80", 0, 3, 0xD800},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 4, 0x110000},
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8(c.bytes, 0, cp), c.strict_length) << c.name;
    // The code point is only checked after a strict decode succeeds; after a strict failure the
    // test checks the length alone.
    if (c.strict_length != 0) {
      EXPECT_EQ(cp, c.cp) << c.name;
    }
    // Resetting cp makes the lenient check prove that the lenient call itself wrote the value.
    cp = 0;
    EXPECT_EQ(decode_utf8(c.bytes, 0, cp, Utf8Policy::Lenient), c.lenient_length) << c.name;
    EXPECT_EQ(cp, c.cp) << c.name;
  }
}

// The unit is the largest of s, ms, µs and ns in which the magnitude is at least 1. The fraction
// is written exactly, with trailing zeros dropped: 1250us is 1.25ms, and 3661s + 1ns is
// 3661.000000001s. µs is the UTF-8 pair C2 B5, and the sign is kept.
TEST(Display, DurationDebug) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string out;
  } cases[] = {
      {1500ms, "1.5s"},      {250ms, "250ms"},        {1s, "1s"},       {0ns, "0ns"},
      {999ns, "999ns"},      {1500ns, "1.5\xC2\xB5s"}, {1us, "1\xC2\xB5s"}, {1000001us, "1.000001s"},
      {3661s + 1ns, "3661.000000001s"}, {1250us, "1.25ms"}, {-250ms, "-250ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(duration_debug(c.in), c.out) << c.in.count();
}

// Output never uses an exponent, so 1e20 is written as all 21 digits and 1e-7 as 0.0000001.
// Integral values lose the ".0", negative zero keeps its sign, and the non-finite values use the
// spellings shown.
TEST(Display, PlainFloat) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {
      {-1.0, "-1"},
      {-0.25, "-0.25"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {-2.5e-3, "-0.0025"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_float(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orlith::util::display
