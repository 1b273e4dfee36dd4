// The version-18 triggers: each refusal and its text, the rows they log, the current
// belief they keep, the archive-session marker and the full-text sync.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <functional>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "schema/ddl.h"
#include "schema/refusals.h"
#include "schema/test_ledger.h"
#include "test_support.h"

namespace orlith::schema {
namespace {

using testing::at;
using testing::fresh_ledger;
using testing::kOpenEnd;
using testing::LinkRow;
using testing::write_branch;
using testing::write_concept;
using testing::write_link;

// The extended result code that every refusal case below must carry, compared as a plain integer.
constexpr int kTriggerRaise = 1811;

// Concepts a and b on 'main', lineage b1, and the open interval a -REL-> b from 0 s.
sqlite::Connection seeded_ledger() {
  auto conn = fresh_ledger();
  // The concepts are written before the link that names them. The link keeps LinkRow's defaults
  // apart from its stamp, so it is the open interval from at(0), recorded at at(2).
  ORLITH_ASSERT_OK(write_concept(conn, "a", at(1)));
  ORLITH_ASSERT_OK(write_concept(conn, "b", at(1)));
  ORLITH_ASSERT_OK(write_branch(conn, "b1"));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(2)}));
  return conn;
}

std::int64_t count(sqlite::Connection& conn, const std::string& sql) {
  // Asserts that the query succeeds and returns its single integer value.
  return ORLITH_ASSERT_OK(conn.query_int64(sql));
}

std::string text(sqlite::Connection& conn, const std::string& sql) {
  auto value = ORLITH_ASSERT_OK(conn.query_value(sql));
  if (!value || !std::holds_alternative<std::string>(*value)) return "<none>";
  return std::get<std::string>(*value);
}

void begin_session(sqlite::Connection& conn) {
  // The marker table is created inside an immediate transaction. The guard triggers look for it,
  // so their exemption lasts only until end_session.
  ORLITH_ASSERT_OK(conn.execute("BEGIN IMMEDIATE"));
  ORLITH_ASSERT_OK(conn.execute("CREATE TABLE orlith_archive_session (x)"));
}

void end_session(sqlite::Connection& conn) {
  // The marker is dropped before COMMIT, so the committed file never holds it and the guards are
  // armed again afterwards.
  ORLITH_ASSERT_OK(conn.execute("DROP TABLE orlith_archive_session"));
  ORLITH_ASSERT_OK(conn.execute("COMMIT"));
}

// One refused write: a label for failure output, the write to attempt, and the exact message its
// trigger must raise.
struct RefusalCase {
  const char* what;
  std::function<sqlite::Result<void>(sqlite::Connection&)> write;
  std::string_view refusal;
};

TEST(Triggers, RefuseWithTheirTexts) {
  // The SQL text is captured by value, so the returned write still holds it after the temporary
  // argument is gone.
  auto sql = [](std::string text) {
    return [text](sqlite::Connection& conn) { return conn.execute(text); };
  };
  const std::vector<RefusalCase> cases = {
      {"second open interval",
       [](sqlite::Connection& conn) {
         // The seeded row is open from at(0) on the same source, target, edge and lineage. A
         // second open start at at(3) is therefore a second open interval.
         return write_link(conn, LinkRow{.valid_from = at(3), .recorded_at = at(4)});
       },
       refusals::SINGLE_OPEN},
      {"concept stamp that does not advance",
       sql("UPDATE concepts SET title = 'x', recorded_at = '" + at(1) + "' WHERE id = 'a'"),
       refusals::RECORDED_AT_ORDER},
      {"concept stamp that goes back",
       sql("UPDATE concepts SET recorded_at = '" + at(0) + "' WHERE id = 'a'"), refusals::RECORDED_AT_ORDER},
      {"concept restated by another lineage (upsert)",
       [](sqlite::Connection& conn) { return write_concept(conn, "a", at(9), "b1"); }, refusals::CROSS_LINEAGE},
      {"concept lineage change",
       sql("UPDATE concepts SET branch_id = 'b1', recorded_at = '" + at(9) + "' WHERE id = 'a'"),
       refusals::BRANCH_PROVENANCE},
      {"lineage record update", sql("UPDATE branches SET created_at = created_at"), refusals::BRANCH_APPEND_ONLY},
      {"lineage record delete", sql("DELETE FROM branches WHERE branch_id = 'b1'"), refusals::BRANCH_APPEND_ONLY},
      {"link delete", sql("DELETE FROM links"), refusals::PHYSICAL_DELETE},
      {"concept delete", sql("DELETE FROM concepts WHERE id = 'a'"), refusals::PHYSICAL_DELETE},
      {"log delete", sql("DELETE FROM transaction_log"), refusals::PHYSICAL_DELETE},
  };
  // Each case gets a freshly seeded ledger, so a write that slips through cannot change the state
  // the later cases see.
  for (const auto& c : cases) {
    auto conn = seeded_ledger();
    // The log is counted beforehand, to show that a refused statement also leaves no log row
    // behind.
    const auto log_rows = count(conn, "SELECT COUNT(*) FROM transaction_log");
    auto result = c.write(conn);
    // ASSERT stops the whole test at the first write that is not refused, because the error fields
    // read next would not exist.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().extended_code, kTriggerRaise) << c.what;
    EXPECT_EQ(result.error().message, c.refusal) << c.what;
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM transaction_log"), log_rows) << c.what;
  }
}

