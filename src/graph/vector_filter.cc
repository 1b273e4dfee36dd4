// Filtered vector search: the probe walk, the byte-priced plan, the index post-filter
// with its escalation, and the exact pre-filter in chunks of bound identifiers.
#include "graph/vector_filter.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "temporal/as_of.h"
#include "util/log.h"
#include "util/template_fill.h"
#include "vector/embedding.h"
#include "vector/registry.h"

namespace orlith::graph::vector_filter {

namespace {

constexpr std::string_view kTarget = "orlith::graph::vector_filter";
constexpr std::string_view kPlanEvent = "filtered vector search plan";
constexpr std::string_view kEscalationEvent = "post-filter saturated and short; escalating to PreFilterCTE";

constexpr std::uint64_t kWalkBytesPerCandidate = 50;
constexpr std::uint64_t kRowOverheadBytes = 54;
constexpr std::size_t kPreFilterChunk = 500;

// NULLS LAST: a candidate whose stored vector has no distance (NaN or infinity) must
// not take one of the chunk's top_k places from a candidate that has one.
constexpr std::string_view kExactDistances =
    "SELECT e.concept_id, vector_distance_cos(e.embedding, ?1)\n"
    "FROM {} AS e\n"
    "JOIN concepts AS c ON c.id = e.concept_id\n"
    "WHERE e.concept_id IN ({})\n"
    "  AND {}\n"
    "ORDER BY 2 ASC NULLS LAST\n"
    "LIMIT {}";

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > kMax ? kMax : static_cast<std::uint64_t>(p);
}

std::string yes_no(bool b) { return b ? "true" : "false"; }

Result<std::uint64_t> corpus_size(sqlite::Connection& conn, const vector::model::ModelName& model) {
  return vector::search::indexed_rows(conn, model);
}

}  // namespace

std::string_view debug_text(VectorFilterStrategy strategy) {
  return strategy == VectorFilterStrategy::PostFilter ? "PostFilter" : "PreFilterCTE";
}

Result<CostEstimate> CostEstimator::estimate(std::uint64_t top_k, bool capped, std::uint64_t candidates) const {
  const std::uint64_t walk = sat_mul(kWalkBytesPerCandidate, candidates);
  if (walk > byte_budget) return std::unexpected(DbError::subgraph_too_large(walk, byte_budget));

  // The candidates are a fraction of the corpus, so the index is asked for
  // proportionally more rows: never fewer than top_k, never more than the corpus
  // unless top_k itself is.
  std::uint64_t k_prime = top_k;
  if (candidates != 0 && corpus_rows != 0) {
    const unsigned __int128 q = static_cast<unsigned __int128>(top_k) * corpus_rows / candidates;
    const unsigned __int128 ceiling = std::max(corpus_rows, top_k);
    k_prime = static_cast<std::uint64_t>(std::min(std::max<unsigned __int128>(q, top_k), ceiling));
  }
  const std::uint64_t row = sat_add(vector_bytes, kRowOverheadBytes);
  CostEstimate out;
  out.candidates = candidates;
  out.candidates_capped = capped;
  out.post_filter_bytes = sat_add(walk, sat_mul(k_prime, row));
  out.pre_filter_bytes = sat_add(walk, sat_mul(candidates, row));
  out.k_prime = k_prime;
  out.strategy = out.post_filter_bytes > out.pre_filter_bytes ? VectorFilterStrategy::PreFilterCTE
                                                              : VectorFilterStrategy::PostFilter;
  return out;
}

