// The write actor's private caches (the lineage list, the overlap guard of the lineage
// written last, the prepared link insert) and the stored-interval overlap rule built on
// them, so that a repeated single-edge write costs one prepared SELECT and one prepared
// INSERT. The state belongs to the actor alone; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection/future_stamps.h"
#include "error/db_error.h"
#include "graph/edge.h"
#include "graph/lineage.h"
#include "sqlite/connection.h"

namespace orlith::connection {

using graph::edge::EdgeAssertion;
using graph::lineage::Ancestor;
using graph::lineage::LineageShape;
using graph::lineage::Lineages;

// Lists the stored intervals of one edge key as one lineage sees them, except those
// starting where the asserted interval starts (restating a start is a new belief about
// that interval, not a second one).
struct OverlapGuard {
  sqlite::Statement stmt;
  std::string branch;
  std::vector<Ancestor> ancestry;  // filled only for a forked shape
  LineageShape shape = LineageShape::Single;

  // Prepares the candidate statement on `conn` for lineage `branch` read with `shape`;
  // a statement that does not prepare is Engine.
  static Result<OverlapGuard> prepare(sqlite::Connection& conn, const Lineages& lineages, std::string_view branch,
                                      LineageShape shape);
};

// Refuses `edge` (normalised) when its interval overlaps a stored interval of its key on
// the guard's lineage: OverlappingInterval with within_batch false, naming the first
// colliding row the statement returns. Two open intervals of the lineage's own are the
// single-open trigger's to judge; an open interval the lineage inherits meets a new open
// one here, as SingleOpenViolation. A failed query or a non-text column is Engine.
// The statement is reset before and after, whatever the outcome.
Result<void> check_prepared(OverlapGuard& guard, const EdgeAssertion& edge);

struct LineageCheck {
  LineageShape shape;
  const Lineages* lineages;  // the actor's cached list; valid until the next forget
};

class ActorState {
 public:
  ActorState() = default;
  ActorState(ActorState&&) = default;
  ActorState& operator=(ActorState&&) = default;

  // The cached lineage list, loaded on first use. A failed load is returned and caches
  // nothing.
  Result<const Lineages*> lineages(sqlite::Connection& conn);
  // The guard for (`branch`, `shape`): the cached one when it was built for exactly
  // these, else a new one that replaces it. A failure leaves the cached guard as it was.
  Result<OverlapGuard*> guard(sqlite::Connection& conn, std::string_view branch, LineageShape shape);
  // The prepared link insert, prepared on first use; a failure caches nothing.
  Result<sqlite::Statement*> insert_link(sqlite::Connection& conn);

  // The atomic batch's statements, kept apart from the single write's so a batch leaves
  // those alone, and kept across batches: preparing the link insert compiles its three
  // triggers, which a chunk of a bulk import would otherwise pay again every few dozen
  // rows. A guard is found by lineage and shape as the single write's is; a failure
  // caches nothing.
  Result<OverlapGuard*> batch_guard(sqlite::Connection& conn, const Lineages& lineages, std::string_view branch,
                                    LineageShape shape);
  Result<sqlite::Statement*> batch_insert(sqlite::Connection& conn);
  // Called before a batch asks for its guards, never during: the guards a batch holds
  // stay where they are until it is done (a deque moves none of them on growth).
  void trim_batch_guards();

  // At the start of every turn, and again under the write lock of a stamping command:
  // forgets everything when another connection committed to the file since the last
  // look (another handle may have forked, or archived a lineage, which this state would
  // not know of), and says so. A failed look forgets too, and counts as a change.
  bool forget_if_changed_elsewhere(sqlite::Connection& conn);
  // Makes the next look count as a change, whatever the file's version then.
  void forget_data_version() { data_version_.reset(); }
  // After every fork turn.
  void forget_lineages();
  // After every archive and rehydration turn: a session rewrites the tables the
  // statements read. The batch's statements go too.
  void forget_statements();
  // After every lineage-archive turn.
  void forget_everything();

  // The open's rule for stamps ahead of the wall clock, which the handle applies again
  // whenever it would raise its clock to a stamp another writer stored.
  const FutureStamps& future_stamps() const { return future_stamps_; }
  void set_future_stamps(const FutureStamps& policy) { future_stamps_ = policy; }

  // Whether the planner upkeep is still due: the open leaves it when another connection
  // holds the write lock, and the first write that holds it lays it.
  bool upkeep_due() const { return upkeep_due_; }
  void set_upkeep_due(bool due) { upkeep_due_ = due; }

  // What is cached now, for tests and diagnostics.
  bool has_lineages() const { return lineages_.has_value(); }
  const OverlapGuard* cached_guard() const { return guard_ ? &*guard_ : nullptr; }
  const sqlite::Statement* cached_insert() const { return insert_stmt_ ? &*insert_stmt_ : nullptr; }
  const sqlite::Statement* cached_batch_insert() const { return batch_insert_ ? &*batch_insert_ : nullptr; }
  std::size_t cached_batch_guards() const { return batch_guards_.size(); }

 private:
  // The statements live on the writer connection: the state must be released before it.
  std::optional<Lineages> lineages_;
  std::optional<sqlite::Statement> insert_stmt_;
  std::optional<OverlapGuard> guard_;
  std::optional<sqlite::Statement> batch_insert_;
  std::deque<OverlapGuard> batch_guards_;  // most recently built last
  std::optional<sqlite::Statement> data_version_stmt_;
  // The file's data version when the caches were last known good; PRAGMA data_version
  // moves only with other connections' commits, never with this connection's own.
  std::optional<std::int64_t> data_version_;
  FutureStamps future_stamps_;
  bool upkeep_due_ = false;
};

// The combined shape of `names` over the cached list, or UnknownBranch for the first
// name that is not registered, or the load's failure.
Result<LineageShape> check_lineages(ActorState& state, sqlite::Connection& conn, std::span<const std::string> names);
// The same, with the cached list, for callers that also need ancestries.
Result<LineageCheck> check_lineages_with(ActorState& state, sqlite::Connection& conn,
                                         std::span<const std::string> names);

// The single assertion's overlap check: the guard of the edge's lineage with `shape`,
// then check_prepared.
Result<void> reject_overlapping_interval(ActorState& state, sqlite::Connection& conn, const EdgeAssertion& edge,
                                         LineageShape shape);

}  // namespace orlith::connection
