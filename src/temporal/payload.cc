// The payload scanner and the library reader behind it. The scanner accepts only what
// it can read exactly as the library would: a top-level object whose strings carry no
// \u escape, whose numbers are short, and whose nesting is shallow. It answers "not
// sure" for everything else, so its grammar may be narrower than JSON's, never wider.
#include "temporal/payload.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orlith::temporal::replay {

namespace {

using nlohmann::json;

enum class Slot : std::uint8_t { None, V, Retired, Title, Content, Model, Source, Target, EdgeType, ValidFrom, ValidTo };

Slot slot_of(std::string_view k) {
  switch (k.size()) {
    case 1: return k == "v" ? Slot::V : Slot::None;
    case 5: return k == "title" ? Slot::Title : Slot::None;
    case 7:
      if (k == "retired") return Slot::Retired;
      if (k == "content") return Slot::Content;
      return Slot::None;
    case 8: return k == "valid_to" ? Slot::ValidTo : Slot::None;
    case 9:
      if (k == "source_id") return Slot::Source;
      if (k == "target_id") return Slot::Target;
      if (k == "edge_type") return Slot::EdgeType;
      return Slot::None;
    case 10: return k == "valid_from" ? Slot::ValidFrom : Slot::None;
    case 15: return k == "embedding_model" ? Slot::Model : Slot::None;
    default: return Slot::None;
  }
}

std::optional<std::string>* text_slot(Payload& out, Slot slot) {
  switch (slot) {
    case Slot::Title: return &out.title;
    case Slot::Content: return &out.content;
    case Slot::Model: return &out.embedding_model;
    case Slot::Source: return &out.source_id;
    case Slot::Target: return &out.target_id;
    case Slot::EdgeType: return &out.edge_type;
    case Slot::ValidFrom: return &out.valid_from;
    case Slot::ValidTo: return &out.valid_to;
    default: return nullptr;
  }
}

Payload::Number* number_slot(Payload& out, Slot slot) {
  if (slot == Slot::V) return &out.v;
  if (slot == Slot::Retired) return &out.retired;
  return nullptr;
}

// A top-level member's value lands in its slot: a text fills a text slot, a number
// fills a number slot, and every other pairing clears the slot.
void put_number(Payload& out, Slot slot, Payload::Number n) {
  if (auto* number = number_slot(out, slot)) *number = n;
  if (auto* text = text_slot(out, slot)) text->reset();
}

void put_text(Payload& out, Slot slot, std::string&& s) {
  if (auto* number = number_slot(out, slot)) *number = {Payload::Kind::Other, 0};
  if (auto* text = text_slot(out, slot)) *text = std::move(s);
}

// ---- the library reader ----------------------------------------------------------

class PayloadReader {
 public:
  explicit PayloadReader(Payload& out) : out_(out) {}

  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return other(); }
  bool boolean(bool) { return other(); }
  bool binary(binary_t&) { return other(); }
  bool number_float(number_float_t, const string_t&) { return other(); }
  bool number_unsigned(number_unsigned_t n) { return number({Payload::Kind::Unsigned, n}); }
  bool number_integer(number_integer_t n) {
    // The reader hands non-negative integers to number_unsigned; this is a negative one.
    return number({n < 0 ? Payload::Kind::Negative : Payload::Kind::Unsigned,
                   n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n)});
  }
  bool string(string_t& s) {
    put_text(out_, take_slot(), std::move(s));
    return true;
  }
  bool start_object(std::size_t) {
    other();
    if (depth_ == 0) top_is_object_ = true;
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    other();
    ++depth_;
    return true;
  }
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }
  bool key(string_t& k) {
    if (depth_ == 1 && top_is_object_) slot_ = slot_of(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // The slot a value at the top level of the object fills, consumed by that value.
  Slot take_slot() {
    if (depth_ != 1 || !top_is_object_) return Slot::None;
    return std::exchange(slot_, Slot::None);
  }

  bool number(Payload::Number n) {
    put_number(out_, take_slot(), n);
    return true;
  }

  // A value that is neither a whole number nor a text: clears what its key held.
  bool other() { return number({Payload::Kind::Other, 0}); }

  Payload& out_;
  Slot slot_ = Slot::None;
  int depth_ = 0;
  bool top_is_object_ = false;
  std::string error_;
};

// ---- the scanner -------------------------------------------------------------------

// Deeper nesting goes to the library; the triggers nest only a link's properties.
constexpr int kMaxDepth = 32;
// Longer numbers go to the library: a whole number of 20 digits may not fit 64 bits,
// and the library refuses a number beyond a double's range, which a fraction scaled
// past 10^307 may be (the weights the triggers write reach 1.0e+300).
constexpr std::size_t kMaxDigits = 19;
constexpr std::size_t kMaxExponentDigits = 3;
constexpr int kMaxDecimalExponent = 307;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Payload> top() {
    Payload out;
    skip_ws();
    if (!eat('{')) return std::nullopt;
    skip_ws();
    if (!eat('}')) {
      for (;;) {
        std::string key;
        if (!eat('"') || !string_body(&key)) return std::nullopt;
        skip_ws();
        if (!eat(':')) return std::nullopt;
        skip_ws();
        if (!member_value(out, slot_of(key))) return std::nullopt;
        skip_ws();
        if (eat(',')) {
          skip_ws();
          continue;
        }
        if (eat('}')) break;
        return std::nullopt;
      }
    }
    skip_ws();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // One top-level member's value into its slot.
  bool member_value(Payload& out, Slot slot) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        ++p_;
        std::string s;
        if (!string_body(text_slot(out, slot) ? &s : nullptr)) return false;
        put_text(out, slot, std::move(s));
        return true;
      }
      case '{':
      case '[':
        put_number(out, slot, {Payload::Kind::Other, 0});
        return nested(1);
      default: {
        Payload::Number n;
        if (!scalar(n)) return false;
        put_number(out, slot, n);
        return true;
      }
    }
  }

  // A value below the top level: read for its grammar only.
  bool value(int depth) {
    if (p_ == end_) return false;
    if (*p_ == '"') {
      ++p_;
      return string_body(nullptr);
    }
    if (*p_ == '{' || *p_ == '[') return nested(depth + 1);
    Payload::Number ignored;
    return scalar(ignored);
  }

  // An object or array opening at p_.
  bool nested(int depth) {
    if (depth > kMaxDepth) return false;
    const bool object = *p_ == '{';
    const char close = object ? '}' : ']';
    ++p_;
    skip_ws();
    if (eat(close)) return true;
    for (;;) {
      if (object) {
        if (!eat('"') || !string_body(nullptr)) return false;
        skip_ws();
        if (!eat(':')) return false;
        skip_ws();
      }
      if (!value(depth)) return false;
      skip_ws();
      if (eat(',')) {
        skip_ws();
        continue;
      }
      return eat(close);
    }
  }

  // true, false, null or a number. A whole number without fraction or exponent is
  // Unsigned or Negative as the library reports it ("-0" is an unsigned 0); every other
  // literal is Other.
  bool scalar(Payload::Number& n) {
    if (literal("true") || literal("false") || literal("null")) {
      n = {Payload::Kind::Other, 0};
      return true;
    }
    const bool negative = eat('-');
    const char* digits = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const std::size_t whole = static_cast<std::size_t>(p_ - digits);
    if (whole > kMaxDigits) return false;
    bool integral = true;
    if (eat('.')) {
      integral = false;
      const char* fraction = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == fraction || static_cast<std::size_t>(p_ - fraction) > kMaxDigits) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      const bool scaled_down = eat('-');
      if (!scaled_down) eat('+');
      const char* exponent = p_;
      int scale = 0;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') scale = scale * 10 + (*p_++ - '0');
      if (p_ == exponent || static_cast<std::size_t>(p_ - exponent) > kMaxExponentDigits) return false;
      // Below 10^(whole digits + scale) the value is finite; a small one reads as 0.
      if (!scaled_down && static_cast<int>(whole) + scale > kMaxDecimalExponent) return false;
    }
    if (!integral) {
      n = {Payload::Kind::Other, 0};
      return true;
    }
    std::uint64_t magnitude = 0;
    for (const char* d = digits; d != p_; ++d) magnitude = magnitude * 10 + static_cast<std::uint64_t>(*d - '0');
    if (negative) {
      // Beyond the signed range the library reads a float; leave that to it.
      if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      n = magnitude == 0 ? Payload::Number{Payload::Kind::Unsigned, 0} : Payload::Number{Payload::Kind::Negative, magnitude};
    } else {
      n = {Payload::Kind::Unsigned, magnitude};
    }
    return true;
  }

  // The rest of a string after its opening quote, into `out` when given. Control
  // characters and ill-formed UTF-8 are the library's to refuse, and \u escapes (with
  // their surrogate rules) the library's to decode.
  bool string_body(std::string* out) {
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (out) out->append(run, p_);
        if (++p_ == end_) return false;
        char decoded;
        switch (*p_) {
          case '"': decoded = '"'; break;
          case '\\': decoded = '\\'; break;
          case '/': decoded = '/'; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          default: return false;
        }
        if (out) out->push_back(decoded);
        run = ++p_;
        continue;
      }
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
  }

  // One multi-byte UTF-8 sequence at p_, well-formed by the ranges the library checks.
  bool utf8_sequence() {
    const auto b = [this](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
    const unsigned char lead = b(0);
    const std::ptrdiff_t left = end_ - p_;
    std::ptrdiff_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (in(lead, 0xC2, 0xDF)) {
      length = 2;
    } else if (in(lead, 0xE0, 0xEF)) {
      length = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (in(lead, 0xF0, 0xF4)) {
      length = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (left < length || !in(b(1), lo, hi)) return false;
    for (std::ptrdiff_t i = 2; i < length; ++i) {
      if (!in(b(i), 0x80, 0xBF)) return false;
    }
    p_ += length;
    return true;
  }

  const char* p_;
  const char* end_;
};

Result<Payload> checked_version(Payload p) {
  if (p.v.kind != Payload::Kind::Unsigned || p.v.magnitude <= kMaxPayloadVersion) return p;
  const auto got = static_cast<std::uint8_t>(std::min<std::uint64_t>(p.v.magnitude, std::numeric_limits<std::uint8_t>::max()));
  return std::unexpected(error::DbError::payload_version(got, kMaxPayloadVersion));
}

}  // namespace

std::optional<Payload> scan_payload(std::string_view text) { return Scanner(text).top(); }

Result<Payload> parse_payload_with_library(std::int64_t seq, std::string_view text) {
  Payload p;
  PayloadReader reader(p);
  if (!json::sax_parse(text, &reader)) {
    return std::unexpected(
        error::DbError::replay_corrupt(seq, fmt::format("Failed to parse payload JSON: {}", reader.error())));
  }
  return checked_version(std::move(p));
}

Result<Payload> parse_payload(std::int64_t seq, std::string_view text) {
  if (auto scanned = scan_payload(text)) return checked_version(std::move(*scanned));
  return parse_payload_with_library(seq, text);
}

bool retires(const Payload& p) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  switch (p.retired.kind) {
    case Payload::Kind::Unsigned: return p.retired.magnitude != 0 && p.retired.magnitude <= max;
    case Payload::Kind::Negative: return true;
    default: return false;
  }
}

}  // namespace orlith::temporal::replay
