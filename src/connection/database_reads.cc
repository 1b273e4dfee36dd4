// The handle's reads: reconstruction, the snapshot chain checks, edges by plan, lineages,
// subgraphs and diffs, each on a reader leased for it and never through the write actor.
#include "connection/database.h"

#include <utility>

#include "branch/diff.h"
#include "branch/list.h"
#include "error/try.h"
#include "graph/subgraph_load.h"
#include "plan/edges_at.h"
#include "temporal/reconstruct.h"
#include "util/timestamp.h"

namespace orlith::connection {

// The instant is normalised before a reader is leased, so a malformed one returns InvalidTimestamp
// without touching the file. The archive path and snapshots directory are passed along so
// reconstruction can draw on the cold archive and the stored snapshots as well as the ledger.
Result<temporal::replay::MaterializedState> Database::reconstruct(const std::string& instant) const {
  ORLITH_ASSIGN_OR_RETURN(auto at, util::timestamp::normalize(instant));
  return with_reader([&](sqlite::Connection& reader) {
    return temporal::replay::reconstruct(reader, at, state_->archive_path, state_->snapshots_dir);
  });
}

Result<temporal::replay::MaterializedState> Database::reconstruct_on(const std::string& instant,
                                                                     const branch::BranchId& branch) const {
  ORLITH_ASSIGN_OR_RETURN(auto at, util::timestamp::normalize(instant));
  return with_reader([&](sqlite::Connection& reader) {
    return temporal::replay::reconstruct_on(reader, at, branch, state_->archive_path, state_->snapshots_dir);
  });
}

// Unlike reconstruct, the instant is not normalised here; it must already be in canonical form.
Result<temporal::replay::ChainCheck> Database::verify_snapshot_chain(const std::string& instant) const {
  return with_reader([&](sqlite::Connection& reader) {
    return temporal::replay::verify_snapshot_chain(reader, instant, state_->archive_path, state_->snapshots_dir);
  });
}

Result<std::optional<temporal::replay::ChainCheck>> Database::verify_last_link() const {
  return with_reader([&](sqlite::Connection& reader) {
    // The snapshots directory comes before the archive path in this call, the reverse of the order
    // used by the other replay calls above.
    return temporal::replay::verify_last_link(reader, state_->snapshots_dir, state_->archive_path);
  });
}

// The valid instant is the plan's own, normalised, or the clock's now when the plan has none. The
// recorded instant stays absent unless the plan gives one, and then is normalised too. Both are
// settled before the lease, so a bad timestamp reads nothing.
Result<std::vector<temporal::replay::EdgeBelief>> Database::edges(const plan::ReadPlan& plan) const {
  std::string valid;
  if (plan.valid) {
    ORLITH_ASSIGN_OR_RETURN(auto v, util::timestamp::normalize(*plan.valid));
    valid = std::move(v);
  } else {
    valid = state_->clock->now();
  }
  std::optional<std::string> recorded;
  if (plan.recorded) {
    ORLITH_ASSIGN_OR_RETURN(auto r, util::timestamp::normalize(*plan.recorded));
    recorded = std::move(r);
  }
  return with_reader([&](sqlite::Connection& reader) {
    return plan::edges_at(reader, plan.branch, valid, recorded, plan.limit);
  });
}

// One lease serves both steps, so the lineages are loaded and walked from one read transaction.
// shape(name) runs first so an unknown name returns its error before ancestry is asked.
Result<std::vector<graph::lineage::Ancestor>> Database::ancestry(const std::string& name) const {
  ORLITH_ASSIGN_OR_RETURN(auto lease, lease_reader());
  ORLITH_ASSIGN_OR_RETURN(auto lineages, graph::lineage::Lineages::load(*lease));
  ORLITH_TRY(lineages.shape(name));
  return lineages.ancestry(name);
}

Result<std::vector<branch::Branch>> Database::branches() const {
  return with_reader([](sqlite::Connection& reader) { return branch::list(reader); });
}

Result<graph::subgraph::Subgraph> Database::load_subgraph_with(const graph::builder::TraversalBuilder& builder,
                                                               std::uint64_t byte_budget,
                                                               const std::string& now) const {
  // `now` goes through as given, without normalisation, and the budget moves to last place in the
  // forwarded call.
  return with_reader([&](sqlite::Connection& reader) {
    return graph::subgraph::load_subgraph_with(reader, builder, now, byte_budget);
  });
}

// Order matters: the result lists what `a` holds that `b` lacks or holds differently, not the
// reverse.
Result<std::vector<branch::Divergence>> Database::diff(const branch::BranchId& a, const branch::BranchId& b) const {
  return with_reader([&](sqlite::Connection& reader) { return branch::diff(reader, a, b); });
}

}  // namespace orlith::connection
