// The per-subgraph table of strings. Every text an edge carries (endpoints, type,
// validity bounds) is stored here once and referred to by a 32-bit number, so an
// adjacency entry stays a small fixed-size value; the table also keeps the byte charge
// that a subgraph load spends against its budget.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orlith::graph::subgraph {

// Thrown (std::length_error) by `intern` once the numbers would no longer fit 32 bits;
// any byte budget in practical use runs out long before.
inline constexpr std::string_view kTooManyStrings =
    "a subgraph cannot hold 2^32 distinct strings within any byte budget";

class Interner {
 public:
  struct Interned {
    std::uint32_t number;
    std::uint64_t charge;  // 2 * length + 28 for a new text, 0 for one already held
  };

  // The text's number; a new text gets the next number and is charged to `bytes`.
  Interned intern(std::string_view text);

  // `intern`, trying the text numbered `last` first and leaving the text's number there:
  // a caller interning a column whose consecutive texts mostly repeat (an edge's type
  // or bounds) skips the hash for each repeat. Any `last`, held or not, is accepted.
  Interned intern_after(std::string_view text, std::uint32_t& last);

  // The number of a text already held, or nothing.
  std::optional<std::uint32_t> find(std::string_view text) const;

  // `number` must have come from this interner.
  const std::string& text(std::uint32_t number) const { return strings_[number]; }

  std::size_t size() const { return strings_.size(); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  // Looks a view up without building a string.
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  std::vector<std::string> strings_;  // a string's number is its position
  // Hashed, not ordered: a load interns every string of every edge it reads, and no
  // caller needs the texts in order.
  std::unordered_map<std::string, std::uint32_t, ViewHash, std::equal_to<>> map_;
  std::uint64_t bytes_ = 0;
};

}  // namespace orlith::graph::subgraph
