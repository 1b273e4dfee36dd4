// Vector search over a model's index, with the visibility filter on concepts and the
// optional half-life rescoring by age that keyword search shares. Reads only, on the
// connection they are given.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "vector/model.h"

namespace orlith::vector::search {

// A half-life of the age decay, in seconds; callers hand in non-negative spans only.
// Floating, because a half-life only scales the age and may be far longer than a
// count of nanoseconds holds.
using HalfLife = std::chrono::duration<double>;

// One hit: the cosine distance (0 same direction, 2 opposite), or with decay the
// decayed distance. Smaller is closer; lists are ascending.
struct VectorSearchResult {
  std::string concept_id;
  float score = 0.0f;

  bool operator==(const VectorSearchResult&) const = default;
};

// A hit as read from the index statement, with the concept's valid_from when the
// search decays by age.
struct CandidateRow {
  VectorSearchResult hit;
  std::optional<std::string> valid_from;
};

// How many candidates a decaying search reranks: max(5 * k, 50). The product wraps.
std::uint64_t rerank_depth(std::uint64_t k);

// The filter on the concept alias `c`: live concepts, and with an instant parameter
// number N also those whose valid interval holds ?N.
std::string visible_concept(std::optional<unsigned> instant_param = std::nullopt);

// 2^(-age / half_life) for the age of `valid_from` at `instant`, in [0, 1]: 1 for a
// valid_from after the instant; with a zero half-life 1 at age zero and 0 after. The
// parser's InvalidTimestamp when either text does not parse.
Result<double> decay_factor(std::string_view instant, std::string_view valid_from, HalfLife half_life);

// The final list of a search. Without an instant or a half-life, the rows as they came;
// with both, rescored by age, sorted by score and identifier, cut to top_k.
Result<std::vector<VectorSearchResult>> rank_by_age(std::vector<CandidateRow> rows,
                                                    const std::optional<std::string>& instant,
                                                    std::optional<HalfLife> half_life, std::uint64_t top_k);

// Sorts hits stably by score ascending (scores that do not compare count as equal),
// ties by identifier in byte order.
void sort_by_score(std::vector<VectorSearchResult>& hits);

// Rows of the model's table; a negative count or no row reads as 0.
Result<std::uint64_t> indexed_rows(sqlite::Connection& conn, const model::ModelName& model);

// The top_k concepts nearest to `query` under `model`, of every lineage, retired ones
// left out and, with `as_of_valid`, only those valid at that instant. A half-life
// rescores by age at `as_of_valid` and needs it (`HalfLifeWithoutInstant`).
Result<std::vector<VectorSearchResult>> search_vector(sqlite::Connection& conn, const model::ModelName& model,
                                                      std::span<const float> query, std::uint64_t top_k,
                                                      const std::optional<std::string>& as_of_valid,
                                                      std::optional<HalfLife> half_life);

}  // namespace orlith::vector::search
