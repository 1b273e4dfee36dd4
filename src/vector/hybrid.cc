// Keyword and hybrid search. Free text reaches the full-text engine only through
// escape_fts5_query, whose output holds nothing but quoted letter-and-digit runs.
#include "vector/hybrid.h"

#include <algorithm>
#include <cstdint>

#include "error/try.h"
#include "util/display.h"
#include "util/template_fill.h"
#include "util/unicode.h"
#include "vector/rank_fusion.h"

namespace orlith::vector::hybrid {

namespace {

// The first placeholder takes the valid_from column when ranks decay, the second the visibility
// predicate. ?1 is the match expression, ?2 the row limit and ?3 the instant when one is given.
// Ascending rank puts the most negative bm25, the best match, first, and the identifier breaks
// ties.
constexpr std::string_view kKeyword =
    "SELECT c.id, bm25(concepts_fts) AS rank{}\n"
    "FROM concepts_fts\n"
    "JOIN concepts c ON c.rowid_pk = concepts_fts.rowid\n"
    "WHERE concepts_fts MATCH ?1\n"
    "AND {}\n"
    "ORDER BY rank ASC, c.id ASC\n"
    "LIMIT ?2";
// Selected as result column 2, which the decay step reads back.
constexpr std::string_view kValidFromColumn = ", c.valid_from";

// Byte length of the code point at `i` when it is white space, else 0. A byte that
// does not begin well-formed UTF-8 is not white space.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  // decode_utf8 yields 0 for a byte that does not start well-formed UTF-8, so such a byte never
  // counts as white space.
  char32_t cp = 0;
  std::size_t len = util::display::decode_utf8(text, i, cp);
  return len != 0 && util::unicode::is_white_space(cp) ? len : 0;
}

// An empty string is blank because the loop never runs, so keyword_search returns no hits for ""
// as well as for "  \t".
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = white_space_at(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

// For example, `foo-bar baz*` becomes `"foo" "bar" "baz"`. A double quote is not alphanumeric, so
// it never lands inside a run and needs no escaping. Runs are byte ranges of the input, so
// multi-byte letters are copied whole.
std::string escape_fts5_query(std::string_view text) {
  std::string out;
  std::size_t run_start = 0;
  bool in_run = false;
  const auto close_run = [&](std::size_t end) {
    if (!out.empty()) out.push_back(' ');
    out.push_back('"');
    out.append(text.substr(run_start, end - run_start));
    out.push_back('"');
    in_run = false;
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = util::display::decode_utf8(text, i, cp);
    // A malformed byte separates runs like any other non-alphanumeric character.
    const bool alnum = len != 0 && util::unicode::is_alphanumeric(cp);
    // Step over a malformed byte one byte at a time so the loop always advances.
    if (len == 0) len = 1;
    if (alnum && !in_run) {
      run_start = i;
      in_run = true;
    } else if (!alnum && in_run) {
      close_run(i);
    }
    i += len;
  }
  // Closes a run that reaches the end of the text.
  if (in_run) close_run(text.size());
  return out;
}

Result<std::vector<KeywordHit>> keyword_search(sqlite::Connection& conn, std::string_view query,
                                               std::uint64_t top_k, const std::optional<std::string>& as_of_valid,
                                               std::optional<search::HalfLife> half_life) {
  // Returns before preparing anything, so a zero top_k or a blank query never reaches the engine.
  if (top_k == 0 || is_blank(query)) return std::vector<KeywordHit>{};
  if (half_life && !as_of_valid) return std::unexpected(DbError::half_life_without_instant());
  const bool decays = half_life.has_value();
  // Decay can reorder hits, so a deeper list is fetched, rescored, re-sorted and only then cut to
  // top_k.
  const std::uint64_t depth = decays ? search::rerank_depth(top_k) : top_k;

  // The predicate given 3 refers to parameter ?3, which the instant is bound to below.
  const std::string visible = as_of_valid ? search::visible_concept(3) : search::visible_concept();
  auto stmt = conn.prepare(util::fill(kKeyword, {decays ? kValidFromColumn : std::string_view(), visible}));
  if (!stmt) return std::unexpected(stmt.error());
  ORLITH_TRY(stmt->bind(1, std::string(query)));
  ORLITH_TRY(stmt->bind(2, sqlite::sql_count(depth)));
  if (as_of_valid) {
    ORLITH_TRY(stmt->bind(3, *as_of_valid));
  }

  std::vector<KeywordHit> hits;
  while (true) {
    ORLITH_ASSIGN_OR_RETURN(auto more, stmt->step());
    if (!more) break;
    ORLITH_ASSIGN_OR_RETURN(auto id, stmt->text(0));
    auto rank = stmt->real(1);
    if (!rank) return std::unexpected(rank.error());
    KeywordHit hit{std::move(id), *rank};
    if (decays) {
      ORLITH_ASSIGN_OR_RETURN(auto valid_from, stmt->text(2));
      ORLITH_ASSIGN_OR_RETURN(auto factor, search::decay_factor(*as_of_valid, valid_from, *half_life));
      // Only a real match (a negative rank) fades; scaling a non-negative rank would
      // move it the wrong way.
      if (hit.rank < 0.0) hit.rank *= factor;
    }
    hits.push_back(std::move(hit));
  }
  if (decays) {
    // Re-sorts by decayed rank with the same tie rule as the SQL, so undecayed equal ranks keep
    // identifier order.
    std::stable_sort(hits.begin(), hits.end(), [](const KeywordHit& a, const KeywordHit& b) {
      if (a.rank < b.rank) return true;
      if (b.rank < a.rank) return false;
      return a.concept_id < b.concept_id;
    });
    // Only the decayed list can be longer than top_k; otherwise LIMIT ?2 already cut it.
    if (hits.size() > top_k) hits.resize(top_k);
  }
  return hits;
}

// For example, ["a", "b", "a"] maps a to 3 and b to 2.
std::unordered_map<std::string, std::uint64_t> rank_index(std::span<const std::string> ids) {
  std::unordered_map<std::string, std::uint64_t> index;
  for (std::size_t i = 0; i < ids.size(); ++i) index[ids[i]] = i + 1;
  return index;
}

std::uint64_t HybridSearch::effective_depth() const { return depth ? *depth : search::rerank_depth(top_k); }

Result<std::vector<HybridHit>> HybridSearch::execute(sqlite::Connection& conn) const {
  // A zero top_k runs neither arm.
  if (top_k == 0) return std::vector<HybridHit>{};
  const std::uint64_t arm_depth = effective_depth();

  // Both arms search to the same depth; an error in either arm is returned as is, and no partial
  // result is given.
  ORLITH_ASSIGN_OR_RETURN(auto nearest,
                          search::search_vector(conn, model, query_vector, arm_depth, as_of_valid, half_life));
  // Unless raw, free text is quoted first, so the keyword arm sees only a list of terms.
  const std::string text = raw ? query_text : escape_fts5_query(query_text);
  ORLITH_ASSIGN_OR_RETURN(auto matches, keyword_search(conn, text, arm_depth, as_of_valid, half_life));

  std::vector<std::string> vector_ids, keyword_ids;
  vector_ids.reserve(nearest.size());
  keyword_ids.reserve(matches.size());
  for (const auto& hit : nearest) vector_ids.push_back(hit.concept_id);
  for (const auto& hit : matches) keyword_ids.push_back(hit.concept_id);

  // The fused list holds every identifier of both arms. With rrf_k 60, an identifier first in both
  // lists scores 2/61 ≈ 0.0328, and one first in only one list scores 1/61 ≈ 0.0164.
  auto fused = fusion::reciprocal_rank_fusion(vector_ids, keyword_ids, rrf_k);
  const auto vector_ranks = rank_index(vector_ids);
  const auto keyword_ranks = rank_index(keyword_ids);
  const auto rank_in = [](const auto& ranks, const std::string& id) -> std::optional<std::uint64_t> {
    auto it = ranks.find(id);
    if (it == ranks.end()) return std::nullopt;
    return it->second;
  };

  std::vector<HybridHit> hits;
  for (auto& [id, score] : fused) {
    // The fused order is already final, so taking its head gives the top_k best.
    if (hits.size() >= top_k) break;
    HybridHit hit{id, score, rank_in(vector_ranks, id), rank_in(keyword_ranks, id)};
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace orlith::vector::hybrid
