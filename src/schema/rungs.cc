// The rungs from version 2 to 18 and the statements of the versions they pass through.
// Statements of the current schema are taken from ddl.h by name; only texts that no
// longer exist at version 18 are written here.
//
// SQLite re-resolves every trigger of the schema on ALTER TABLE ... RENAME, so a
// trigger that names a column missing at that moment fails the rename. The rungs that
// rename (6 to 7, 7 to 8, 14 to 15) therefore run only while every stored trigger
// resolves, which is why the full-text triggers stay keyed by the implicit rowid until
// `concepts` gains `rowid_pk`.
#include "schema/rungs.h"

#include <fmt/format.h>

#include <span>
#include <string>

#include "error/try.h"
#include "integrity/rebuild.h"
#include "schema/baseline.h"
#include "schema/ddl.h"
#include "schema/ddl_fragments.h"
#include "schema/migrations.h"

namespace orlith::schema::migrations {

// The instant CHECK of a rebuilt table, with a comment line the stored text keeps.
#define REBUILT_INSTANT_CHECKS                                              \
  "    -- (the timestamp CHECK, spelled out for the same pinning reason)\n" \
  "    " INSTANTS_CHECK "\n"
#define CONCEPT_LOG_INSERT_BODY                          \
  "BEGIN\n" LOG_INSERT_PRE_V12                           \
  "    VALUES ('concepts', NEW.id, 'I',\n" CONCEPT_PAYLOAD \
  "        NEW.recorded_at);\n"                          \
  "END;"

constexpr std::array<std::string_view, 5> TRIGGERS_PRE_V12 = {
    "CREATE TRIGGER IF NOT EXISTS trg_links_current_sync\n"
    "AFTER INSERT ON links\n"
    "BEGIN\n"
    "    INSERT INTO links_current\n"
    "        (source_id, target_id, edge_type, valid_from, valid_to,\n"
    "         weight, properties, recorded_at)\n"
    "    VALUES\n"
    "        (NEW.source_id, NEW.target_id, NEW.edge_type, NEW.valid_from,\n"
    "         NEW.valid_to, NEW.weight, NEW.properties, NEW.recorded_at)\n"
    "    ON CONFLICT(source_id, target_id, edge_type, valid_from) DO UPDATE SET\n"
    LINKS_CURRENT_NEWER_WINS
    "END;",

    SINGLE_OPEN_HEAD
    "    AND valid_from <> NEW.valid_from\n"
    "    AND valid_to   = " OPEN_END_SQL "\n"
    ")\n"
    "BEGIN\n"
    "    SELECT RAISE(ABORT, 'orlith: edge already has an open interval; retire it first');\n"
    "END;",

    "CREATE TRIGGER IF NOT EXISTS trg_concepts_log_insert\n"
    "AFTER INSERT ON concepts\n" MARKER_ABSENT CONCEPT_LOG_INSERT_BODY,

    "CREATE TRIGGER IF NOT EXISTS trg_concepts_log_update\n"
    "AFTER UPDATE ON concepts\n"
    "BEGIN\n" LOG_INSERT_PRE_V12
    "    VALUES ('concepts', NEW.id, 'U',\n" CONCEPT_PAYLOAD
    "        NEW.recorded_at);\n"
    "END;",

    "CREATE TRIGGER IF NOT EXISTS trg_links_log_insert\n"
    "AFTER INSERT ON links\n"
    "BEGIN\n" LOG_INSERT_PRE_V12
    "    VALUES ('links',\n"
    "        NEW.source_id || '|' || NEW.target_id || '|' || NEW.edge_type || '|' || NEW.valid_from,\n"
    "        'I',\n" LINK_PAYLOAD
    "        NEW.recorded_at);\n"
    "END;",
};

constexpr std::string_view INTERIM_CONCEPTS_GUARD_DELETE =
    "CREATE TRIGGER IF NOT EXISTS trg_concepts_guard_delete\n"
    "BEFORE DELETE ON concepts\n"
    "BEGIN\n"
    "    SELECT RAISE(ABORT, 'orlith: concepts are never physically archived (D-022)');\n"
    "END;";

constexpr std::string_view INTERIM_CONCEPTS_LOG_INSERT =
    "CREATE TRIGGER IF NOT EXISTS trg_concepts_log_insert\n"
    "AFTER INSERT ON concepts\n" CONCEPT_LOG_INSERT_BODY;

constexpr std::string_view INTERIM_CONCEPTS_FTS =
    "CREATE VIRTUAL TABLE IF NOT EXISTS concepts_fts USING fts5(\n"
    "    title,\n"
    "    content,\n"
    "    content='concepts'\n"
    ");";

constexpr std::array<std::string_view, 3> INTERIM_FTS_TRIGGERS = {
    "CREATE TRIGGER IF NOT EXISTS trg_concepts_fts_insert\n"
    "AFTER INSERT ON concepts\n"
    "BEGIN\n"
    "    INSERT INTO concepts_fts (rowid, title, content)\n"
    "    VALUES (NEW.rowid, NEW.title, NEW.content);\n"
    "END;",

    "CREATE TRIGGER IF NOT EXISTS trg_concepts_fts_update\n"
    "AFTER UPDATE ON concepts\n"
    "BEGIN\n"
    "    INSERT INTO concepts_fts (concepts_fts, rowid, title, content)\n"
    "    VALUES ('delete', OLD.rowid, OLD.title, OLD.content);\n"
    "    INSERT INTO concepts_fts (rowid, title, content)\n"
    "    VALUES (NEW.rowid, NEW.title, NEW.content);\n"
    "END;",

    "CREATE TRIGGER IF NOT EXISTS trg_concepts_fts_delete\n"
    "AFTER DELETE ON concepts\n"
    "BEGIN\n"
    "    INSERT INTO concepts_fts (concepts_fts, rowid, title, content)\n"
    "    VALUES ('delete', OLD.rowid, OLD.title, OLD.content);\n"
    "END;",
};

constexpr std::string_view CREATE_LINKS_V7 =
    "CREATE TABLE links_v7 (\n" LINK_COLUMNS
    LINK_KEY_PRE_LINEAGE WEIGHT_CHECK
    REBUILT_INSTANT_CHECKS ");";

constexpr std::string_view CREATE_CONCEPTS_V8 =
    "CREATE TABLE concepts_v8 (\n"
    "    rowid_pk INTEGER PRIMARY KEY,\n" CONCEPT_COLUMNS REBUILT_INSTANT_CHECKS ");";

constexpr std::string_view CREATE_LINKS_V15 =
    "CREATE TABLE links_v15 (\n" LINK_COLUMNS
    "    branch_id TEXT NOT NULL DEFAULT 'main' REFERENCES branches(branch_id),\n"
    "    PRIMARY KEY (source_id, target_id, edge_type, valid_from, recorded_at, branch_id),\n" WEIGHT_CHECK
    REBUILT_INSTANT_CHECKS ");";

#undef REBUILT_INSTANT_CHECKS
#undef CONCEPT_LOG_INSERT_BODY

namespace {

// The triggers whose bodies name lineages or the log-integrity row, which a file
// before version 12 cannot carry; TRIGGERS_PRE_V12 stands in for five of them.
constexpr std::array<std::string_view, 10> kLineageEraTriggers = {
    "trg_concepts_cross_lineage", "trg_concepts_branch_immutable", "trg_branches_frozen_update",
    "trg_branches_frozen_delete", "trg_links_current_sync",        "trg_links_single_open",
    "trg_concepts_log_insert",    "trg_concepts_log_update",       "trg_links_log_insert",
    "trg_txlog_mark_gap",
};

Result<void> exec(sqlite::Connection& conn, std::string_view sql) {
  ORLITH_TRY(conn.execute(sql));
  return {};
}

Result<void> exec_each(sqlite::Connection& conn, std::span<const std::string_view> statements) {
  for (std::string_view sql : statements) {
    ORLITH_TRY(exec(conn, sql));
  }
  return {};
}

// The current statement of the trigger `name`. Every name a rung passes is declared in
// ddl::TRIGGERS, so a miss is a fault of this file; it is reported rather than thrown
// because it surfaces inside a rung that must roll back.
Result<std::string_view> current_trigger(std::string_view name) {
  auto statement = ddl::statement_naming(ddl::TRIGGERS, name);
  if (!statement) {
    return std::unexpected(
        DbError(sqlite::Error::misuse(fmt::format("{} is not declared in ddl::TRIGGERS", name))));
  }
  return *statement;
}

Result<void> lay_current_triggers(sqlite::Connection& conn, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    ORLITH_ASSIGN_OR_RETURN(auto statement, current_trigger(name));
    ORLITH_TRY(exec(conn, statement));
  }
  return {};
}

// Drops each trigger and lays its current body; "IF NOT EXISTS" alone would keep the
// old one.
Result<void> replace_triggers(sqlite::Connection& conn, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    ORLITH_TRY(exec(conn, fmt::format("DROP TRIGGER IF EXISTS {}", name)));
    std::array<std::string_view, 1> one{name};
    ORLITH_TRY(lay_current_triggers(conn, one));
  }
  return {};
}