TEST(Triggers, SingleOpenReadsTheCurrentBeliefPerLineage) {
  // Same source, target, edge and start as the seeded row, with a later stamp: a restatement, not
  // a second open interval.
  auto conn = seeded_ledger();
  // The same open interval again passes and leaves one current row.
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(3), .weight = 2.0}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM links_current"), 1);
  EXPECT_EQ(text(conn, "SELECT recorded_at FROM links_current"), at(3));
  // Another start on another lineage passes.
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.valid_from = at(5), .recorded_at = at(6), .branch = "b1"}));
  // Retire [0, open) to [0, 10): a later stamp closes the current row...
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(7), .valid_to = at(10)}));
  // The retirement keeps the start at(0) and closes the row at at(10). Its stamp at(7) is later
  // than the current at(3), so the current row takes the new valid_to.
  EXPECT_EQ(text(conn, "SELECT valid_to FROM links_current WHERE branch_id = 'main'"), at(10));
  // ...and a new open interval passes.
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.valid_from = at(10), .recorded_at = at(8)}));
  // Closed intervals are never this trigger's business.
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.valid_from = at(20), .recorded_at = at(9), .valid_to = at(21)}));
}

TEST(Triggers, CurrentRowKeepsTheLatestStamp) {
  auto conn = fresh_ledger();
  ORLITH_ASSERT_OK(write_concept(conn, "a", at(1)));
  ORLITH_ASSERT_OK(write_concept(conn, "b", at(1)));
  // Links on lineage b1 need its lineage record first.
  ORLITH_ASSERT_OK(write_branch(conn, "b1"));
  // t2 arrives before t1, on two lineages.
  for (const char* branch : {"main", "b1"}) {
    // For each lineage, the at(5) write lands first and the earlier at(4) write second. The
    // current row must keep the later stamp, not the last write.
    ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(5), .weight = 5.0, .branch = branch}));
    ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(4), .weight = 4.0, .branch = branch}));
  }
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM links_current"), 2);
  // Both lineages keep their own current row, each with weight 5.0 stamped at(5).
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM links_current WHERE weight = 5.0 AND recorded_at = '" + at(5) + "'"),
            2);
}

TEST(Triggers, ConceptUpdateWithLaterStampIsLogged) {
  auto conn = seeded_ledger();
  // The upsert on an existing id with the later stamp at(9) becomes an update, and the newest log
  // row records it as "U".
  ORLITH_ASSERT_OK(write_concept(conn, "a", at(9), "main", "renamed"));
  EXPECT_EQ(text(conn, "SELECT operation || ' ' || recorded_at FROM transaction_log ORDER BY seq_id DESC LIMIT 1"),
            "U " + at(9));
}

