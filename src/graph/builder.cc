// The id walk: the walk over per-node link reads inside one read snapshot, then the
// liveness of what it reached, and the attribute walk on top of it, its hydration in
// the same snapshot.
#include "graph/builder.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "graph/hydration.h"
#include "graph/id_chunks.h"
#include "graph/neighbours.h"
#include "graph/walk.h"
#include "sqlite/read_snapshot.h"
#include "temporal/as_of.h"
#include "temporal/reconstruct.h"

namespace orlith::graph::builder {

namespace {

// Retired concepts are filtered out here. An IN list yields rows in no promised order, so the
// caller sorts what comes back.
constexpr std::string_view kLiveConcepts = "SELECT id FROM concepts WHERE retired = 0 AND id IN ({})";

// The live concepts among `ids` (ascending, unique), in the same order.
Result<std::vector<std::string>> live_concepts(sqlite::Connection& conn, std::span<const std::string> ids) {
  // Identifiers with no row in concepts are dropped, not reported. Sorting restores the caller's
  // ascending order, whatever order the chunks and rows came back in.
  std::vector<std::string> live;
  // A failed text read stops the whole read, and its error comes back as a DbError.
  auto read = id_chunks::for_each_row(conn, kLiveConcepts, ids, [&](const sqlite::Statement& stmt) -> Result<void> {
    auto id = stmt.text(0);
    if (!id) return std::unexpected(DbError(id.error()));
    live.push_back(std::move(*id));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  std::sort(live.begin(), live.end());
  return live;
}

}  // namespace

// A stated mode wins even when instants are set. StatedInstants::make gives nothing only when
// neither instant is set. So, for example, as_of_valid alone with no mode fails instead of quietly
// reading current text.
Result<AttributeMode> TraversalBuilder::resolved_mode() const {
  if (attribute_mode_) return *attribute_mode_;
  auto stated = error::StatedInstants::make(as_of_valid_, as_of_recorded_);
  if (!stated) return AttributeMode::Current;
  return std::unexpected(DbError::attribute_mode_unstated(std::move(*stated)));
}

// `now` fills only the valid instant; an unset recorded instant stays unset.
AsOf TraversalBuilder::instants(const std::string& now) const {
  return AsOf{.valid = as_of_valid_.value_or(now), .recorded = as_of_recorded_};
}

Result<void> TraversalBuilder::check_recorded_reach(sqlite::Connection& conn) const {
  if (!as_of_recorded_) return {};
  auto answers = temporal::replay::hot_log_answers_for(conn, *as_of_recorded_);
  if (!answers) return std::unexpected(std::move(answers.error()));
  // The reach test can succeed yet answer false; that becomes an error naming the recorded
  // instant.
  if (!*answers) return std::unexpected(DbError::recorded_instant_unreachable(*as_of_recorded_));
  return {};
}

// The snapshot is begun before anything else and held until return, so that the reach test,
// lineage, walk and liveness test all see one state.
Result<WalkIds> TraversalBuilder::execute_ids_explained(sqlite::Connection& conn, const std::string& now) const {
  auto snapshot = sqlite::ReadSnapshot::begin(conn);
  if (!snapshot) return std::unexpected(DbError(snapshot.error()));
  if (auto reach = check_recorded_reach(conn); !reach) return std::unexpected(std::move(reach.error()));
  auto resolved = lineage::resolve_for(conn, branch_);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto read = neighbours::NeighbourRead::prepare(conn, *this, now, *resolved, neighbours::Columns::Targets);
  if (!read) return std::unexpected(std::move(read.error()));
  auto reached = walk::run(*read, start_, max_depth_, limit_);
  if (!reached) return std::unexpected(std::move(reached.error()));
  // live_concepts expects ascending identifiers, and the walk gives no promised order.
  std::sort(reached->nodes.begin(), reached->nodes.end());
  auto live = live_concepts(conn, reached->nodes);
  if (!live) return std::unexpected(std::move(live.error()));

  WalkIds out;
  out.ids = std::move(*live);
  // Reaching the limit exactly still counts as Truncated: with a limit of 10, a walk of exactly 10
  // rows reports Truncated.
  if (limit_ && reached->rows >= *limit_) out.outcome = WalkOutcome::Truncated;
  return out;
}

Result<std::vector<temporal::as_of::NodeAttributes>> TraversalBuilder::execute(sqlite::Connection& conn,
                                                                             const std::string& now) const {
  // Resolving the mode first means an unstated mode fails before the snapshot or any statement.
  auto mode = resolved_mode();
  if (!mode) return std::unexpected(std::move(mode.error()));
  const AsOf as_of = instants(now);
  // The walk begins none of its own inside this one: the nodes it reached are hydrated
  // as the same state holds them.
  auto snapshot = sqlite::ReadSnapshot::begin(conn);
  if (!snapshot) return std::unexpected(DbError(snapshot.error()));
  auto walked = execute_ids_explained(conn, now);
  if (!walked) return std::unexpected(std::move(walked.error()));
  // `as_of` has its valid instant filled from `now` when as_of_valid is unset.
  return hydration::hydrate_attributes(conn, walked->ids, *mode, as_of);
}

}  // namespace orlith::graph::builder
