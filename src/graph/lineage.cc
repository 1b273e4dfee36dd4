// Loading lineage records, their shapes and the ancestry walk.
#include "graph/lineage.h"

#include <algorithm>

namespace orlith::graph::lineage {

namespace {

// No ORDER BY, so records keep the order SQLite returns, and find's first-match search inherits
// it.
constexpr std::string_view kLoadBranches = "SELECT branch_id, parent_id, forked_at FROM branches";
constexpr std::string_view kTrunk = "main";

// The key of the records among the values kept with a connection.
constexpr char kSeenKey = 0;

}  // namespace

error::Result<Lineages> Lineages::load(sqlite::Connection& conn) {
  auto lease = conn.cached(kLoadBranches);
  if (!lease) return std::unexpected(lease.error());
  sqlite::Statement& stmt = **lease;
  std::vector<BranchRow> rows;
  while (true) {
    auto more = stmt.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto id = stmt.text(0);
    if (!id) return std::unexpected(id.error());
    // Parent and fork instant are nullable columns, read as optional text.
    auto parent = stmt.optional_text(1);
    if (!parent) return std::unexpected(parent.error());
    auto forked_at = stmt.optional_text(2);
    if (!forked_at) return std::unexpected(forked_at.error());
    rows.push_back({std::move(*id), std::move(*parent), std::move(*forked_at)});
  }
  return Lineages(std::move(rows));
}

error::Result<std::shared_ptr<const Lineages>> Lineages::seen_by(sqlite::Connection& conn) {
  // The view identifies the file state the open read transaction sees; the memo is keyed by
  // kSeenKey's address together with that view, so a newer state misses and reloads.
  const auto view = conn.view();
  if (view) {
    if (auto kept = conn.memo().find(&kSeenKey, *view)) return std::static_pointer_cast<const Lineages>(kept);
  }
  auto loaded = load(conn);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto shared = std::make_shared<const Lineages>(std::move(*loaded));
  // Kept only under a view: without one there is no state to tie the records to, so the next call
  // loads again.
  if (view) conn.memo().keep(&kSeenKey, *view, shared);
  return shared;
}

const BranchRow* Lineages::find(const std::string& name) const {
  // Linear scan; the first record with the name wins.
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const BranchRow& r) { return r.branch_id == name; });
  return it == rows_.end() ? nullptr : &*it;
}

error::Result<LineageShape> Lineages::shape(const std::string& name) const {
  const BranchRow* row = find(name);
  if (row == nullptr) return std::unexpected(error::DbError::unknown_branch(name));
  // Tested after the lookup, so an unknown name fails even in a one-record database, and a lone
  // record is Single whatever its parent.
  if (rows_.size() == 1) return LineageShape::Single;
  return row->parent_id ? LineageShape::Forked : LineageShape::Root;
}

error::Result<LineageShape> Lineages::shape_of(std::span<const std::string> names) const {
  if (names.empty()) return LineageShape::Single;
  bool forked = false;
  for (const auto& name : names) {
    const BranchRow* row = find(name);
    if (row == nullptr) return std::unexpected(error::DbError::unknown_branch(name));
    forked = forked || row->parent_id.has_value();
  }
  // Every name is looked up before this test, so a batch naming an unknown lineage fails even when
  // the database holds one record.
  if (rows_.size() == 1) return LineageShape::Single;
  return forked ? LineageShape::Forked : LineageShape::Root;
}

std::vector<Ancestor> Lineages::ancestry(const std::string& name) const {
  std::vector<Ancestor> steps;
  std::string current = name;
  std::optional<std::string> cutoff;
  std::uint64_t dist = 0;
  while (true) {
    // Pushed before its own fork is read, so each step's cutoff covers only forks below it.
    // Example: c forked from b at T2 and b from main at T1, T1 earlier, gives (c, 0, none), (b, 1,
    // T2), (main, 2, T1).
    steps.push_back({current, dist, cutoff});
    const BranchRow* row = find(current);
    // A parent without a fork instant ends the walk there, as if the lineage were a root.
    if (row == nullptr || !row->parent_id || !row->forked_at) break;
    // Canonical timestamps order as text, so the earliest fork on the path wins by
    // plain comparison.
    if (!cutoff || *cutoff > *row->forked_at) cutoff = row->forked_at;
    current = *row->parent_id;
    // A cycle of parent links would never reach a root; one step more than there are
    // records is more than any true ancestry can take.
    if (dist == rows_.size()) break;
    ++dist;
  }
  return steps;
}

error::Result<Resolved> resolve_for(sqlite::Connection& conn, const std::optional<std::string>& branch) {
  auto lineages = Lineages::seen_by(conn);
  if (!lineages) return std::unexpected(std::move(lineages.error()));
  std::string name = branch.value_or(std::string(kTrunk));
  auto shape = (*lineages)->shape(name);
  if (!shape) return std::unexpected(std::move(shape.error()));
  Resolved resolved;
  resolved.shape = *shape;
  // Only Forked pays for the ancestry walk; Single and Root return an empty ancestry.
  if (*shape == LineageShape::Forked) resolved.ancestry = (*lineages)->ancestry(name);
  return resolved;
}

}  // namespace orlith::graph::lineage