TEST(Triggers, LogPayloadsAsWritten) {
  auto conn = fresh_ledger();
  ORLITH_ASSERT_OK(write_concept(conn, "a", at(1), "main", "Alpha \"one\"", "first"));
  // Written directly to set valid_to, retired and embedding_model, which write_concept cannot.
  // Content is left out, and its payload below shows an empty string.
  ORLITH_ASSERT_OK(conn.execute("INSERT INTO concepts (id, title, valid_from, valid_to, recorded_at, retired, "
                                "embedding_model) VALUES ('b', 'Beta', '" +
                                at(0) + "', '" + at(30) + "', '" + at(1) + "', 1, 'mini_lm')"));
  ORLITH_ASSERT_OK(write_concept(conn, "a", at(2), "main", "Alpha", "second"));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(3), .weight = 0.5}));
  // The spaced properties text is logged in compact form, {"k":[1,2]}, while the title's quotes
  // stay escaped.
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.target = "a", .recorded_at = at(3), .properties = "{ \"k\": [1, 2] }"}));

  // Ordering by seq_id puts the log rows in write order, the same order as `expected`.
  auto stmt = ORLITH_ASSERT_OK(conn.prepare(
      "SELECT table_name, entity_id, operation, payload, recorded_at, branch_id FROM transaction_log ORDER BY seq_id"));
  std::vector<std::vector<std::string>> rows;
  while (ORLITH_ASSERT_OK(stmt.step())) {
    std::vector<std::string> row;
    for (int i = 0; i < 6; ++i) row.push_back(ORLITH_ASSERT_OK(stmt.text(i)));
    rows.push_back(row);
  }
  const std::string from = at(0);
  // Concept payloads carry "v":2 and link payloads "v":1. A link's entity_id joins source, target,
  // edge and start with '|', and an unset valid_to is logged as the open-end sentinel.
  const std::vector<std::vector<std::string>> expected = {
      {"concepts", "a", "I",
       R"({"v":2,"title":"Alpha \"one\"","content":"first","valid_from":")" + from +
           R"(","valid_to":"9999-12-31T23:59:59.999999Z","retired":0,"embedding_model":null})",
       at(1), "main"},
      {"concepts", "b", "I",
       R"({"v":2,"title":"Beta","content":"","valid_from":")" + from + R"(","valid_to":")" + at(30) +
           R"(","retired":1,"embedding_model":"mini_lm"})",
       at(1), "main"},
      {"concepts", "a", "U",
       R"({"v":2,"title":"Alpha","content":"second","valid_from":")" + from +
           R"(","valid_to":"9999-12-31T23:59:59.999999Z","retired":0,"embedding_model":null})",
       at(2), "main"},
      {"links", "a|b|REL|" + from, "I",
       R"({"v":1,"source_id":"a","target_id":"b","edge_type":"REL","valid_from":")" + from +
           R"(","valid_to":"9999-12-31T23:59:59.999999Z","weight":0.5,"properties":{}})",
       at(3), "main"},
      {"links", "a|a|REL|" + from, "I",
       R"({"v":1,"source_id":"a","target_id":"a","edge_type":"REL","valid_from":")" + from +
           R"(","valid_to":"9999-12-31T23:59:59.999999Z","weight":1.0,"properties":{"k":[1,2]}})",
       at(3), "main"},
  };
  EXPECT_EQ(rows, expected);
}

TEST(Triggers, MalformedPropertiesFailTheLinkInsert) {
  auto conn = seeded_ledger();
  // A closed interval at at(40) to at(41) keeps the single-open rule out of the way, so only the
  // JSON parse can refuse it.
  auto result = write_link(conn, LinkRow{.valid_from = at(40), .valid_to = at(41), .properties = "{oops"});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("malformed JSON"), std::string::npos) << result.error().message;
  // Only the seeded link remains: the refused insert stored nothing.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM links"), 1);
}

