// Lineages as the reads see them: the records of `branches`, the shape that decides
// how a read is written, and the ancestry a forked lineage's read walks up, each step
// with the instant up to which that ancestor contributes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::graph::lineage {

// How a lineage is read.
enum class LineageShape {
  Single,  // the database holds one lineage: rows need no lineage filter
  Root,    // a root among several: rows are filtered to it
  Forked,  // has a parent: rows are resolved through its ancestry
};

// One row of `branches` as loaded.
struct BranchRow {
  std::string branch_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> forked_at;

  bool operator==(const BranchRow&) const = default;
};

// One step of an ancestry. `cutoff` is absent for the lineage itself; for an ancestor
// it is the earliest fork instant on the path up to it, the last instant whose
// recordings of that ancestor the lineage inherits.
struct Ancestor {
  std::string branch_id;
  std::uint64_t dist = 0;
  std::optional<std::string> cutoff;

  bool operator==(const Ancestor&) const = default;
};

// Every lineage record of one database, in the order the database returned them.
class Lineages {
 public:
  Lineages() = default;
  explicit Lineages(std::vector<BranchRow> rows) : rows_(std::move(rows)) {}

  // Reads every row of `branches`; any failure is `Engine`.
  static error::Result<Lineages> load(sqlite::Connection& conn);
  // The records `conn`'s open read transaction sees: read once per state of the file
  // and kept with the connection meanwhile, so a commit by any connection (a fork) is
  // seen by the next read transaction. Outside a read transaction, always read anew.
  static error::Result<std::shared_ptr<const Lineages>> seen_by(sqlite::Connection& conn);

  // The shape of lineage `name`, or `UnknownBranch` when it has no record.
  error::Result<LineageShape> shape(const std::string& name) const;
  // One shape for the lineages of a batch: `Forked` as soon as one of them has a parent.
  // Fails with `UnknownBranch` for the first name without a record; an empty list is
  // `Single`.
  error::Result<LineageShape> shape_of(std::span<const std::string> names) const;
  // The ancestry of `name`, nearest first, starting with the lineage itself. A name
  // without a record is a single step; parent links that form a cycle end the walk
  // after one more step than there are records.
  std::vector<Ancestor> ancestry(const std::string& name) const;

  const std::vector<BranchRow>& rows() const { return rows_; }

 private:
  const BranchRow* find(const std::string& name) const;

  std::vector<BranchRow> rows_;
};

struct Resolved {
  LineageShape shape = LineageShape::Single;
  std::vector<Ancestor> ancestry;  // filled only for `Forked`
};

// Loads the lineages on `conn` and resolves `branch` (absent: "main") for a read.
error::Result<Resolved> resolve_for(sqlite::Connection& conn, const std::optional<std::string>& branch);

}  // namespace orlith::graph::lineage