Result<void> lay_triggers_before_v12(sqlite::Connection& conn) {
  const auto statements = triggers_before_v12();
  return exec_each(conn, statements);
}

template <std::size_t N>
Result<void> indices(sqlite::Connection& conn, const std::array<std::string_view, N>& names) {
  return create_indices(conn, names);
}

}  // namespace

std::vector<std::string_view> triggers_before_v12() {
  std::vector<std::string_view> set;
  for (std::string_view statement : ddl::TRIGGERS) {
    bool lineage_era = false;
    for (std::string_view name : kLineageEraTriggers) {
      if (statement.find(name) != std::string_view::npos) lineage_era = true;
    }
    if (!lineage_era) set.push_back(statement);
  }
  set.insert(set.end(), TRIGGERS_PRE_V12.begin(), TRIGGERS_PRE_V12.end());
  return set;
}

Result<void> add_analytics_annotations(sqlite::Connection& conn) {
  return exec(conn, ddl::CREATE_ANALYTICS_ANNOTATIONS);
}

Result<void> add_traversal_cover(sqlite::Connection& conn) {
  ORLITH_TRY(indices<1>(conn, {"idx_lc_traversal_cover"}));
  return exec(conn, "DROP INDEX IF EXISTS idx_lc_src_active");
}

Result<void> add_concepts_fts(sqlite::Connection& conn) {
  // The interim forms go first so that the current full-text triggers in the
  // pre-lineage set, which name `rowid_pk`, find their names taken and are skipped.
  ORLITH_TRY(exec(conn, INTERIM_CONCEPTS_FTS));
  ORLITH_TRY(exec_each(conn, INTERIM_FTS_TRIGGERS));
  ORLITH_TRY(lay_triggers_before_v12(conn));
  return exec(conn, ddl::REBUILD_CONCEPTS_FTS);
}

