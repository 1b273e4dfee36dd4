// What a fold reads of one log payload, and the rules it reads it by. A payload is the
// JSON object the triggers write; only top-level members of an object count, the last
// of a repeated key wins, and a member that is not a JSON string reads as absent text.
//
// Every payload a fold decides on is parsed, so the usual ones (objects of plain
// members, as the triggers write them) go through a scanner of their own; anything it
// is not sure of, errors included, goes to the JSON library's reader, whose verdict
// and messages are the rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/db_error.h"

namespace orlith::temporal::replay {

struct Payload {
  // How a number or other value was written; the version and retired rules tell a
  // whole number written as such from 1.0, true or "1".
  enum class Kind : std::uint8_t { Absent, Unsigned, Negative, Other };
  struct Number {
    Kind kind = Kind::Absent;
    std::uint64_t magnitude = 0;  // the value for Unsigned, its negation for Negative

    bool operator==(const Number&) const = default;
  };

  Number v;
  Number retired;
  std::optional<std::string> title, content, embedding_model;
  std::optional<std::string> source_id, target_id, edge_type, valid_from, valid_to;

  bool operator==(const Payload&) const = default;
};

// The highest payload version a fold reads.
inline constexpr std::uint8_t kMaxPayloadVersion = 2;

// The payload of log row `seq`: `ReplayCorrupt` when it is not JSON, `PayloadVersion`
// when its version is beyond what a fold reads.
Result<Payload> parse_payload(std::int64_t seq, std::string_view text);

// The scanner alone: the payload when `text` is an object the scanner reads with
// certainty, none when the library must judge it (any error among those).
std::optional<Payload> scan_payload(std::string_view text);

// The library's reading alone, as parse_payload reports it: the oracle of the scanner.
Result<Payload> parse_payload_with_library(std::int64_t seq, std::string_view text);

// Retires when "retired" is a whole number other than 0 that fits a signed 64-bit
// integer. true, 1.0, 0.5 and "1" do not retire: the triggers write 0 or 1 as integers.
bool retires(const Payload& p);

}  // namespace orlith::temporal::replay
