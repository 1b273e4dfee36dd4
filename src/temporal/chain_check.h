// Checks of the snapshot chain: whether the snapshots still say what folding the log
// says. They report and never repair, and never write, move or delete a file. The
// link check re-derives the newest snapshot from the one before it (cheap; the cadence
// runs it after each anchor); the full check folds the whole log (a diagnostic).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "temporal/reconstruct.h"
#include "temporal/state.h"

namespace orlith::temporal::replay {

// One comparison of a state built through snapshots (composed) with one folded from
// the log (folded). It has diverged when either disagreement list is non-empty; the
// anchors are there for diagnosis only and differ in ordinary operation.
struct ChainCheck {
  // The cap of each disagreement list.
  static constexpr std::size_t SAMPLE_LIMIT = 32;

  std::string at;                                  // the instant compared
  std::vector<std::string> concept_disagreements;  // identifiers, ascending bytes
  std::vector<std::string> edge_disagreements;     // edge renderings, ascending bytes
  std::int64_t composed_anchor = 0;
  std::int64_t folded_anchor = 0;
  std::uint64_t composed_concepts = 0;
  std::uint64_t folded_concepts = 0;
  std::uint64_t composed_edges = 0;  // distinct renderings
  std::uint64_t folded_edges = 0;
  bool truncated = false;  // a list was cut at SAMPLE_LIMIT: the lists are a sample

  bool diverged() const { return !concept_disagreements.empty() || !edge_disagreements.empty(); }

  bool operator==(const ChainCheck&) const = default;

  // A concept disagrees when one side lacks it or title, content or model differ (the
  // `id` field is not compared). An edge is rendered "<belief key>|<valid_to>"; the
  // renderings held by one side only disagree, so a changed valid_to shows twice.
  // Each list keeps the first SAMPLE_LIMIT in byte order. Never fails.
  static ChainCheck compare(const std::string& at, const MaterializedState& composed,
                            const MaterializedState& folded);
};

// The two newest snapshots in `dir` with distinct anchors that may anchor a fold of
// `ledger` (snapshot::load_anchor), as (older, newer), in the order of the anchors
// their file names carry; their instants are not compared. A file that fails to load,
// or is foreign or unproven, is skipped with a WARN, an outdated one with a DEBUG
// line; a second file of an anchor already taken is passed over. None when fewer than
// two qualify or `dir` cannot be listed (no log line then). Never fails.
std::optional<std::pair<MaterializedState, MaterializedState>> two_newest_snapshots(
    const std::filesystem::path& dir, const snapshot::LedgerLineages& ledger);

// Re-derives the newest snapshot from the one before it (one anchored fold of the log
// rows between them) and compares: the stored newer snapshot is the composed side.
// None when there is no link to check. `archive_path` is the ledger's archive path,
// whatever lies there: the fold reads it only when the hot log cannot answer, and a
// fold that needs it refuses what lies there by name (reconstruct.h). A re-derivation
// that fails, or a failure to read the ledger's lineages, returns its error unchanged.
Result<std::optional<ChainCheck>> verify_last_link(sqlite::Connection& conn, const std::filesystem::path& snapshots_dir,
                                                   const OptionalPath& archive_path);

// Reconstructs `ts` (canonical) through the snapshots and again from the beginning of
// the log, and compares the two; `archive_path` goes to both reconstructions as it is.
// The first failing reconstruction's error is returned unchanged. Reads the whole log.
Result<ChainCheck> verify_snapshot_chain(sqlite::Connection& conn, const std::string& ts,
                                         const std::filesystem::path& archive_path,
                                         const std::filesystem::path& snapshots_dir);

}  // namespace orlith::temporal::replay
