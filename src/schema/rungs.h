// The rungs of the migration ladder that climb a file from version 2 to 18, and the
// historical statements they lay on the way: the trigger bodies as they stood before
// lineages, the interim bodies between versions, and the tables rebuilt under new keys.
// Every rung body runs inside the rung's transaction, which the ladder's runner holds.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::schema::migrations {

// Five trigger statements as they stood before lineages existed (before version 12):
// trg_links_current_sync, trg_links_single_open, trg_concepts_log_insert (marker-gated),
// trg_concepts_log_update and trg_links_log_insert, each the current body without
// `branch_id`.
extern const std::array<std::string_view, 5> TRIGGERS_PRE_V12;

// The concept guard and concept log insert as rung 7 to 8 lays them, before rungs 8 to
// 9 and 9 to 10 gate them on the archive-session marker: the guard refuses every
// delete, the log insert logs every insert (without lineage).
extern const std::string_view INTERIM_CONCEPTS_GUARD_DELETE;
extern const std::string_view INTERIM_CONCEPTS_LOG_INSERT;

// The full-text table and its three triggers between versions 5 and 7. `concepts` has
// no `rowid_pk` before version 8, so the index is keyed by the table's implicit rowid;
// rung 7 to 8 copies each rowid into `rowid_pk` and lays the current forms.
extern const std::string_view INTERIM_CONCEPTS_FTS;
extern const std::array<std::string_view, 3> INTERIM_FTS_TRIGGERS;

// The tables built under a new definition and then renamed over the one they replace.
extern const std::string_view CREATE_LINKS_V7;     // the weight CHECK, before lineages
extern const std::string_view CREATE_CONCEPTS_V8;  // `rowid_pk`, before lineages
extern const std::string_view CREATE_LINKS_V15;    // keyed by lineage

// The pre-lineage trigger set: the entries of ddl::TRIGGERS that name none of the
// lineage-era triggers (the concept monotonic check, the three delete guards of
// concepts, links and the log, the full-text triggers), then TRIGGERS_PRE_V12. Every
// text begins "CREATE TRIGGER IF NOT EXISTS": laying the set adds only what is missing.
std::vector<std::string_view> triggers_before_v12();

// The rung bodies, named after the rung they perform. Each requires the rung's
// transaction and the file at the rung's `from` version; it stops at the first failing
// statement with its error. None sets the version: the runner does, last.
Result<void> add_analytics_annotations(sqlite::Connection& conn);           // 2 -> 3
Result<void> add_traversal_cover(sqlite::Connection& conn);                 // 3 -> 4
Result<void> add_concepts_fts(sqlite::Connection& conn);                    // 4 -> 5
Result<void> add_open_interval_index(sqlite::Connection& conn);             // 5 -> 6
// Refuses, changing nothing, a file whose `links` hold a weight the v7 CHECK rejects:
// Migration{7} with the count and one example row.
Result<void> add_weight_check(sqlite::Connection& conn);                    // 6 -> 7
Result<void> add_concepts_rowid_pk(sqlite::Connection& conn);               // 7 -> 8, foreign keys off
Result<void> gate_concepts_guard_on_marker(sqlite::Connection& conn);       // 8 -> 9
Result<void> gate_concepts_log_insert_on_marker(sqlite::Connection& conn);  // 9 -> 10
Result<void> add_links_archive_indices(sqlite::Connection& conn);           // 10 -> 11
// Ends by rebuilding `links_current` from `links`; drift left after it is RebuildFailed.
Result<void> add_branch_storage(sqlite::Connection& conn);                  // 11 -> 12, foreign keys off
Result<void> gate_branches_delete_guard(sqlite::Connection& conn);          // 12 -> 13
Result<void> add_lineage_cut_index(sqlite::Connection& conn);               // 13 -> 14
Result<void> add_links_lineage_key(sqlite::Connection& conn);               // 14 -> 15
Result<void> add_log_integrity(sqlite::Connection& conn);                   // 15 -> 16
Result<void> add_fold_partition_index(sqlite::Connection& conn);            // 16 -> 17
Result<void> add_branch_partition_indices(sqlite::Connection& conn);        // 17 -> 18

}  // namespace orlith::schema::migrations
