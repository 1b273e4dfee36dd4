// Vector search restricted to what a walk reaches: the walk gives the candidate set,
// a byte-priced plan picks between asking the index for a widened count and keeping
// the candidates among its hits (post-filter) or scoring every candidate exactly
// (pre-filter), and a short post-filter answer from a saturated index is redone exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/db_error.h"
#include "graph/builder.h"
#include "sqlite/connection.h"
#include "vector/model.h"
#include "vector/search.h"

namespace orlith::graph::vector_filter {

using vector::search::VectorSearchResult;

enum class VectorFilterStrategy : std::uint8_t { PostFilter = 0, PreFilterCTE = 1 };

// "PostFilter" or "PreFilterCTE".
std::string_view debug_text(VectorFilterStrategy strategy);

// The plan of one search, meant for tuning.
struct CostEstimate {
  std::uint64_t candidates = 0;
  bool candidates_capped = false;  // the walk stopped at the probe cap
  std::uint64_t post_filter_bytes = 0;
  std::uint64_t pre_filter_bytes = 0;
  std::uint64_t k_prime = 0;  // the widened count asked of the index
  VectorFilterStrategy strategy = VectorFilterStrategy::PreFilterCTE;

  bool operator==(const CostEstimate&) const = default;
};

struct CostEstimator {
  std::uint64_t byte_budget = 0;
  std::uint64_t corpus_rows = 0;   // rows of the model's embedding table
  std::uint64_t vector_bytes = 0;  // 4 * the declared dimension

  // Every product and sum saturates. The walk is charged 50 bytes per candidate and
  // refused with `SubgraphTooLarge` past the budget before any plan is priced; a tie
  // of the two plans chooses PostFilter.
  Result<CostEstimate> estimate(std::uint64_t top_k, bool capped, std::uint64_t candidates) const;
};

struct FilteredVectorSearch {
  builder::TraversalBuilder builder;  // the candidate walk; its limit is replaced by probe_cap
  vector::model::ModelName model;
  std::vector<float> query;
  std::uint64_t top_k = 0;
  std::uint64_t byte_budget = 0;
  std::uint64_t probe_cap = 0;
  std::optional<VectorFilterStrategy> strategy;  // forces the plan of the first attempt

  // The top_k candidates nearest to the query, ascending, with the plan. The estimate
  // names the strategy of the first attempt, also after an escalation. Walk errors,
  // `SubgraphTooLarge`, `ModelNotRegistered`, `DimMismatch` and `Engine`.
  Result<std::pair<std::vector<VectorSearchResult>, CostEstimate>> execute_explained(sqlite::Connection& conn,
                                                                                     const std::string& now) const;

  // The exact top_k among `candidates` (live, and valid at the walk's as_of_valid when
  // set), by distance then identifier.
  Result<std::vector<VectorSearchResult>> run_pre_filter(std::span<const std::string> candidates,
                                                         sqlite::Connection& conn) const;
};

}  // namespace orlith::graph::vector_filter