Result<std::pair<std::vector<VectorSearchResult>, CostEstimate>> FilteredVectorSearch::execute_explained(
    sqlite::Connection& conn, const std::string& now) const {
  using Answer = std::pair<std::vector<VectorSearchResult>, CostEstimate>;
  if (top_k == 0) return Answer{};

  auto probe = builder.limit(probe_cap).execute_ids_explained(conn, now);
  if (!probe) return std::unexpected(std::move(probe.error()));
  const std::vector<std::string>& candidates = probe->ids;
  const bool capped = probe->outcome == builder::WalkOutcome::Truncated;

  auto dim = vector::registry::declared_dimension(conn, model);
  if (!dim) return std::unexpected(std::move(dim.error()));
  auto corpus = corpus_size(conn, model);
  if (!corpus) return std::unexpected(std::move(corpus.error()));
  const CostEstimator estimator{.byte_budget = byte_budget, .corpus_rows = *corpus, .vector_bytes = sat_mul(4, *dim)};
  auto estimate = estimator.estimate(top_k, capped, candidates.size());
  if (!estimate) return std::unexpected(std::move(estimate.error()));
  if (strategy) estimate->strategy = *strategy;

  log::debug(std::string(kTarget), std::string(kPlanEvent),
             {{"strategy", std::string(debug_text(estimate->strategy))},
              {"candidates", fmt::format("{}", estimate->candidates)},
              {"capped", yes_no(estimate->candidates_capped)},
              {"k_prime", fmt::format("{}", estimate->k_prime)},
              {"post_filter_bytes", fmt::format("{}", estimate->post_filter_bytes)},
              {"pre_filter_bytes", fmt::format("{}", estimate->pre_filter_bytes)}});

  if (candidates.empty()) return Answer{{}, *estimate};
  if (estimate->strategy == VectorFilterStrategy::PreFilterCTE) {
    auto hits = run_pre_filter(candidates, conn);
    if (!hits) return std::unexpected(std::move(hits.error()));
    return Answer{std::move(*hits), *estimate};
  }

  // No half-life: the index is asked until k' visible rows are found or the table is
  // exhausted, so a full answer means the index was saturated.
  auto nearest =
      vector::search::search_vector(conn, model, query, estimate->k_prime, builder.as_of_valid(), std::nullopt);
  if (!nearest) return std::unexpected(std::move(nearest.error()));
  const std::unordered_set<std::string_view> wanted(candidates.begin(), candidates.end());
  std::vector<VectorSearchResult> kept;
  for (auto& hit : *nearest) {
    if (kept.size() == top_k) break;
    if (wanted.contains(hit.concept_id)) kept.push_back(std::move(hit));
  }
  if (kept.size() < top_k && nearest->size() >= estimate->k_prime) {
    // Matching candidates may lie beyond the index's horizon.
    log::debug(std::string(kTarget), std::string(kEscalationEvent),
               {{"got", fmt::format("{}", kept.size())},
                {"want", fmt::format("{}", top_k)},
                {"k_prime", fmt::format("{}", estimate->k_prime)}});
    auto exact = run_pre_filter(candidates, conn);
    if (!exact) return std::unexpected(std::move(exact.error()));
    return Answer{std::move(*exact), *estimate};
  }
  return Answer{std::move(kept), *estimate};
}

Result<std::vector<VectorSearchResult>> FilteredVectorSearch::run_pre_filter(std::span<const std::string> candidates,
                                                                             sqlite::Connection& conn) const {
  auto dim = vector::registry::declared_dimension(conn, model);
  if (!dim) return std::unexpected(std::move(dim.error()));
  auto encoded = vector::embedding::EmbeddingCodec::encode(query, *dim, model.str());
  if (!encoded) return std::unexpected(std::move(encoded.error()));

  const std::optional<std::string>& as_of_valid = builder.as_of_valid();
  // SQLite reads a LIMIT past the signed range as a real and refuses it; such a top_k
  // asks for every row anyway.
  const std::string limit = fmt::format(
      "{}", std::min<std::uint64_t>(top_k, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));

  std::vector<VectorSearchResult> hits;
  for (std::size_t first = 0; first < candidates.size(); first += kPreFilterChunk) {
    const auto chunk = candidates.subspan(first, std::min(kPreFilterChunk, candidates.size() - first));
    const unsigned instant_param = static_cast<unsigned>(chunk.size()) + 2;
    const std::string visible =
        as_of_valid ? vector::search::visible_concept(instant_param) : vector::search::visible_concept();
    auto stmt = conn.prepare(util::fill(
        kExactDistances, {model.table(), temporal::as_of::placeholders(2, chunk.size()), visible, limit}));
    if (!stmt) return std::unexpected(DbError(stmt.error()));
    std::vector<sqlite::Value> params;
    params.reserve(chunk.size() + 2);
    params.emplace_back(*encoded);
    for (const auto& id : chunk) params.emplace_back(id);
    if (as_of_valid) params.emplace_back(*as_of_valid);
    if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(DbError(bound.error()));
    while (true) {
      auto more = stmt->step();
      if (!more) return std::unexpected(DbError(more.error()));
      if (!*more) break;
      // As in the index search: a stored vector holding NaN or infinity has no
      // distance; it is near nothing, and one such row must not fail the search.
      if (stmt->is_null(1)) continue;
      auto id = stmt->text(0);
      if (!id) return std::unexpected(DbError(id.error()));
      auto distance = stmt->real(1);
      if (!distance) return std::unexpected(DbError(distance.error()));
      hits.push_back({std::move(*id), static_cast<float>(*distance)});
    }
  }
  vector::search::sort_by_score(hits);
  if (hits.size() > top_k) hits.resize(top_k);
  return hits;
}

}  // namespace orlith::graph::vector_filter
