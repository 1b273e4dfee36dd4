// Hydration by attribute mode. The live paths read `concepts`; the past path picks each
// concept's newest logged row inside the database with a window function and reads its
// payload by the log fold's own rules.
#include "graph/hydration.h"

#include <algorithm>
#include <string_view>

#include "temporal/as_of.h"
#include "temporal/reconstruct.h"
#include "temporal/replay.h"
#include "util/template_fill.h"

namespace orlith::graph::hydration {

namespace {

// One row per concept: the window numbers each entity's 'concepts' log rows recorded at or before
// ?1, newest seq_id first, and only rank 1 survives, whatever its operation. The id list fills the
// "{}" with places from ?2 on, because ?1 is the recorded instant.
constexpr std::string_view kNewestLogged =
    "SELECT entity_id, seq_id, payload FROM (\n"
    "    SELECT entity_id, seq_id, payload,\n"
    "           ROW_NUMBER() OVER (PARTITION BY entity_id ORDER BY seq_id DESC) as rn\n"
    "    FROM transaction_log\n"
    "    WHERE table_name = 'concepts'\n"
    "      AND recorded_at <= ?1\n"
    "      AND entity_id IN ({})\n"
    ") WHERE rn = 1";

// A bound that is absent (or was not a JSON string) excludes nothing.
bool valid_at(const temporal::replay::ConceptPayload& p, const std::optional<std::string>& instant) {
  // Timestamps compare as text, so the interval is half-open: an interval [T1, T2) holds T1 but
  // not T2.
  if (!instant) return true;
  if (p.valid_from && *p.valid_from > *instant) return false;
  if (p.valid_to && *p.valid_to <= *instant) return false;
  return true;
}

}  // namespace

Result<std::vector<NodeAttributes>> hydrate_attributes(sqlite::Connection& conn, std::span<const std::string> ids,
                                                       builder::AttributeMode mode, const builder::AsOf& as_of) {
  // Returns before touching the connection, so Omit and an empty list run no statement.
  if (ids.empty() || mode == builder::AttributeMode::Omit) return std::vector<NodeAttributes>{};
  // Current ignores both instants; a valid instant without a recorded one reads the live table
  // filtered by validity; only a recorded instant goes through the log fold.
  Result<std::unordered_map<std::string, NodeAttributes>> found = [&] {
    if (mode == builder::AttributeMode::Current) return temporal::as_of::hydrate_current(conn, ids, std::nullopt);
    if (!as_of.recorded) return temporal::as_of::hydrate_current(conn, ids, as_of.valid);
    return hydrate_at_time(conn, ids, as_of);
  }();
  if (!found) return std::unexpected(std::move(found.error()));

  std::vector<NodeAttributes> out;
  out.reserve(std::min(ids.size(), found->size()));
  // Walks `ids`, not the map, so the output keeps the caller's order, an id listed twice appears
  // twice, and ids with no text found are dropped.
  for (const auto& id : ids) {
    if (auto it = found->find(id); it != found->end()) out.push_back(it->second);
  }
  return out;
}

Result<std::unordered_map<std::string, NodeAttributes>> hydrate_at_time(sqlite::Connection& conn,
                                                                        std::span<const std::string> ids,
                                                                        const builder::AsOf& as_of) {
  // `.value()` throws when `recorded` is absent; hydrate_attributes calls here only when it is
  // set.
  const std::string& recorded = as_of.recorded.value();
  const std::optional<std::string>& valid = as_of.valid;
  auto answers = temporal::replay::hot_log_answers_for(conn, recorded);
  if (!answers) return std::unexpected(std::move(answers.error()));
  // False means the hot log cannot answer for that instant, which fails the whole call before any
  // fold statement runs.
  if (!*answers) return std::unexpected(DbError::recorded_instant_unreachable(recorded));

  std::unordered_map<std::string, NodeAttributes> found;
  // Example: 900 ids run three statements of 400, 400 and 100 places. Each chunk prepares its own
  // text because the last chunk's place count differs.
  for (std::size_t first = 0; first < ids.size(); first += kFoldChunk) {
    const auto chunk = ids.subspan(first, std::min(kFoldChunk, ids.size() - first));
    auto stmt = conn.prepare(util::fill(kNewestLogged, {temporal::as_of::placeholders(2, chunk.size())}));
    if (!stmt) return std::unexpected(DbError(stmt.error()));
    std::vector<sqlite::Value> params;
    params.reserve(chunk.size() + 1);
    params.emplace_back(recorded);
    for (const auto& id : chunk) params.emplace_back(id);
    if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(DbError(bound.error()));

    while (true) {
      auto more = stmt->step();
      if (!more) return std::unexpected(DbError(more.error()));
      if (!*more) break;
      auto id = stmt->text(0);
      if (!id) return std::unexpected(DbError(id.error()));
      auto seq = stmt->int64(1);
      if (!seq) return std::unexpected(DbError(seq.error()));
      auto payload = stmt->text(2);
      if (!payload) return std::unexpected(DbError(payload.error()));
      auto read = temporal::replay::read_concept_payload(*seq, *id, *payload);
      if (!read) return std::unexpected(std::move(read.error()));
      // A retired or out-of-interval newest row drops the concept; no older logged row is used
      // instead, because the window kept only the newest.
      if (read->retired || !valid_at(*read, valid)) continue;
      // insert_or_assign: a concept listed in two chunks receives the same newest row again.
      found.insert_or_assign(std::move(*id), std::move(read->attributes));
    }
  }
  return found;
}

}  // namespace orlith::graph::hydration
