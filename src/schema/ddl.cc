// The statement texts of the ledger file at schema version 18. They are a file format:
// the triggers, the CHECK constraints and the refusal texts are stored in every ledger,
// so a change here is a schema change and needs a rung of its own.
#include "schema/ddl.h"

#include <string>

#include "schema/ddl_fragments.h"
#include "schema/refusals.h"

namespace orlith::schema::ddl {

// ddl_fragments.h spells the pieces several statements (and the ladder's historical
// forms) share; only what no other text needs is spelled here.
static_assert(std::string_view(OPEN_END_SQL) == "'" + std::string(OPEN_END) + "'");
#define REFUSE(text) "BEGIN\n    SELECT RAISE(ABORT, '" text "');\nEND;"

constexpr std::string_view CREATE_BRANCHES =
    "CREATE TABLE IF NOT EXISTS branches (\n"
    "    branch_id TEXT NOT NULL PRIMARY KEY,\n"
    "    parent_id TEXT REFERENCES branches(branch_id),\n"
    "    forked_at TEXT,\n"
    "    created_at TEXT NOT NULL,\n"
    "    CHECK ((parent_id IS NULL) = (forked_at IS NULL)),\n"
    "    CHECK (forked_at IS NULL OR forked_at <= created_at),\n"
    "    CHECK (forked_at IS NULL OR forked_at GLOB " TS_GLOB "),\n"
    "    CHECK (created_at GLOB " TS_GLOB " AND 1)\n"
    ");";

constexpr std::string_view CREATE_CONCEPTS =
    "CREATE TABLE IF NOT EXISTS concepts (\n"
    "    rowid_pk INTEGER PRIMARY KEY,\n" CONCEPT_COLUMNS
    "    branch_id TEXT NOT NULL DEFAULT 'main' REFERENCES branches(branch_id),\n"
    "    " INSTANTS_CHECK "\n"
    ");";

constexpr std::string_view CREATE_LINKS =
    "CREATE TABLE IF NOT EXISTS links (\n" LINK_COLUMNS
    "    branch_id TEXT NOT NULL DEFAULT 'main' REFERENCES branches(branch_id),\n"
    "    PRIMARY KEY (source_id, target_id, edge_type, valid_from, recorded_at, branch_id),\n"
    WEIGHT_CHECK
    "    " INSTANTS_CHECK "\n"
    ");";

constexpr std::string_view CREATE_LINKS_CURRENT =
    "CREATE TABLE IF NOT EXISTS links_current (\n"
    "    source_id TEXT NOT NULL,\n"
    "    target_id TEXT NOT NULL,\n"
    "    edge_type TEXT NOT NULL,\n"
    "    valid_from TEXT NOT NULL,\n"
    "    valid_to TEXT NOT NULL,\n"
    "    weight REAL NOT NULL,\n"
    "    properties TEXT NOT NULL,\n"
    "    recorded_at TEXT NOT NULL,\n"
    "    branch_id TEXT NOT NULL DEFAULT 'main' REFERENCES branches(branch_id),\n"
    "    PRIMARY KEY (source_id, target_id, edge_type, valid_from, branch_id),\n"
    "    " INSTANTS_CHECK "\n"
    ");";

constexpr std::string_view CREATE_TRANSACTION_LOG =
    "CREATE TABLE IF NOT EXISTS transaction_log (\n"
    "    seq_id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    table_name TEXT NOT NULL,\n"
    "    entity_id TEXT NOT NULL,\n"
    "    operation TEXT NOT NULL,\n"
    "    payload TEXT NOT NULL,\n"
    "    recorded_at TEXT NOT NULL,\n"
    "    branch_id TEXT NOT NULL DEFAULT 'main' REFERENCES branches(branch_id),\n"
    "    CHECK (recorded_at GLOB " TS_GLOB " AND 1)\n"
    ");";

constexpr std::string_view CREATE_ANALYTICS_ANNOTATIONS =
    "CREATE TABLE IF NOT EXISTS analytics_annotations (\n"
    "    concept_id TEXT NOT NULL REFERENCES concepts(id),\n"
    "    label TEXT NOT NULL,\n"
    "    value TEXT NOT NULL,\n"
    "    computed_at TEXT NOT NULL,\n"
    "    PRIMARY KEY (concept_id, label),\n"
    "    CHECK (computed_at GLOB " TS_GLOB " AND 1)\n"
    ");";

constexpr std::string_view CREATE_LOG_INTEGRITY =
    "CREATE TABLE IF NOT EXISTS log_integrity (\n"
    "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    rows_removed INTEGER NOT NULL DEFAULT 0 CHECK (rows_removed IN (0, 1))\n"
    ");";

constexpr std::string_view LAY_LOG_INTEGRITY_ROW =
    "INSERT OR REPLACE INTO log_integrity (id, rows_removed)\n"
    "SELECT 1, CASE\n"
    "WHEN (SELECT COUNT(*) FROM transaction_log)\n"
    "= COALESCE(\n"
    "(SELECT seq FROM sqlite_sequence WHERE name = 'transaction_log'),\n"
    "0)\n"
    "THEN 0\n"
    "ELSE 1\n"
    "END";

constexpr std::string_view CREATE_CONCEPTS_FTS =
    "CREATE VIRTUAL TABLE IF NOT EXISTS concepts_fts USING fts5(\n"
    "    title,\n"
    "    content,\n"
    "    content='concepts',\n"
    "    content_rowid='rowid_pk'\n"
    ");";

constexpr std::string_view REBUILD_CONCEPTS_FTS =
    "INSERT INTO concepts_fts (concepts_fts) VALUES ('rebuild');";

constexpr std::string_view SEED_ROOT_BRANCH =
    "INSERT OR IGNORE INTO branches (branch_id, parent_id, forked_at, created_at) "
    "VALUES ('main', NULL, NULL, ?1)";

constexpr std::array<std::string_view, 10> CREATE_INDICES = {
    "CREATE INDEX IF NOT EXISTS idx_lc_traversal_cover ON links_current (source_id, valid_from, valid_to, weight, edge_type, target_id);",
    "CREATE INDEX IF NOT EXISTS idx_lc_open_interval ON links_current (source_id, target_id, edge_type, valid_to, valid_from);",
    "CREATE INDEX IF NOT EXISTS idx_lc_lineage_cut ON links_current (branch_id, recorded_at, source_id, target_id, edge_type, valid_from, valid_to, weight);",
    "CREATE INDEX IF NOT EXISTS idx_txlog_time ON transaction_log (recorded_at);",
    "CREATE INDEX IF NOT EXISTS idx_txlog_entity ON transaction_log (entity_id);",
    "CREATE INDEX IF NOT EXISTS idx_txlog_fold_partition ON transaction_log (table_name, entity_id, branch_id, seq_id DESC);",
    "CREATE INDEX IF NOT EXISTS idx_links_recorded_at ON links (recorded_at);",
    "CREATE INDEX IF NOT EXISTS idx_links_target ON links (target_id);",
    "CREATE INDEX IF NOT EXISTS idx_links_branch ON links (branch_id) WHERE branch_id <> 'main';",
    "CREATE INDEX IF NOT EXISTS idx_txlog_branch ON transaction_log (branch_id) WHERE branch_id <> 'main';",
};

constexpr std::array<std::string_view, 1> READ_INDICES = {
    // A walk step on a ledger with several lineages reads one node's rows of one lineage
    // (a root) or of its ancestry (a fork, which also compares recorded_at with each
    // fork instant). idx_lc_traversal_cover lacks the lineage, so every row it finds
    // was fetched from the table for branch_id alone: one random page read per link.
    // Every column such a step reads is here, so it reads the index only.
    "CREATE INDEX IF NOT EXISTS idx_lc_lineage_walk ON links_current (source_id, branch_id, valid_from, valid_to, weight, edge_type, target_id, recorded_at);",
};

constexpr std::array<std::string_view, 17> TRIGGERS = {
    // 1. The latest-belief projection kept in step: per key, start and lineage, the
    // values of the row with the greatest stamp. An earlier stamp arriving late leaves
    // the current row alone.
    "CREATE TRIGGER IF NOT EXISTS trg_links_current_sync\n"
    "AFTER INSERT ON links\n"
    "BEGIN\n"
    "    INSERT INTO links_current\n"
    "        (source_id, target_id, edge_type, valid_from, valid_to,\n"
    "         weight, properties, recorded_at, branch_id)\n"
    "    VALUES\n"
    "        (NEW.source_id, NEW.target_id, NEW.edge_type, NEW.valid_from,\n"
    "         NEW.valid_to, NEW.weight, NEW.properties, NEW.recorded_at,\n"
    "         NEW.branch_id)\n"
    "    ON CONFLICT(source_id, target_id, edge_type, valid_from, branch_id) DO UPDATE SET\n"
    LINKS_CURRENT_NEWER_WINS
    "END;",

    // 2. Reads the current belief, not the history: a retired interval no longer
    // counts, and restating the same open interval passes. The unary + keeps
    // branch_id out of index selection: without statistics this SQLite prefers the
    // covering idx_lc_lineage_cut on branch_id alone to idx_lc_open_interval's four
    // equalities, which scans the whole lineage per insert and makes a batch quadratic.
    SINGLE_OPEN_HEAD
    "    AND +branch_id = NEW.branch_id\n"
    "    AND valid_from <> NEW.valid_from\n"
    "    AND valid_to   = " OPEN_END_SQL "\n"
    ")\n" REFUSE(ORLITH_REFUSAL_SINGLE_OPEN),

    // 3.
    "CREATE TRIGGER IF NOT EXISTS trg_concepts_monotonic_ra\n"
    "BEFORE UPDATE ON concepts\n"
    "WHEN NEW.recorded_at <= OLD.recorded_at\n" REFUSE(ORLITH_REFUSAL_RECORDED_AT_ORDER),

    // 4. Rehydrating archived concepts inserts them inside a session; they are not new
    // beliefs, so they are not logged again.
    "CREATE TRIGGER IF NOT EXISTS trg_concepts_log_insert\n"
    "AFTER INSERT ON concepts\n" MARKER_ABSENT
    "BEGIN\n" LOG_INSERT
    "    VALUES ('concepts', NEW.id, 'I',\n" CONCEPT_PAYLOAD
    "        NEW.recorded_at, NEW.branch_id);\n"
    "END;",

    // 5.
    "CREATE TRIGGER IF NOT EXISTS trg_concepts_log_update\n"
    "AFTER UPDATE ON concepts\n"
    "BEGIN\n" LOG_INSERT
    "    VALUES ('concepts', NEW.id, 'U',\n" CONCEPT_PAYLOAD
    "        NEW.recorded_at, NEW.branch_id);\n"
    "END;",

    // 6. The entity key has no lineage: the log row's branch_id carries it.
    "CREATE TRIGGER IF NOT EXISTS trg_links_log_insert\n"
    "AFTER INSERT ON links\n"
    "BEGIN\n" LOG_INSERT
    "    VALUES ('links',\n"
    "        NEW.source_id || '|' || NEW.target_id || '|' || NEW.edge_type || '|' || NEW.valid_from,\n"
    "        'I',\n" LINK_PAYLOAD
    "        NEW.recorded_at, NEW.branch_id);\n"
    "END;",

    // 7.
    "CREATE TRIGGER IF NOT EXISTS trg_concepts_guard_delete\n"
    "BEFORE DELETE ON concepts\n" MARKER_ABSENT REFUSE(ORLITH_REFUSAL_PHYSICAL_DELETE),

    // 8. Fires before an upsert's conflict is resolved, so an upsert naming another
    // lineage's concept is refused too.
    "CREATE TRIGGER IF NOT EXISTS trg_concepts_cross_lineage\n"
    "BEFORE INSERT ON concepts\n"
    "WHEN EXISTS (\n"
    "    SELECT 1 FROM concepts\n"
    "    WHERE id = NEW.id AND branch_id <> NEW.branch_id\n"
    ")\n" REFUSE(ORLITH_REFUSAL_CROSS_LINEAGE),

    // 9.
    "CREATE TRIGGER IF NOT EXISTS trg_concepts_branch_immutable\n"
    "BEFORE UPDATE ON concepts\n"
    "WHEN NEW.branch_id <> OLD.branch_id\n" REFUSE(ORLITH_REFUSAL_BRANCH_PROVENANCE),

    // 10.
    "CREATE TRIGGER IF NOT EXISTS trg_branches_frozen_update\n"
    "BEFORE UPDATE ON branches\n" REFUSE(ORLITH_REFUSAL_BRANCH_APPEND_ONLY),

    // 11. Archiving a whole lineage deletes its record inside a session.
    "CREATE TRIGGER IF NOT EXISTS trg_branches_frozen_delete\n"
    "BEFORE DELETE ON branches\n" MARKER_ABSENT REFUSE(ORLITH_REFUSAL_BRANCH_APPEND_ONLY),

    // 12.
    "CREATE TRIGGER IF NOT EXISTS trg_links_guard_delete\n"
    "BEFORE DELETE ON links\n" MARKER_ABSENT REFUSE(ORLITH_REFUSAL_PHYSICAL_DELETE),

    // 13. Runs only after the guard let the delete through; never reset by a trigger.
    "CREATE TRIGGER IF NOT EXISTS trg_txlog_mark_gap\n"
    "AFTER DELETE ON transaction_log\n"
    "BEGIN\n"
    "    UPDATE log_integrity SET rows_removed = 1 WHERE id = 1;\n"
    "END;",

    // 14.
    "CREATE TRIGGER IF NOT EXISTS trg_txlog_guard_delete\n"
    "BEFORE DELETE ON transaction_log\n" MARKER_ABSENT REFUSE(ORLITH_REFUSAL_PHYSICAL_DELETE),

    // 15-17. An external-content FTS5 'delete' must be given the old values exactly as
    // they were indexed, so they come from the old row. Not gated on the marker.
    "CREATE TRIGGER IF NOT EXISTS trg_concepts_fts_insert\n"
    "AFTER INSERT ON concepts\n"
    "BEGIN\n"
    "    INSERT INTO concepts_fts (rowid, title, content)\n"
    "    VALUES (NEW.rowid_pk, NEW.title, NEW.content);\n"
    "END;",

    "CREATE TRIGGER IF NOT EXISTS trg_concepts_fts_update\n"
    "AFTER UPDATE ON concepts\n"
    "BEGIN\n"
    "    INSERT INTO concepts_fts (concepts_fts, rowid, title, content)\n"
    "    VALUES ('delete', OLD.rowid_pk, OLD.title, OLD.content);\n"
    "    INSERT INTO concepts_fts (rowid, title, content)\n"
    "    VALUES (NEW.rowid_pk, NEW.title, NEW.content);\n"
    "END;",

    "CREATE TRIGGER IF NOT EXISTS trg_concepts_fts_delete\n"
    "AFTER DELETE ON concepts\n"
    "BEGIN\n"
    "    INSERT INTO concepts_fts (concepts_fts, rowid, title, content)\n"
    "    VALUES ('delete', OLD.rowid_pk, OLD.title, OLD.content);\n"
    "END;",
};

#undef REFUSE

std::optional<std::string_view> statement_naming(std::span<const std::string_view> statements,
                                                 std::string_view name) {
  for (std::string_view statement : statements) {
    if (statement.find(name) != std::string_view::npos) return statement;
  }
  return std::nullopt;
}

}  // namespace orlith::schema::ddl
