// Where a snapshot's state came from, and whether a fold of this ledger may start from
// it. A snapshot is a cache, so it must only ever make a reconstruction faster, never
// different: it anchors a fold only when it was folded from this very ledger and the
// lineages its instant's fold read are still the ones that live now.
//
// A ledger is known by its trunk's creation stamp, laid once with the file and never
// changed: a ledger deleted and created again at the same path, or another ledger whose
// companion directory has the same name ("x.db" and "x.sqlite"), has another one. A
// lineage is known by its name and creation stamp, since a name archived and forked
// again names another lineage.
#pragma once

#include <compare>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "temporal/snapshot_bound.h"
#include "temporal/state.h"

namespace orlith::temporal::snapshot {

struct LineageMark {
  std::string branch_id;
  std::string created_at;

  auto operator<=>(const LineageMark&) const = default;
  bool operator==(const LineageMark&) const = default;
};

// What a snapshot file of format 5 says about its state.
struct Provenance {
  std::string ledger;                 // the trunk's creation stamp
  std::string instant;                // the state's own instant
  std::vector<LineageMark> lineages;  // those created at or before `instant`, by name

  bool operator==(const Provenance&) const = default;
};

// The ledger's side of the comparison: its identity, every lineage that lives now, and
// the most a snapshot of it can take (snapshot_bound.h).
class LedgerLineages {
 public:
  // Reads the `branches` table, and measures the ledger with its archive at `archive`
  // (nothing counts where no regular file lies there). Engine when either cannot be read.
  static Result<LedgerLineages> read(sqlite::Connection& conn, const std::optional<std::filesystem::path>& archive);

  // What a snapshot of this ledger's state at `instant` (canonical) must say.
  Provenance at(const std::string& instant) const;

  const std::string& ledger() const { return ledger_; }
  const SnapshotBound& bound() const { return bound_; }

 private:
  std::string ledger_;
  std::vector<LineageMark> lineages_;  // by name
  SnapshotBound bound_;
};

// Why a snapshot cannot anchor a fold of the ledger.
struct Unusable {
  DbError error;  // SnapshotIncompatible or SnapshotCorrupt, naming the file
  // True for this ledger's own snapshot that a lineage archived since has outdated:
  // expected after every lineage archive, so not worth a warning.
  bool outdated = false;
};

// The state of the snapshot at `path` when it may anchor a fold of `ledger`. A file
// larger than the ledger's bound is refused on its size; then its header and
// provenance are read, and the whole file only when they match. A file of format 4
// cannot show which ledger it belongs to and never anchors; neither does one of another
// ledger. A file whose own bytes failed it before is refused again, unread, while it is
// unchanged (snapshot_rejections.h). Never fails otherwise: every problem is an Unusable.
std::expected<replay::MaterializedState, Unusable> load_anchor(const std::filesystem::path& path,
                                                               const LedgerLineages& ledger);

// As load_anchor, for a fold at `instant` (canonical): a file of this ledger whose
// provenance names a later instant is answered with none, on its header and provenance
// alone, its payload neither checked nor decompressed.
std::expected<std::optional<replay::MaterializedState>, Unusable> load_anchor_for(const std::filesystem::path& path,
                                                                                  const LedgerLineages& ledger,
                                                                                  const std::string& instant);

}  // namespace orlith::temporal::snapshot
