// The climb from historical files to version 18: each ends with the catalogue of a new
// file and its rows intact; refusals and failing rungs leave the file at the last
// committed version with foreign keys on.
#include "schema/rungs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "integrity/audit.h"
#include "schema/fixtures/historic.h"
#include "schema/migrations.h"
#include "schema/test_ledger.h"
#include "test_support.h"

namespace orlith::schema::migrations {
namespace {

using orlith::testing::TempDir;
using orlith::testing::writer;
namespace historic = orlith::testing::historic;

std::string render(const sqlite::Value& value) {
  struct {
    std::string operator()(sqlite::Null) const { return "NULL"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return fmt::format("{}r", v); }
    std::string operator()(const std::string& v) const { return fmt::format("'{}'", v); }
    std::string operator()(const sqlite::Blob& v) const { return fmt::format("blob({})", v.size()); }
  } visit;
  return std::visit(visit, value);
}

// Every row of `sql`, its values rendered with their storage class and joined.
std::vector<std::string> rows(sqlite::Connection& conn, std::string_view sql, std::string_view param = {}) {
  auto stmt = ORLITH_ASSERT_OK(conn.prepare(sql));
  if (!param.empty()) ORLITH_ASSERT_OK(stmt.bind(1, std::string(param)));
  std::vector<std::string> out;
  while (ORLITH_ASSERT_OK(stmt.step())) {
    std::string row;
    for (int i = 0; i < stmt.column_count(); ++i) row += (i ? " | " : "") + render(stmt.value(i));
    out.push_back(row);
  }
  return out;
}

// What the schema is, as far as a reader or writer can tell: every object by type and
// name, the stored statements of indices and triggers, and each table's columns and
// references. Table statements are left out: renamed and altered tables are stored
// in another spelling of the same definition.
std::vector<std::string> catalogue(sqlite::Connection& conn) {
  std::vector<std::string> out;
  for (const auto& object : rows(conn, "SELECT type, name, tbl_name, CASE type WHEN 'table' THEN '' ELSE "
                                       "COALESCE(sql, '') END FROM sqlite_master ORDER BY type, name")) {
    out.push_back(object);
  }
  for (const auto& table : rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const auto name = table.substr(1, table.size() - 2);
    for (const auto& column : rows(conn, "SELECT * FROM pragma_table_info(?1)", name)) {
      out.push_back(name + " column " + column);
    }
    for (const auto& reference : rows(conn, "SELECT * FROM pragma_foreign_key_list(?1)", name)) {
      out.push_back(name + " references " + reference);
    }
  }
  return out;
}

std::vector<std::string> new_file_catalogue() {
  TempDir dir;
  auto conn = writer(dir.file("new.db"));
  ORLITH_ASSERT_OK(run(conn));
  return catalogue(conn);
}

std::int64_t count(sqlite::Connection& conn, std::string_view sql) {
  return ORLITH_ASSERT_OK(conn.query_int64(sql));
}

TEST(Ladder, TriggersBeforeLineagesKeepTheOldBodiesOfTheLineageEraNames) {
  std::vector<std::string> names;
  for (std::string_view statement : triggers_before_v12()) {
    names.push_back(catalogue::names_after(std::array{statement}, "create trigger if not exists ").at(0));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"trg_concepts_monotonic_ra", "trg_concepts_guard_delete",
                                             "trg_links_guard_delete", "trg_txlog_guard_delete",
                                             "trg_concepts_fts_insert", "trg_concepts_fts_update",
                                             "trg_concepts_fts_delete", "trg_links_current_sync",
                                             "trg_links_single_open", "trg_concepts_log_insert",
                                             "trg_concepts_log_update", "trg_links_log_insert"}));
  for (std::string_view statement : triggers_before_v12()) {
    EXPECT_EQ(statement.find("branch_id"), std::string_view::npos) << statement;
  }
}