// The weight read back from the log must be the stored double, bit for bit.
TEST(Triggers, LinkPayloadWeightRoundTripsExactly) {
  // Edge values: a sum with a rounding error, the smallest subnormal, the smallest normal, the
  // largest finite, zero and a long decimal.
  std::vector<double> weights = {0.1 + 0.2, 1e308, 0.1, 1.0 / 3.0, 5e-324, 2.2250738585072014e-308,
                                 1.7976931348623157e308, 0.0, 123456789.123456789};
  // A fixed seed gives the same weights on every run.
  std::mt19937_64 random(18);
  while (weights.size() < 3000) {
    // Shifting right by one clears the sign bit before the bits are read as a double. NaN and
    // infinity are dropped, so only finite non-negative weights remain.
    double w = std::bit_cast<double>(random() >> 1);  // sign bit clear
    if (std::isfinite(w)) weights.push_back(w);
  }
  auto conn = seeded_ledger();
  // One transaction covers all 3000 inserts, so they commit once rather than once per insert.
  ORLITH_ASSERT_OK(conn.execute("BEGIN"));
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // A distinct edge type per weight gives every link its own key, so each has exactly one log
    // row to join to.
    ORLITH_ASSERT_OK(write_link(conn, LinkRow{.edge_type = "W" + std::to_string(i), .weight = weights[i]}));
  }
  ORLITH_ASSERT_OK(conn.execute("COMMIT"));
  // The join key rebuilds the log's entity_id, and GLOB 'W*' leaves out the seeded REL link.
  auto stmt = ORLITH_ASSERT_OK(conn.prepare(
      "SELECT l.weight, t.payload FROM links l JOIN transaction_log t "
      "ON t.entity_id = l.source_id || '|' || l.target_id || '|' || l.edge_type || '|' || l.valid_from "
      "WHERE l.edge_type GLOB 'W*'"));
  std::size_t checked = 0;
  while (ORLITH_ASSERT_OK(stmt.step())) {
    double stored = ORLITH_ASSERT_OK(stmt.real(0));
    auto payload = nlohmann::json::parse(ORLITH_ASSERT_OK(stmt.text(1)));
    double logged = payload.at("weight").get<double>();
    // Bits are compared rather than values, so any change made by formatting or parsing the weight
    // is caught, including a zero's sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(logged), std::bit_cast<std::uint64_t>(stored))
        << stored << " logged as " << payload.at("weight").dump();
    ++checked;
  }
  // The count shows that every weight was found in the log, not just that the weights found
  // matched.
  EXPECT_EQ(checked, weights.size());
}

TEST(Triggers, ArchiveSessionLetsDeletesThroughAndMarksTheGap) {
  auto conn = seeded_ledger();
  begin_session(conn);
  // Inside the session, deletes of log rows, links and lineage records all pass the guards.
  ORLITH_ASSERT_OK(conn.execute("DELETE FROM transaction_log WHERE table_name = 'links'"));
  ORLITH_ASSERT_OK(conn.execute("DELETE FROM links"));
  ORLITH_ASSERT_OK(conn.execute("DELETE FROM branches WHERE branch_id = 'b1'"));
  // A rehydrated concept is indexed but not logged again.
  const auto log_rows = count(conn, "SELECT COUNT(*) FROM transaction_log");
  // Concept c is new, so this upsert is an insert. The session stops the insert from being logged
  // but not from being indexed for full text.
  ORLITH_ASSERT_OK(write_concept(conn, "c", at(5), "main", "rehydrated"));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM transaction_log"), log_rows);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM concepts_fts WHERE concepts_fts MATCH 'rehydrated'"), 1);
  // Deleting a concept also removes its full-text entry.
  ORLITH_ASSERT_OK(conn.execute("DELETE FROM concepts WHERE id = 'c'"));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM concepts_fts WHERE concepts_fts MATCH 'rehydrated'"), 0);
  // Updates inside a session are logged.
  ORLITH_ASSERT_OK(write_concept(conn, "a", at(6), "main", "updated"));
  // Only the update adds a log row: one more than the count taken before the insert.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM transaction_log"), log_rows + 1);
  end_session(conn);
  // After the session closes, log_integrity records that log rows were removed.
  EXPECT_EQ(count(conn, "SELECT rows_removed FROM log_integrity"), 1);
  // Outside the session the guards are armed again.
  EXPECT_FALSE(conn.execute("DELETE FROM transaction_log"));
}

