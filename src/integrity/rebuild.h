// The plain rebuild of `links_current`: empty it, refill it from the latest-belief
// projection of `links` and prove the result with the audit, all in one transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::integrity::rebuild {

struct RebuildReport {
  std::uint64_t rows_rebuilt = 0;  // rows written into links_current
  std::uint64_t drift_after = 0;   // always 0 in a returned report; drift is an error
  bool operator==(const RebuildReport&) const = default;
};

// Requires a transaction held by the caller (the caller rolls back on failure).
// Failures of the delete or the refill are Engine; drift left after the refill is
// RebuildFailed{n}; any other audit error is returned as it is.
Result<RebuildReport> rebuild_within(sqlite::Connection& conn);

// rebuild_within in its own immediate transaction on the writer connection. On
// failure the transaction is rolled back and links_current is left as it was.
Result<RebuildReport> rebuild_current(sqlite::Connection& conn);

// Re-projects links_current for the keys (source_id, target_id, edge_type, valid_from,
// branch_id) listed in `key_table`, after rows of `links` with those keys were deleted:
// each key's current row is removed, then the newest remaining `links` row of the key,
// if any, is written back. Requires the caller's transaction; `key_table` is an engine
// name spliced as written. Failures are Engine; the second step runs only after the first.
Result<void> repair_keys_within(sqlite::Connection& conn, std::string_view key_table);

}  // namespace orlith::integrity::rebuild
