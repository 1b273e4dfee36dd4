// Keyword and hybrid search. Free text reaches the full-text engine only through
// escape_fts5_query, whose output holds nothing but quoted letter-and-digit runs.
#include "vector/hybrid.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

#include "util/display.h"
#include "util/template_fill.h"

namespace orlith::vector::hybrid {

namespace {

constexpr std::string_view kKeyword =
    "SELECT c.id, bm25(concepts_fts) AS rank{}\n"
    "FROM concepts_fts\n"
    "JOIN concepts c ON c.rowid_pk = concepts_fts.rowid\n"
    "WHERE concepts_fts MATCH ?1\n"
    "AND {}\n"
    "ORDER BY rank ASC, c.id ASC\n"
    "LIMIT ?2";
constexpr std::string_view kValidFromColumn = ", c.valid_from";

// The code points of Unicode's White_Space property.
constexpr char32_t kWhiteSpace[][2] = {
    {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0}, {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

bool is_white_space(char32_t cp) {
  for (const auto& range : kWhiteSpace) {
    if (cp >= range[0] && cp <= range[1]) return true;
  }
  return false;
}

// Unicode's "other numbers" (general category No: superscripts, fractions, circled and
// enclosed numerals), Unicode 14. They count as numeric, but the C library's letter
// and digit classes leave them out.
constexpr char32_t kOtherNumber[][2] = {
  {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x00BC, 0x00BE}, {0x09F4, 0x09F9}, {0x0B72, 0x0B77},
  {0x0BF0, 0x0BF2}, {0x0C78, 0x0C7E}, {0x0D58, 0x0D5E}, {0x0D70, 0x0D78}, {0x0F2A, 0x0F33},
  {0x1369, 0x137C}, {0x17F0, 0x17F9}, {0x19DA, 0x19DA}, {0x2070, 0x2070}, {0x2074, 0x2079},
  {0x2080, 0x2089}, {0x2150, 0x215F}, {0x2189, 0x2189}, {0x2460, 0x249B}, {0x24EA, 0x24FF},
  {0x2776, 0x2793}, {0x2CFD, 0x2CFD}, {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F},
  {0x3251, 0x325F}, {0x3280, 0x3289}, {0x32B1, 0x32BF}, {0xA830, 0xA835}, {0x10107, 0x10133},
  {0x10175, 0x10178}, {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323},
  {0x10858, 0x1085F}, {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF},
  {0x10916, 0x1091B}, {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF},
  {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF},
  {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF},
  {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26}, {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB},
  {0x11052, 0x11065}, {0x111E1, 0x111F4}, {0x1173A, 0x1173B}, {0x118EA, 0x118F2},
  {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4}, {0x16B5B, 0x16B61}, {0x16E80, 0x16E96},
  {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1E8C7, 0x1E8CF}, {0x1EC71, 0x1ECAB},
  {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D},
  {0x1F100, 0x1F10C},
};

bool is_other_number(char32_t cp) {
  const auto* end = std::end(kOtherNumber);
  const auto* it = std::upper_bound(std::begin(kOtherNumber), end, cp,
                                    [](char32_t c, const char32_t(&range)[2]) { return c < range[0]; });
  return it != std::begin(kOtherNumber) && cp <= (*(it - 1))[1];
}

// Unicode letters and numbers: the C library's letter and digit classes, read through
// the built-in C.UTF-8 locale so that the process's own locale cannot change what a
// query means, together with the other numbers above. Without that locale only ASCII
// letters and digits and the other numbers count.
bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (is_other_number(cp)) return true;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Byte length of the code point at `i` when it is white space, else 0. A byte that
// does not begin well-formed UTF-8 is not white space.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  char32_t cp = 0;
  std::size_t len = util::display::decode_utf8(text, i, cp);
  return len != 0 && is_white_space(cp) ? len : 0;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = white_space_at(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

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
    const bool alnum = len != 0 && is_alphanumeric(cp);
    if (len == 0) len = 1;
    if (alnum && !in_run) {
      run_start = i;
      in_run = true;
    } else if (!alnum && in_run) {
      close_run(i);
    }
    i += len;
  }
  if (in_run) close_run(text.size());
  return out;
}

Result<std::vector<KeywordHit>> keyword_search(sqlite::Connection& conn, std::string_view query,
                                               std::uint64_t top_k, const std::optional<std::string>& as_of_valid,
                                               std::optional<search::HalfLife> half_life) {
  if (top_k == 0 || is_blank(query)) return std::vector<KeywordHit>{};
  if (half_life && !as_of_valid) return std::unexpected(DbError::half_life_without_instant());
  const bool decays = half_life.has_value();
  const std::uint64_t depth = decays ? search::rerank_depth(top_k) : top_k;

  const std::string visible = as_of_valid ? search::visible_concept(3) : search::visible_concept();
  auto stmt = conn.prepare(util::fill(kKeyword, {decays ? kValidFromColumn : std::string_view(), visible}));
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, std::string(query)); !r) return std::unexpected(r.error());
  const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(depth, std::numeric_limits<std::int64_t>::max()));
  if (auto r = stmt->bind(2, limit); !r) return std::unexpected(r.error());
  if (as_of_valid) {
    if (auto r = stmt->bind(3, *as_of_valid); !r) return std::unexpected(r.error());
  }