TEST(Triggers, FullTextFollowsConceptWrites) {
  auto conn = fresh_ledger();
  // Counts the concepts whose full-text entry matches `term`. The term is spliced into the SQL
  // unquoted, so it must be a plain word.
  auto hits = [&](const char* term) {
    return count(conn, std::string("SELECT COUNT(*) FROM concepts_fts WHERE concepts_fts MATCH '") + term + "'");
  };
  ORLITH_ASSERT_OK(write_concept(conn, "a", at(1), "main", "granite", "quarry stone"));
  ORLITH_ASSERT_OK(write_concept(conn, "b", at(1), "main", "basalt", "volcanic stone"));
  EXPECT_EQ(hits("granite"), 1);
  EXPECT_EQ(hits("stone"), 2);
  // Updating a's title and content must drop its old terms, so "stone" then matches only b.
  ORLITH_ASSERT_OK(write_concept(conn, "a", at(2), "main", "marble", "metamorphic"));
  EXPECT_EQ(hits("granite"), 0);
  EXPECT_EQ(hits("quarry"), 0);
  EXPECT_EQ(hits("marble"), 1);
  EXPECT_EQ(hits("stone"), 1);
  // The full-text row for a shares its rowid with a's rowid_pk in concepts.
  EXPECT_EQ(text(conn, "SELECT CAST(rowid AS TEXT) FROM concepts_fts WHERE concepts_fts MATCH 'marble'"),
            text(conn, "SELECT CAST(rowid_pk AS TEXT) FROM concepts WHERE id = 'a'"));
  // The index agrees with its content table.
  ORLITH_ASSERT_OK(conn.execute("INSERT INTO concepts_fts (concepts_fts) VALUES ('integrity-check')"));
}

// The single-open check and the current-row upsert must each be one index probe: a
// plan that scans the lineage makes every batch quadratic. Counted in VM steps of one
// insert (trigger programs included) with few and with many open edges stored.
TEST(Triggers, LinkInsertCostDoesNotGrowWithTheLineage) {
  auto conn = fresh_ledger();
  // Sixty concepts, n0 to n59, to serve as link endpoints.
  for (int i = 0; i < 60; ++i) ORLITH_ASSERT_OK(write_concept(conn, "n" + std::to_string(i), at(1)));
  auto stmt = ORLITH_ASSERT_OK(conn.prepare(
      "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at) VALUES (?1, ?2, 'REL', ?3, ?4)"));
  int next = 0;
  auto insert = [&]() {
    // Insert number k links n(k mod 60) to n(k / 60), so all 3000 pairs differ, and each stays
    // open from at(0).
    const std::vector<sqlite::Value> row{"n" + std::to_string(next % 60), "n" + std::to_string(next / 60),
                                         at(0), at(2)};
    ++next;
    ORLITH_ASSERT_OK(stmt.bind_all(row));
    ORLITH_ASSERT_OK(stmt.run());
    // The statement is reset after each run so it can be bound and run again.
    stmt.reset();
  };
  auto steps_of_one_insert = [&]() {
    // Passing 1 returns the counter and zeroes it, so the read after the insert counts only this
    // insert's steps, trigger programs included.
    sqlite3_stmt_status(stmt.handle(), SQLITE_STMTSTATUS_VM_STEP, 1);
    insert();
    return sqlite3_stmt_status(stmt.handle(), SQLITE_STMTSTATUS_VM_STEP, 0);
  };
  ORLITH_ASSERT_OK(conn.execute("BEGIN"));
  while (next < 60) insert();
  // Measured as the 61st insert, with 60 open edges stored.
  const int few = steps_of_one_insert();
  while (next < 3000) insert();
  // Measured as the 3001st insert. A plan that scanned the lineage would cost about fifty times
  // more here; an index probe stays near the first figure.
  const int many = steps_of_one_insert();
  ORLITH_ASSERT_OK(conn.execute("COMMIT"));
  EXPECT_LT(many, few * 2) << "steps with 60 edges: " << few << ", with 3000: " << many;
}

TEST(Triggers, EveryGuardProbesTheMarkerAndEveryStatementNamesItself) {
  for (auto name : {"trg_concepts_log_insert", "trg_concepts_guard_delete", "trg_branches_frozen_delete",
                    "trg_links_guard_delete", "trg_txlog_guard_delete"}) {
    // Finds the trigger statement that carries this name. ASSERT stops if none does, because the
    // lookup's value is read next.
    auto statement = ddl::statement_naming(ddl::TRIGGERS, name);
    ASSERT_TRUE(statement) << name;
    EXPECT_NE(statement->find(ddl::ARCHIVE_SESSION_MARKER), std::string_view::npos) << name;
  }
  for (auto statement : ddl::TRIGGERS) {
    // Every trigger statement must begin with this prefix, so laying the DDL again skips triggers
    // that already exist.
    EXPECT_TRUE(statement.starts_with("CREATE TRIGGER IF NOT EXISTS trg_")) << statement;
  }
}

}  // namespace
}  // namespace orlith::schema
