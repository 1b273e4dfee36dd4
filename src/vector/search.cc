// Nearest-neighbour search through vector_top_k with widening past hidden rows, and the
// half-life decay shared with keyword search.
#include "vector/search.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "error/try.h"
#include "temporal/interval.h"
#include "util/template_fill.h"
#include "util/timestamp.h"
#include "vector/embedding.h"
#include "vector/score_order.h"
#include "vector/registry.h"

namespace orlith::vector::search {

namespace {

constexpr std::string_view kLiveConcept = "c.retired = 0";

// A stored vector holding NaN or infinity has no distance (NULL), and SQLite sorts NULL
// first: without NULLS LAST such rows would take the LIMIT's places ahead of real hits
// and then be skipped, leaving the answer short of hits that exist.
constexpr std::string_view kNearest =
    "SELECT e.concept_id, vector_distance_cos(e.embedding, ?1){}\n"
    "FROM vector_top_k('{}', ?1, ?2) AS t\n"
    "JOIN {} AS e ON e.rowid = t.id\n"
    "JOIN concepts AS c ON c.id = e.concept_id\n"
    "WHERE {}\n"
    "ORDER BY 2 ASC NULLS LAST\n"
    "LIMIT ?3";
constexpr std::string_view kValidFromColumn = ", c.valid_from";

constexpr std::string_view kCountRows = "SELECT COUNT(*) FROM {}";

constexpr double kMicrosPerSecond = 1e6;

// A span in seconds as whole seconds plus the fraction, so long spans lose no more
// precision than the double itself does.
double seconds_of_micros(std::int64_t micros) {
  return static_cast<double>(micros / 1'000'000) + static_cast<double>(micros % 1'000'000) / kMicrosPerSecond;
}

// One pass of the index statement with the index asked for `fetch` rows.
Result<std::vector<CandidateRow>> read_nearest(sqlite::Statement& stmt, const sqlite::Blob& query,
                                               std::uint64_t fetch, std::uint64_t depth,
                                               const std::optional<std::string>& as_of_valid, bool with_valid_from) {
  stmt.reset();
  ORLITH_TRY(stmt.bind(1, query));
  ORLITH_TRY(stmt.bind(2, sqlite::sql_count(fetch)));
  ORLITH_TRY(stmt.bind(3, sqlite::sql_count(depth)));
  if (as_of_valid) {
    ORLITH_TRY(stmt.bind(4, *as_of_valid));
  }
  std::vector<CandidateRow> rows;
  while (true) {
    ORLITH_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) break;
    // A stored vector holding NaN or infinity has no distance (the function answers
    // NULL): it is never near anything, and one such row must not fail every search.
    if (stmt.is_null(1)) continue;
    ORLITH_ASSIGN_OR_RETURN(auto id, stmt.text(0));
    ORLITH_ASSIGN_OR_RETURN(auto distance, stmt.real(1));
    CandidateRow row{{std::move(id), static_cast<float>(distance)}, std::nullopt};
    if (with_valid_from) {
      auto valid_from = stmt.text(2);
      if (!valid_from) return std::unexpected(valid_from.error());
      row.valid_from = std::move(*valid_from);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::uint64_t rerank_depth(std::uint64_t k) { return std::max<std::uint64_t>(5 * k, 50); }

std::string visible_concept(std::optional<unsigned> instant_param) {
  if (!instant_param) return std::string(kLiveConcept);
  return std::string(kLiveConcept) + " AND " + temporal::interval::holds_instant_sql("c.", *instant_param);
}

Result<double> decay_factor(std::string_view instant, std::string_view valid_from, HalfLife half_life) {
  ORLITH_ASSIGN_OR_RETURN(auto at, util::timestamp::parse(instant));
  ORLITH_ASSIGN_OR_RETURN(auto from, util::timestamp::parse(valid_from));
  if (from > at) return 1.0;
  // Both instants lie within years 0000-9999, so the difference fits an int64.
  const std::int64_t age = at - from;
  if (half_life.count() == 0) return age == 0 ? 1.0 : 0.0;
  return std::exp2(-seconds_of_micros(age) / half_life.count());
}

Result<std::vector<VectorSearchResult>> rank_by_age(std::vector<CandidateRow> rows,
                                                    const std::optional<std::string>& instant,
                                                    std::optional<HalfLife> half_life, std::uint64_t top_k) {
  std::vector<VectorSearchResult> results;
  results.reserve(rows.size());
  if (!instant || !half_life) {
    for (auto& row : rows) results.push_back(std::move(row.hit));
    return results;
  }
  for (auto& row : rows) {
    // A decaying statement always reads valid_from; an absent one is reported as the
    // unparsable text it stands for rather than guessed at.
    ORLITH_ASSIGN_OR_RETURN(auto factor, decay_factor(*instant, row.valid_from.value_or(""), *half_life));
    const double similarity = std::clamp((2.0 - static_cast<double>(row.hit.score)) * 0.5, 0.0, 1.0);
    row.hit.score = static_cast<float>(2.0 - 2.0 * similarity * factor);
    results.push_back(std::move(row.hit));
  }
  sort_by_score(results);
  if (results.size() > top_k) results.resize(top_k);
  return results;
}

void sort_by_score(std::vector<VectorSearchResult>& hits) {
  sort_by_score_then_id(hits, [](const VectorSearchResult& r) { return static_cast<double>(r.score); }, false);
}

Result<std::uint64_t> indexed_rows(sqlite::Connection& conn, const model::ModelName& model) {
  auto stmt = conn.prepare(util::fill(kCountRows, {model.table()}));
  if (!stmt) return std::unexpected(stmt.error());
  ORLITH_ASSIGN_OR_RETURN(auto row, stmt->step());
  if (!row) return std::uint64_t{0};
  ORLITH_ASSIGN_OR_RETURN(auto count, stmt->int64(0));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
}

Result<std::vector<VectorSearchResult>> search_vector(sqlite::Connection& conn, const model::ModelName& model,
                                                      std::span<const float> query, std::uint64_t top_k,
                                                      const std::optional<std::string>& as_of_valid,
                                                      std::optional<HalfLife> half_life) {
  if (top_k == 0) return std::vector<VectorSearchResult>{};
  if (half_life && !as_of_valid) return std::unexpected(DbError::half_life_without_instant());
  const bool decays = half_life.has_value();

  ORLITH_ASSIGN_OR_RETURN(auto dim, registry::declared_dimension(conn, model));
  ORLITH_ASSIGN_OR_RETURN(auto encoded, embedding::EmbeddingCodec::encode(query, dim, model.str()));

  const std::uint64_t depth = decays ? rerank_depth(top_k) : top_k;
  const std::string visible = as_of_valid ? visible_concept(4) : visible_concept();
  auto stmt = conn.prepare(util::fill(
      kNearest, {decays ? kValidFromColumn : std::string_view(), model.index(), model.table(), visible}));
  if (!stmt) return std::unexpected(stmt.error());

  // The visibility filter runs after the index has chosen its k' rows, so hidden rows
  // can leave the answer short. The index is then asked for twice as many, bounded by
  // the table's size: a filter that hides most rows costs a logarithmic number of passes.
  std::uint64_t fetch = depth;
  std::optional<std::uint64_t> table_rows;
  while (true) {
    ORLITH_ASSIGN_OR_RETURN(auto rows, read_nearest(*stmt, encoded, fetch, depth, as_of_valid, decays));
    if (rows.size() >= depth) return rank_by_age(std::move(rows), as_of_valid, half_life, top_k);
    if (!table_rows) {
      ORLITH_ASSIGN_OR_RETURN(auto count, indexed_rows(conn, model));
      table_rows = count;
    }
    if (fetch >= *table_rows) return rank_by_age(std::move(rows), as_of_valid, half_life, top_k);
    fetch = std::min(2 * fetch, *table_rows);
  }
}

}  // namespace orlith::vector::search
