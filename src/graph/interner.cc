// Interning for the subgraph store: one copy of each text, numbered by arrival.
#include "graph/interner.h"

#include <limits>
#include <stdexcept>

namespace orlith::graph::subgraph {

Interner::Interned Interner::intern(std::string_view text) {
  if (auto found = map_.find(text); found != map_.end()) return {found->second, 0};
  if (strings_.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error(std::string(kTooManyStrings));
  }
  const auto number = static_cast<std::uint32_t>(strings_.size());
  strings_.emplace_back(text);
  map_.emplace(strings_.back(), number);
  // The text is held twice (list and map) plus the bookkeeping of both entries.
  const std::uint64_t charge = 2 * static_cast<std::uint64_t>(text.size()) + 28;
  bytes_ += charge;
  return {number, charge};
}

Interner::Interned Interner::intern_after(std::string_view text, std::uint32_t& last) {
  if (last < strings_.size() && strings_[last] == text) return {last, 0};
  const Interned interned = intern(text);
  last = interned.number;
  return interned;
}

std::optional<std::uint32_t> Interner::find(std::string_view text) const {
  if (auto found = map_.find(text); found != map_.end()) return found->second;
  return std::nullopt;
}

}  // namespace orlith::graph::subgraph
