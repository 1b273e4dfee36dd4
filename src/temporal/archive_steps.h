// The steps an archive session shares with lineage archiving and rehydration: named
// statement parameters, the marker table that disarms the delete guards, the guarded
// delete, the links_current key repair, the hot log's horizon and the concept
// dependents. Each runs inside the caller's transaction on the writer connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "sqlite/value.h"

namespace orlith::temporal::archive {

// A named statement parameter (":cutoff", ":branch").
struct NamedParam {
  std::string_view name;
  sqlite::Value value;
};

// Prepares `sql`, binds the named parameters, runs it and returns the number of rows
// it changed (trigger writes not counted). Failures are Engine.
Result<std::uint64_t> execute_named(sqlite::Connection& conn, std::string_view sql,
                                    std::span<const NamedParam> params = {});

// Runs one physical delete and returns the number of rows it removed. A failure is
// classified with the Delete context naming `table`, so a delete-guard refusal (the
// marker missing) becomes ArchiveViolation{table}.
Result<std::uint64_t> delete_guarded(sqlite::Connection& conn, std::string_view table, std::string_view sql,
                                     std::span<const NamedParam> params);

// Rebuilds the temporary table `archived_keys` with the distinct keys (source_id,
// target_id, edge_type, valid_from, branch_id) of the `links` rows matching
// `predicate`, dropping a leftover first. Failures are Engine.
Result<void> collect_archived_keys(sqlite::Connection& conn, std::string_view predicate,
                                   std::span<const NamedParam> params);

// Re-projects links_current for the keys in `archived_keys`, then drops the table.
// After a failed repair the table is left in place. Failures are Engine.
Result<void> repair_archived_keys(sqlite::Connection& conn);

// The marker table that disarms the delete guards and the concept log-insert trigger
// for the length of the caller's transaction; dropped again before the commit.
Result<void> create_marker(sqlite::Connection& conn);
Result<void> drop_marker(sqlite::Connection& conn);

// MIN(seq_id) of the hot transaction log; none when it is empty.
Result<std::optional<std::int64_t>> hot_log_horizon(sqlite::Connection& conn);

// The deletes of the rows that hang off concepts (annotations, then every embedding
// table in catalogue order), for the concepts matching `condition` (a condition over
// `concepts`, with its named parameters). Run before the concepts themselves go.
Result<void> delete_concept_dependents(sqlite::Connection& conn, std::string_view condition,
                                       std::span<const NamedParam> params);

}  // namespace orlith::temporal::archive