Result<void> add_open_interval_index(sqlite::Connection& conn) {
  return indices<1>(conn, {"idx_lc_open_interval"});
}

Result<void> add_weight_check(sqlite::Connection& conn) {
  // One scan before anything is copied, so a refused file costs no copy.
  ORLITH_ASSIGN_OR_RETURN(
      auto rejected,
      conn.query_int64(
          "SELECT COUNT(*) FROM links WHERE NOT (weight >= 0.0 AND weight < 9e999 AND typeof(weight) = 'real')"));
  if (rejected > 0) {
    std::string example = "<unreadable>";
    auto row = conn.query_value(
        "SELECT source_id || ' -> ' || target_id || ' (' || edge_type || ') weight=' || CAST(weight AS TEXT) "
        "FROM links WHERE NOT (weight >= 0.0 AND weight < 9e999 AND typeof(weight) = 'real') LIMIT 1");
    if (row && *row) {
      if (auto* text = std::get_if<std::string>(&**row)) example = *text;
    }
    return std::unexpected(DbError::migration(
        7, fmt::format("{} row(s) in `links` hold a weight the v7 constraint rejects, e.g. {}. Copying them verbatim "
                       "is impossible and altering them would violate Doctrine III, so this migration refuses "
                       "rather than choosing on your behalf. These rows were writable through `assert_edge` before "
                       "v7 (\u00a74.7) \u2014 decide what they were meant to assert, archive them, and retry.",
                       rejected, example)));
  }
  constexpr std::array<std::string_view, 4> rebuild = {
      CREATE_LINKS_V7,
      "INSERT INTO links_v7 (source_id, target_id, edge_type, valid_from, recorded_at, valid_to, weight, "
      "properties) SELECT source_id, target_id, edge_type, valid_from, recorded_at, valid_to, weight, properties "
      "FROM links",
      // Also drops the triggers on `links`; the pre-lineage set lays them again.
      "DROP TABLE links",
      "ALTER TABLE links_v7 RENAME TO links",
  };
  ORLITH_TRY(exec_each(conn, rebuild));
  return lay_triggers_before_v12(conn);
}

