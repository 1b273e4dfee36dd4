// Reciprocal-rank fusion of two ranked lists of identifiers, the merge that hybrid
// search makes of its vector and keyword arms. Pure: no connection, no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orlith::vector::fusion {

// Reciprocal-rank fusion: position i (from 0) of either list adds 1 / (k + i + 1) to
// its identifier. Every identifier of either list, by score descending, ties by
// identifier ascending; nothing is cut.
std::vector<std::pair<std::string, double>> reciprocal_rank_fusion(std::span<const std::string> first,
                                                                   std::span<const std::string> second,
                                                                   std::uint64_t k);

}  // namespace orlith::vector::fusion
