// Keyword search by bm25 over the full-text table, the quoting that turns free text
// into a safe full-text query, and hybrid search: one vector and one keyword search
// fused by reciprocal rank. Reads only, on the connection they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "vector/model.h"
#include "vector/search.h"

namespace orlith::vector::hybrid {

// The fusion constant a hybrid request takes when the caller names none.
inline constexpr std::uint64_t kRrfK = 60;

// One keyword hit: bm25 rank, more negative is a better match; lists are ascending.
struct KeywordHit {
  std::string concept_id;
  double rank = 0.0;

  bool operator==(const KeywordHit&) const = default;
};

// One fused hit: larger scores are better; a rank is the 1-based position in that
// arm's list, absent when the arm did not return the concept.
struct HybridHit {
  std::string concept_id;
  double score = 0.0;
  std::optional<std::uint64_t> vector_rank;
  std::optional<std::uint64_t> keyword_rank;

  bool operator==(const HybridHit&) const = default;
};

// Each run of Unicode letters and digits of `text`, in double quotes, joined by one
// space. Every operator, column filter, prefix star and punctuation mark of the input
// disappears, so what a user typed can only ever be a list of terms.
std::string escape_fts5_query(std::string_view text);

// Live concepts matching the full-text `query` (used as given: a match expression),
// best first by bm25, ties by identifier. With `as_of_valid` only concepts valid at
// that instant; a half-life scales negative ranks towards zero by age and needs the
// instant (`HalfLifeWithoutInstant`). A blank query finds nothing.
Result<std::vector<KeywordHit>> keyword_search(sqlite::Connection& conn, std::string_view query,
                                               std::uint64_t top_k, const std::optional<std::string>& as_of_valid,
                                               std::optional<search::HalfLife> half_life);

// Identifier to its 1-based position; a repeated identifier keeps its later position.
std::unordered_map<std::string, std::uint64_t> rank_index(std::span<const std::string> ids);

// The hybrid request. Built from its model, with the other fields set by name: the
// fields with defaults are the binding's defaults.
struct HybridSearch {
  explicit HybridSearch(model::ModelName model) : model(std::move(model)) {}

  model::ModelName model;
  std::string query_text;
  std::vector<float> query_vector;
  std::uint64_t top_k = 10;
  std::optional<std::uint64_t> depth;  // per arm; max(5 * top_k, 50) when unset
  std::uint64_t rrf_k = kRrfK;
  bool raw = false;  // query_text is a match expression, not free text to quote
  std::optional<std::string> as_of_valid;
  std::optional<search::HalfLife> half_life;

  std::uint64_t effective_depth() const;
  // The vector arm, then the keyword arm, fused; the first top_k fused hits.
  Result<std::vector<HybridHit>> execute(sqlite::Connection& conn) const;
};

}  // namespace orlith::vector::hybrid