Result<void> add_concepts_rowid_pk(sqlite::Connection& conn) {
  constexpr std::array<std::string_view, 12> teardown = {
      "DROP INDEX IF EXISTS idx_annotations_label",
      "DROP INDEX IF EXISTS idx_lc_tgt_active",
      "DROP TRIGGER IF EXISTS trg_concepts_monotonic_ra",
      "DROP TRIGGER IF EXISTS trg_concepts_log_insert",
      "DROP TRIGGER IF EXISTS trg_concepts_log_update",
      "DROP TRIGGER IF EXISTS trg_concepts_guard_delete",
      "DROP TRIGGER IF EXISTS trg_concepts_fts_insert",
      "DROP TRIGGER IF EXISTS trg_concepts_fts_update",
      "DROP TABLE IF EXISTS concepts_fts",
      CREATE_CONCEPTS_V8,
      // Each concept keeps its row identifier, so references by rowid stay true.
      "INSERT INTO concepts_v8 (rowid_pk, id, title, content, embedding_model, valid_from, valid_to, recorded_at, "
      "retired) SELECT rowid, id, title, content, embedding_model, valid_from, valid_to, recorded_at, retired "
      "FROM concepts ORDER BY rowid",
      // `concepts` is the parent of the link and annotation references: this is why
      // the rung runs with foreign keys off.
      "DROP TABLE concepts",
  };
  ORLITH_TRY(exec_each(conn, teardown));
  ORLITH_TRY(exec(conn, "ALTER TABLE concepts_v8 RENAME TO concepts"));
  ORLITH_TRY(exec(conn, ddl::CREATE_CONCEPTS_FTS));
  ORLITH_TRY(lay_triggers_before_v12(conn));
  const std::array<std::string_view, 5> interim = {
      "DROP TRIGGER IF EXISTS trg_concepts_guard_delete",
      INTERIM_CONCEPTS_GUARD_DELETE,
      "DROP TRIGGER IF EXISTS trg_concepts_log_insert",
      INTERIM_CONCEPTS_LOG_INSERT,
      ddl::REBUILD_CONCEPTS_FTS,
  };
  return exec_each(conn, interim);
}

Result<void> gate_concepts_guard_on_marker(sqlite::Connection& conn) {
  return replace_triggers(conn, std::array<std::string_view, 1>{"trg_concepts_guard_delete"});
}

Result<void> gate_concepts_log_insert_on_marker(sqlite::Connection& conn) {
  // The current body names `branch_id`, which arrives only at rung 11 to 12. Creating
  // a trigger resolves nothing, no rung before then writes concepts or renames a
  // table, and rung 11 to 12 lays the body again after adding the columns.
  return replace_triggers(conn, std::array<std::string_view, 1>{"trg_concepts_log_insert"});
}

Result<void> add_links_archive_indices(sqlite::Connection& conn) {
  return indices<2>(conn, {"idx_links_recorded_at", "idx_links_target"});
}

