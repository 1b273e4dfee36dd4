// Reciprocal-rank fusion: summed reciprocal positions, in the shared ranked order.
#include "vector/rank_fusion.h"

#include <unordered_map>

#include "vector/score_order.h"

namespace orlith::vector::fusion {

std::vector<std::pair<std::string, double>> reciprocal_rank_fusion(std::span<const std::string> first,
                                                                   std::span<const std::string> second,
                                                                   std::uint64_t k) {
  std::unordered_map<std::string, double> scores;
  for (auto list : {first, second}) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Summed as doubles: k + i + 1 in integers wraps to 0 for the largest k.
      scores[list[i]] += 1.0 / (static_cast<double>(k) + static_cast<double>(i) + 1.0);
    }
  }
  struct Fused {
    std::string concept_id;
    double score;
  };
  std::vector<Fused> fused;
  fused.reserve(scores.size());
  for (auto& [id, score] : scores) fused.push_back({id, score});
  sort_by_score_then_id(fused, [](const Fused& f) { return f.score; }, true);
  std::vector<std::pair<std::string, double>> out;
  out.reserve(fused.size());
  for (auto& f : fused) out.emplace_back(std::move(f.concept_id), f.score);
  return out;
}

}  // namespace orlith::vector::fusion
