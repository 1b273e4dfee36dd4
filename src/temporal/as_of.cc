// Present-time as-of reads: edges by lineage through the edge list, and concept text
// hydration in chunks that keep each statement under SQLite's parameter limit.
#include "temporal/as_of.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "error/try.h"
#include "plan/edges_at.h"
#include "temporal/interval.h"
#include "util/template_fill.h"

namespace orlith::temporal::as_of {

namespace {

// {0} is either empty or " AND " followed by the validity check on ?1, and {1} is the run of
// identifier placeholders. The clause retired = 0 keeps only live concepts.
constexpr std::string_view kHydrate =
    "SELECT id, title, content, embedding_model FROM concepts WHERE retired = 0{} AND id IN ({})";
constexpr std::string_view kPlaceholder = "?{}";

}  // namespace

// For example, first 2 and count 3 give "?2, ?3, ?4".
std::string placeholders(unsigned first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format(fmt::runtime(kPlaceholder), first + i);
  }
  return out;
}

Result<std::vector<EdgeTuple>> query_as_of_edges_on(sqlite::Connection& conn, const std::string& valid,
                                                    const std::optional<std::string>& branch) {
  ORLITH_ASSIGN_OR_RETURN(auto beliefs, plan::edges_at(conn, branch, valid, std::nullopt, std::nullopt));
  std::vector<EdgeTuple> tuples;
  tuples.reserve(beliefs.size());
  for (auto& b : beliefs) {
    tuples.emplace_back(std::move(b.source_id), std::move(b.target_id), std::move(b.edge_type),
                        std::move(b.valid_from), std::move(b.valid_to));
  }
  return tuples;
}

Result<std::unordered_map<std::string, NodeAttributes>> hydrate_current(sqlite::Connection& conn,
                                                                        std::span<const std::string> ids,
                                                                        const std::optional<std::string>& valid) {
  std::unordered_map<std::string, NodeAttributes> found;
  // With `valid`, the instant is bound as ?1 and the identifiers start at ?2. Without it they
  // start at ?1.
  const unsigned first_id = valid ? 2 : 1;
  const std::string valid_at = valid ? " AND " + interval::holds_instant_sql("", 1) : std::string();
  // For example, 1000 identifiers with a chunk of 400 make statements over 400, 400 and 200
  // identifiers. Each statement then binds at most 401 parameters.
  for (std::size_t start = 0; start < ids.size(); start += kHydrateChunk) {
    const auto chunk = ids.subspan(start, std::min(kHydrateChunk, ids.size() - start));
    // The SQL text changes with the chunk's size, so each chunk is prepared anew.
    const std::string sql = util::fill(kHydrate, {valid_at, placeholders(first_id, chunk.size())});
    ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
    std::vector<sqlite::Value> params;
    params.reserve(chunk.size() + 1);
    // Parameters bind by position, so the instant must come before the identifiers to line up with
    // ?1.
    if (valid) params.emplace_back(*valid);
    for (const auto& id : chunk) params.emplace_back(id);
    ORLITH_TRY(stmt.bind_all(params));

    while (true) {
      ORLITH_ASSIGN_OR_RETURN(auto more, stmt.step());
      if (!more) break;
      auto id = stmt.text(0);
      if (!id) return std::unexpected(DbError(id.error()));
      auto title = stmt.text(1);
      if (!title) return std::unexpected(DbError(title.error()));
      auto content = stmt.text(2);
      if (!content) return std::unexpected(DbError(content.error()));
      // A model that is null, or somehow not text, is no model.
      std::optional<std::string> model;
      if (auto value = stmt.value(3); auto* text = std::get_if<std::string>(&value)) model = std::move(*text);
      // The id is copied into attrs before it is moved into the key, so this order must hold.
      NodeAttributes attrs{.id = *id, .title = std::move(*title), .content = std::move(*content),
                           .embedding_model = std::move(model)};
      // An identifier repeated within or across chunks is answered again and overwrites its
      // earlier entry, so it appears only once.
      found.insert_or_assign(std::move(*id), std::move(attrs));
    }
  }
  return found;
}

}  // namespace orlith::temporal::as_of