// Every version the ladder climbs from: the file ends with the catalogue of a new file,
// keeps its concepts (under their old row identifiers), edges, log and annotations,
// puts every row on the trunk, and has a full-text index and a current-edge table that
// agree with what they index.
TEST(Ladder, HistoricFilesClimbToTheSchemaOfANewFile) {
  const auto expected_catalogue = new_file_catalogue();
  for (std::uint32_t version = 2; version <= 17; ++version) {
    SCOPED_TRACE(fmt::format("from version {}", version));
    TempDir dir;
    auto conn = writer(dir.file("old.db"));
    historic::lay_schema(conn, version);
    historic::write_history(conn, version);
    // One file has lost log rows to an archive before the gap mark existed.
    const bool log_gap = version == 14;
    if (log_gap) ORLITH_ASSERT_OK(conn.execute("UPDATE sqlite_sequence SET seq = seq + 2"));

    const auto concepts = rows(conn, "SELECT rowid, id, title, content, embedding_model, valid_from, valid_to, "
                                     "recorded_at, retired FROM concepts ORDER BY rowid");
    const auto links = rows(conn, "SELECT source_id, target_id, edge_type, valid_from, recorded_at, valid_to, weight, "
                                  "properties FROM links ORDER BY 1, 2, 3, 4, 5");
    const auto log = rows(conn, "SELECT seq_id, table_name, entity_id, operation, payload, recorded_at "
                                "FROM transaction_log ORDER BY seq_id");
    const std::string annotations_query = "SELECT * FROM analytics_annotations";
    const auto annotations = version >= 3 ? rows(conn, annotations_query) : std::vector<std::string>{};
    ASSERT_EQ(log.size(), 8u);

    auto climbed = run(conn);
    ASSERT_TRUE(climbed) << climbed.error().message();
    EXPECT_EQ(*climbed, (Climb{version, 18}));
    EXPECT_EQ(ORLITH_ASSERT_OK(read_user_version(conn)), 18u);
    EXPECT_EQ(count(conn, "PRAGMA foreign_keys"), 1);
    EXPECT_TRUE(rows(conn, "PRAGMA foreign_key_check").empty());
    EXPECT_EQ(catalogue(conn), expected_catalogue);

    EXPECT_EQ(rows(conn, "SELECT rowid_pk, id, title, content, embedding_model, valid_from, valid_to, recorded_at, "
                         "retired FROM concepts ORDER BY rowid_pk"),
              concepts);
    EXPECT_EQ(rows(conn, "SELECT source_id, target_id, edge_type, valid_from, recorded_at, valid_to, weight, "
                         "properties FROM links ORDER BY 1, 2, 3, 4, 5"),
              links);
    EXPECT_EQ(rows(conn, "SELECT seq_id, table_name, entity_id, operation, payload, recorded_at "
                         "FROM transaction_log ORDER BY seq_id"),
              log);
    if (version >= 3) {
      EXPECT_EQ(rows(conn, annotations_query), annotations);
    }
    EXPECT_EQ(rows(conn, "SELECT DISTINCT branch_id FROM concepts UNION SELECT DISTINCT branch_id FROM links "
                         "UNION SELECT DISTINCT branch_id FROM links_current "
                         "UNION SELECT DISTINCT branch_id FROM transaction_log"),
              std::vector<std::string>{"'main'"});
    EXPECT_EQ(rows(conn, "SELECT branch_id, parent_id, forked_at FROM branches"),
              std::vector<std::string>{"'main' | NULL | NULL"});

    EXPECT_EQ(ORLITH_ASSERT_OK(integrity::audit::audit_current(conn)), 0u);
    EXPECT_EQ(rows(conn, "SELECT target_id, valid_to, weight, recorded_at FROM links_current ORDER BY target_id"),
              (std::vector<std::string>{
                  "'b' | '2024-01-01T00:00:05.000000Z' | 1r | '2024-01-01T00:00:06.000000Z'",
                  fmt::format("'c' | '9999-12-31T23:59:59.999999Z' | {}r | '2024-01-01T00:00:08.000000Z'", 0.1 + 0.2)}));

    ORLITH_ASSERT_OK(conn.execute("INSERT INTO concepts_fts (concepts_fts) VALUES ('integrity-check')"));
    EXPECT_EQ(rows(conn, "SELECT rowid FROM concepts_fts WHERE concepts_fts MATCH 'prime OR gamma' ORDER BY rowid"),
              (std::vector<std::string>{"5", "7"}));
    EXPECT_EQ(count(conn, "SELECT rows_removed FROM log_integrity WHERE id = 1"), log_gap ? 1 : 0);
  }
}