  std::vector<KeywordHit> hits;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto id = stmt->text(0);
    if (!id) return std::unexpected(id.error());
    auto rank = stmt->real(1);
    if (!rank) return std::unexpected(rank.error());
    KeywordHit hit{std::move(*id), *rank};
    if (decays) {
      auto valid_from = stmt->text(2);
      if (!valid_from) return std::unexpected(valid_from.error());
      auto factor = search::decay_factor(*as_of_valid, *valid_from, *half_life);
      if (!factor) return std::unexpected(std::move(factor.error()));
      // Only a real match (a negative rank) fades; scaling a non-negative rank would
      // move it the wrong way.
      if (hit.rank < 0.0) hit.rank *= *factor;
    }
    hits.push_back(std::move(hit));
  }
  if (decays) {
    std::stable_sort(hits.begin(), hits.end(), [](const KeywordHit& a, const KeywordHit& b) {
      if (a.rank < b.rank) return true;
      if (b.rank < a.rank) return false;
      return a.concept_id < b.concept_id;
    });
    if (hits.size() > top_k) hits.resize(top_k);
  }
  return hits;
}

std::unordered_map<std::string, std::uint64_t> rank_index(std::span<const std::string> ids) {
  std::unordered_map<std::string, std::uint64_t> index;
  for (std::size_t i = 0; i < ids.size(); ++i) index[ids[i]] = i + 1;
  return index;
}

std::uint64_t HybridSearch::effective_depth() const { return depth ? *depth : search::rerank_depth(top_k); }

Result<std::vector<HybridHit>> HybridSearch::execute(sqlite::Connection& conn) const {
  if (top_k == 0) return std::vector<HybridHit>{};
  const std::uint64_t arm_depth = effective_depth();

  auto nearest = search::search_vector(conn, model, query_vector, arm_depth, as_of_valid, half_life);
  if (!nearest) return std::unexpected(std::move(nearest.error()));
  const std::string text = raw ? query_text : escape_fts5_query(query_text);
  auto matches = keyword_search(conn, text, arm_depth, as_of_valid, half_life);
  if (!matches) return std::unexpected(std::move(matches.error()));

  std::vector<std::string> vector_ids, keyword_ids;
  vector_ids.reserve(nearest->size());
  keyword_ids.reserve(matches->size());
  for (const auto& hit : *nearest) vector_ids.push_back(hit.concept_id);
  for (const auto& hit : *matches) keyword_ids.push_back(hit.concept_id);

  auto fused = search::reciprocal_rank_fusion(vector_ids, keyword_ids, rrf_k);
  const auto vector_ranks = rank_index(vector_ids);
  const auto keyword_ranks = rank_index(keyword_ids);
  const auto rank_in = [](const auto& ranks, const std::string& id) -> std::optional<std::uint64_t> {
    auto it = ranks.find(id);
    if (it == ranks.end()) return std::nullopt;
    return it->second;
  };

  std::vector<HybridHit> hits;
  for (auto& [id, score] : fused) {
    if (hits.size() >= top_k) break;
    HybridHit hit{id, score, rank_in(vector_ranks, id), rank_in(keyword_ranks, id)};
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace orlith::vector::hybrid