Result<void> add_branch_storage(sqlite::Connection& conn) {
  ORLITH_TRY(exec(conn, ddl::CREATE_BRANCHES));
  ORLITH_TRY(seed_root_branch_at_wall_clock(conn));
  // A column with a REFERENCES clause and a non-null default can only be added with
  // foreign keys off; every existing row becomes a row of the trunk.
  for (std::string_view table : {"concepts", "links", "transaction_log"}) {
    const auto add = fmt::format("ALTER TABLE {} ADD COLUMN {}", table,
                                 "branch_id TEXT NOT NULL DEFAULT 'main' REFERENCES branches(branch_id)");
    ORLITH_TRY(exec(conn, add));
  }
  ORLITH_TRY(exec(conn, "DROP TABLE links_current"));
  ORLITH_TRY(exec(conn, ddl::CREATE_LINKS_CURRENT));
  ORLITH_TRY(indices<2>(conn, {"idx_lc_traversal_cover", "idx_lc_open_interval"}));
  constexpr std::array<std::string_view, 5> relaid = {"trg_concepts_log_insert", "trg_concepts_log_update",
                                                      "trg_links_log_insert", "trg_links_current_sync",
                                                      "trg_links_single_open"};
  ORLITH_TRY(replace_triggers(conn, relaid));
  constexpr std::array<std::string_view, 4> added = {"trg_concepts_cross_lineage", "trg_concepts_branch_immutable",
                                                     "trg_branches_frozen_update", "trg_branches_frozen_delete"};
  ORLITH_TRY(lay_current_triggers(conn, added));
  // The new table is keyed by lineage; it is refilled from `links` and proven by the
  // audit inside this rung's transaction.
  ORLITH_TRY(integrity::rebuild::rebuild_within(conn));
  return {};
}

Result<void> gate_branches_delete_guard(sqlite::Connection& conn) {
  return replace_triggers(conn, std::array<std::string_view, 1>{"trg_branches_frozen_delete"});
}

Result<void> add_lineage_cut_index(sqlite::Connection& conn) {
  return indices<1>(conn, {"idx_lc_lineage_cut"});
}

Result<void> add_links_lineage_key(sqlite::Connection& conn) {
  constexpr std::array<std::string_view, 4> rebuild = {
      CREATE_LINKS_V15,
      "INSERT INTO links_v15 (source_id, target_id, edge_type, valid_from, recorded_at, valid_to, weight, "
      "properties, branch_id) SELECT source_id, target_id, edge_type, valid_from, recorded_at, valid_to, weight, "
      "properties, branch_id FROM links",
      "DROP TABLE links",
      "ALTER TABLE links_v15 RENAME TO links",
  };
  ORLITH_TRY(exec_each(conn, rebuild));
  constexpr std::array<std::string_view, 4> link_triggers = {"trg_links_current_sync", "trg_links_single_open",
                                                             "trg_links_log_insert", "trg_links_guard_delete"};
  ORLITH_TRY(lay_current_triggers(conn, link_triggers));
  // Dropped with the old table.
  return indices<2>(conn, {"idx_links_recorded_at", "idx_links_target"});
}

Result<void> add_log_integrity(sqlite::Connection& conn) {
  // The row's gap test reads the present log, so a file whose log already lost rows
  // starts with the mark set.
  const std::array<std::string_view, 2> statements = {ddl::CREATE_LOG_INTEGRITY, ddl::LAY_LOG_INTEGRITY_ROW};
  ORLITH_TRY(exec_each(conn, statements));
  return lay_current_triggers(conn, std::array<std::string_view, 1>{"trg_txlog_mark_gap"});
}

Result<void> add_fold_partition_index(sqlite::Connection& conn) {
  return indices<1>(conn, {"idx_txlog_fold_partition"});
}

Result<void> add_branch_partition_indices(sqlite::Connection& conn) {
  return indices<2>(conn, {"idx_links_branch", "idx_txlog_branch"});
}

}  // namespace orlith::schema::migrations