// The weight test reads the whole table before anything is copied: the file stays at 6
// with its rows, also when it climbed to 6 in the same run.
TEST(Ladder, WeightsTheSeventhVersionRejectsStopTheClimbAtSix) {
  struct Case {
    std::uint32_t version;
    std::vector<std::pair<std::string, sqlite::Value>> weights;  // target, raw weight
    std::string found;  // count and example of the reason
  };
  const Case cases[] = {
      {6, {{"b", -0.5}}, "1 row(s) in `links` hold a weight the v7 constraint rejects, e.g. a -> b (REL) weight=-0.5"},
      {6, {{"c", std::string("heavy")}},
       "1 row(s) in `links` hold a weight the v7 constraint rejects, e.g. a -> c (REL) weight=heavy"},
      {2, {{"b", std::string("heavy")}, {"c", -1.0}},
       "2 row(s) in `links` hold a weight the v7 constraint rejects, e.g. a -> b (REL) weight=heavy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found);
    TempDir dir;
    auto conn = writer(dir.file("old.db"));
    historic::lay_schema(conn, c.version);
    historic::write_history(conn, c.version);
    for (const auto& [target, weight] : c.weights) historic::write_raw_weight(conn, target, weight);
    const auto links = rows(conn, "SELECT * FROM links ORDER BY rowid");

    auto refused = run(conn);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              DbError::migration(
                  7, "step \"links-weight-check\": migration to v7 failed: " + c.found +
                         ". Copying them verbatim is impossible and altering them would violate Doctrine III, so this "
                         "migration refuses rather than choosing on your behalf. These rows were writable through "
                         "`assert_edge` before v7 (\u00a74.7) \u2014 decide what they were meant to assert, archive "
                         "them, and retry."));
    EXPECT_EQ(ORLITH_ASSERT_OK(read_user_version(conn)), 6u);
    EXPECT_EQ(rows(conn, "SELECT * FROM links ORDER BY rowid"), links);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'links_v7'"), 0);
    // The rungs below the refused one stay committed.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('analytics_annotations', "
                          "'concepts_fts', 'idx_lc_open_interval')"),
              3);
    EXPECT_FALSE(conn.in_transaction());
  }
}

// A reference left dangling by an old build surfaces when a rung suspends foreign keys:
// the rung is rolled back whole, the file stays at 11 and enforcement is on again.
TEST(Ladder, DanglingReferenceFailsTheSuspendingRungAndLeavesTheFileAtEleven) {
  TempDir dir;
  auto conn = writer(dir.file("old.db"));
  historic::lay_schema(conn, 11);
  historic::write_history(conn, 11);
  ORLITH_ASSERT_OK(conn.execute("PRAGMA foreign_keys = OFF"));
  ORLITH_ASSERT_OK(conn.execute(
      "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at) "
      "VALUES ('a', 'ghost', 'REL', '2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:40.000000Z')"));
  ORLITH_ASSERT_OK(conn.execute("PRAGMA foreign_keys = ON"));
  const auto before = rows(conn, "SELECT type, name, sql FROM sqlite_master ORDER BY name");

  auto failed = run(conn);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            DbError::migration(12, "step \"branch-storage\": migration to v12 failed: step \"branch-storage\" "
                                   "suspended foreign keys and left a violation in \"links\"; the rung is wrong, "
                                   "not the check"));
  EXPECT_EQ(ORLITH_ASSERT_OK(read_user_version(conn)), 11u);
  EXPECT_EQ(rows(conn, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(count(conn, "PRAGMA foreign_keys"), 1);
  EXPECT_FALSE(conn.in_transaction());
}

}  // namespace
}  // namespace orlith::schema::migrations
