// Rehydration: named concepts come back from the cold archive into the hot `concepts`
// table with their stored values, and leave the archive, all in one transaction. The
// only way rows leave the cold archive. A concept of a lineage whose name the hot
// ledger no longer has is refused, since it would belong to no lineage.
//
// Runs on the writer connection as the body of one write-actor command. A concept
// whose lineage lives keeps the recorded_at it was archived with, and the session's
// marker keeps the log trigger quiet, so the hot log gains nothing for it. A concept
// of an archived lineage whose name was forked again since comes onto the lineage of
// that name now, which learns it at the command's stamp: its row bears that stamp and
// is logged, and the earlier lineage's history stays in the archive, where no view of
// the new lineage reads it. After a success (also one with nothing to do) the caller
// raises the archive epoch and forgets its cached prepared statements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::temporal::archive {

// One row of cold.concepts.
struct ColdConcept {
  std::int64_t rowid_pk = 0;
  std::string title;
  std::string content;
  std::optional<std::string> embedding_model;
  std::string valid_from;
  std::string valid_to;
  std::string recorded_at;
  std::int64_t retired = 0;
  std::string branch_id;

  bool operator==(const ColdConcept&) const = default;
};

struct RehydrateReport {
  std::uint64_t concepts_rehydrated = 0;
  // Of those, the concepts whose old rowid_pk another hot concept had taken, so that
  // they received a new one.
  std::uint64_t rowids_reassigned = 0;

  bool operator==(const RehydrateReport&) const = default;
};

// Brings back every listed concept that the archive at `archive_path` holds; listed
// identifiers it does not hold are passed over. `stamp` (canonical, later than every
// stored stamp) is the recorded_at of the concepts a lineage forked again takes in.
// An empty list, or no archive where this ledger never moved anything out (a missing
// or empty file, no regular file), gives 0 and 0 without attaching anything, as does an
// archive without concepts where it moved none out. Fails, bringing back nothing, with
// ReplayCorrupt for another ledger's archive (archive_identity.h), for no archive, or
// one without a log, where this ledger moved log rows or concepts out, for one short
// of the moved log rows, and for the ledger file itself (archive_trust.h),
// BranchArchived for a concept whose lineage's name is not registered, and with Engine
// for anything else (an attach failure, an identifier listed twice, one that is hot
// again). A concept the ledger already holds as this call would bring it back (a
// rehydration cut short between the two files' commits) is only taken out of the
// archive, and counts as rehydrated. The number of identifiers is bounded by the
// engine's parameter limit.
Result<RehydrateReport> rehydrate(sqlite::Connection& conn, std::span<const std::string> ids,
                                  const std::filesystem::path& archive_path, std::string_view stamp);

// The steps of `rehydrate` around its transaction, which `session` runs on `conn` with
// the archive attached: for a caller that holds the transaction inside one of its own
// (the write actor, which stamps under its write lock).
Result<RehydrateReport> rehydrate_with(sqlite::Connection& conn, std::span<const std::string> ids,
                                       const std::filesystem::path& archive_path,
                                       const std::function<Result<RehydrateReport>()>& session);

// The transaction, on a connection with the archive attached as `cold`.
Result<RehydrateReport> rehydrate_session(sqlite::Connection& conn, std::span<const std::string> ids,
                                          std::string_view stamp);

}  // namespace orlith::temporal::archive
