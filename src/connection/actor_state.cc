// The actor's caches and the stored-interval overlap check.
#include "connection/actor_state.h"

#include <utility>

#include "connection/link_row.h"
#include "graph/lineage_sql.h"
#include "temporal/interval.h"
#include "util/timestamp.h"

namespace orlith::connection {

namespace {

using temporal::interval::Interval;
using util::timestamp::kOpenEnd;

// Read once per look by forget_if_changed_elsewhere; its single column is the counter compared
// against the stored data_version_.
constexpr std::string_view kDataVersion = "PRAGMA data_version";
// How many guards the batches keep between them, one per lineage and shape; a batch
// naming more lineages holds them all while it runs.
constexpr std::size_t kBatchGuards = 8;

// The candidate statement numbers the lineage ?5 and the ancestry from ?6.
constexpr int kLineageParam = 5;
// The i-th value from ancestry_params binds to ?6+i, so three values fill ?6, ?7 and ?8.
constexpr int kFirstAncestryParam = 6;

// Binds the edge key and asserted start to the first four parameters; a Single guard needs nothing
// more, while any other shape also binds the writing lineage and its ancestry values. The first
// failed bind ends the binding and returns its error.
Result<void> bind_candidates(OverlapGuard& guard, const EdgeAssertion& edge) {
  sqlite::Statement& stmt = guard.stmt;
  const std::array<sqlite::Value, 4> key{edge.source, edge.target, edge.edge_type, edge.valid_from};
  if (auto r = stmt.bind_all(key); !r) return std::unexpected(r.error());
  if (guard.shape == LineageShape::Single) return {};
  if (auto r = stmt.bind(kLineageParam, std::string(edge.branch_name())); !r) return std::unexpected(r.error());
  const std::vector<sqlite::Value> ancestry = graph::lineage::ancestry_params(guard.ancestry);
  for (std::size_t i = 0; i < ancestry.size(); ++i) {
    if (auto r = stmt.bind(kFirstAncestryParam + static_cast<int>(i), ancestry[i]); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

// Steps the candidate rows until the statement reports none left, reading column 0 as the stored
// start and column 1 as the stored end. Column 2, the writing lineage, is read only when both the
// asserted and the stored interval are open. The first conflicting row ends the scan, so later
// rows are never read.
Result<void> scan_candidates(OverlapGuard& guard, const EdgeAssertion& edge) {
  const Interval asserted{edge.valid_from, edge.valid_to};
  const bool asserted_open = edge.valid_to == kOpenEnd;
  while (true) {
    auto row = guard.stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto from = guard.stmt.text(0);
    if (!from) return std::unexpected(from.error());
    auto to = guard.stmt.text(1);
    if (!to) return std::unexpected(to.error());
    if (asserted_open && *to == kOpenEnd) {
      auto writer = guard.stmt.text(2);
      if (!writer) return std::unexpected(writer.error());
      // Two open intervals of the lineage's own rows are the single-open trigger's to
      // refuse. The trigger reads only the writing lineage's rows, so an open interval
      // the lineage inherits is refused here, with the trigger's own error.
      if (*writer == edge.branch_name()) continue;
      return std::unexpected(DbError::single_open_violation(edge.source, edge.target, edge.edge_type));
    }
    // Every other pairing, including one open and one closed interval, goes to the interval
    // overlap test; the trailing false marks the collision as against stored rows, not within a
    // batch.
    Interval stored{std::move(*from), std::move(*to)};
    if (asserted.overlaps(stored)) {
      return std::unexpected(DbError::overlapping_interval(
          error::Overlap::make(edge.source, edge.target, edge.edge_type, {edge.valid_from, edge.valid_to},
                               {std::move(stored.valid_from), std::move(stored.valid_to)}, false)));
    }
  }
}

}  // namespace

// Only a Forked shape loads an ancestry, so the SQL text is built from the shape and, for forks,
// that ancestry; the returned guard owns the prepared statement.
Result<OverlapGuard> OverlapGuard::prepare(sqlite::Connection& conn, const Lineages& lineages,
                                           std::string_view branch, LineageShape shape) {
  OverlapGuard guard;
  guard.branch = std::string(branch);
  guard.shape = shape;
  if (shape == LineageShape::Forked) guard.ancestry = lineages.ancestry(guard.branch);
  auto stmt = conn.prepare(graph::lineage::overlap_candidates_resolved(shape, guard.ancestry));
  if (!stmt) return std::unexpected(stmt.error());
  guard.stmt = std::move(*stmt);
  return guard;
}

Result<void> check_prepared(OverlapGuard& guard, const EdgeAssertion& edge) {
  // Resetting first clears any state left by the guard's previous use before new values are bound.
  guard.stmt.reset();
  auto result = bind_candidates(guard, edge);
  // A bind failure skips the scan but still reaches the reset below.
  if (result) result = scan_candidates(guard, edge);
  // A read statement left mid-scan would keep its read transaction open on the writer.
  guard.stmt.reset();
  return result;
}

// The pointer refers into lineages_ and stays valid until forget_lineages or forget_everything
// empties it.
Result<const Lineages*> ActorState::lineages(sqlite::Connection& conn) {
  if (!lineages_) {
    auto loaded = Lineages::load(conn);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    lineages_ = std::move(*loaded);
  }
  return &*lineages_;
}

// A single-slot cache: writes alternating between two lineages rebuild the guard on every turn.
// guard_ is assigned only after a successful prepare, so a failure keeps the old guard.
Result<OverlapGuard*> ActorState::guard(sqlite::Connection& conn, std::string_view branch, LineageShape shape) {
  if (guard_ && guard_->branch == branch && guard_->shape == shape) return &*guard_;
  auto list = lineages(conn);
  if (!list) return std::unexpected(std::move(list.error()));
  auto fresh = OverlapGuard::prepare(conn, **list, branch, shape);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  guard_ = std::move(*fresh);
  return &*guard_;
}

Result<sqlite::Statement*> ActorState::insert_link(sqlite::Connection& conn) {
  if (!insert_stmt_) {
    auto stmt = conn.prepare(kInsertLink);
    if (!stmt) return std::unexpected(stmt.error());
    insert_stmt_ = std::move(*stmt);
  }
  return &*insert_stmt_;
}

// seen stays empty when the prepare, the step or the read fails, and an empty value counts as a
// change, as does the first look. For example, with 7 stored, reading 7 keeps the caches, while
// reading 8 forgets everything and stores 8.
bool ActorState::forget_if_changed_elsewhere(sqlite::Connection& conn) {
  std::optional<std::int64_t> seen;
  if (!data_version_stmt_) {
    if (auto stmt = conn.prepare(kDataVersion)) data_version_stmt_ = std::move(*stmt);
  }
  if (data_version_stmt_) {
    data_version_stmt_->reset();
    auto row = data_version_stmt_->step();
    if (row && *row) {
      if (auto v = data_version_stmt_->int64(0)) seen = *v;
    }
    // Left stepped, the statement would hold a read transaction open on the writer.
    data_version_stmt_->reset();
  }
  const bool changed = !seen || seen != data_version_;
  if (changed) forget_everything();
  // Storing an empty result makes the next look count as a change again.
  data_version_ = seen;
  return changed;
}

// Linear search over at most a handful of guards. push_back on a deque leaves existing elements in
// place, so pointers already handed to the running batch stay valid.
Result<OverlapGuard*> ActorState::batch_guard(sqlite::Connection& conn, const Lineages& lineages,
                                              std::string_view branch, LineageShape shape) {
  for (OverlapGuard& held : batch_guards_) {
    if (held.branch == branch && held.shape == shape) return &held;
  }
  auto fresh = OverlapGuard::prepare(conn, lineages, branch, shape);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  batch_guards_.push_back(std::move(*fresh));
  return &batch_guards_.back();
}

// Drops the oldest guards from the front; with eleven held, the first three built are released.
// Any pointer to a dropped guard becomes invalid, which is why this runs only between batches.
void ActorState::trim_batch_guards() {
  while (batch_guards_.size() > kBatchGuards) batch_guards_.pop_front();
}

// Kept apart from insert_stmt_, so batches and single writes never reset each other's prepared
// insert.
Result<sqlite::Statement*> ActorState::batch_insert(sqlite::Connection& conn) {
  if (!batch_insert_) {
    auto stmt = conn.prepare(kInsertLink);
    if (!stmt) return std::unexpected(stmt.error());
    batch_insert_ = std::move(*stmt);
  }
  return &*batch_insert_;
}

void ActorState::forget_lineages() { lineages_.reset(); }

// Leaves the lineage list and the data version alone; only statements prepared against the
// rewritten tables go.
void ActorState::forget_statements() {
  insert_stmt_.reset();
  guard_.reset();
  batch_insert_.reset();
  batch_guards_.clear();
}

void ActorState::forget_everything() {
  forget_lineages();
  forget_statements();
}

// Shares the lookup with check_lineages_with and keeps only the shape.
Result<LineageShape> check_lineages(ActorState& state, sqlite::Connection& conn, std::span<const std::string> names) {
  auto checked = check_lineages_with(state, conn, names);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return checked->shape;
}

Result<LineageCheck> check_lineages_with(ActorState& state, sqlite::Connection& conn,
                                         std::span<const std::string> names) {
  auto list = state.lineages(conn);
  if (!list) return std::unexpected(std::move(list.error()));
  auto shape = (*list)->shape_of(names);
  if (!shape) return std::unexpected(std::move(shape.error()));
  // The lineages pointer refers into the actor's cache; the next forget invalidates it.
  return LineageCheck{*shape, *list};
}

Result<void> reject_overlapping_interval(ActorState& state, sqlite::Connection& conn, const EdgeAssertion& edge,
                                         LineageShape shape) {
  // Reuses the cached guard when the lineage and shape match the last write, otherwise replaces
  // it.
  auto guard = state.guard(conn, edge.branch_name(), shape);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return check_prepared(**guard, edge);
}

}  // namespace orlith::connection
