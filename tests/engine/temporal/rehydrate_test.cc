// Rehydration: archived concepts come back with their stored values and keys where
// the keys are free, leave the archive, write no log row; a refused list brings back
// nothing at all.
#include "temporal/rehydrate.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <vector>

#include "temporal/archive.h"
#include "temporal/archive_ledger.h"
#include "temporal/archive_steps.h"
#include "temporal/lineage_archive.h"

namespace orlith::temporal::archive {
namespace {

using testing::ArchiveLedger;
using testing::sec;

const std::string kStamp = "2024-06-01T00:00:00.000000Z";
constexpr std::string_view kEnded = "2021-01-01T00:00:00.000000Z";
// The rehydrations' own stamp, after every stamp the fixtures write.
constexpr std::string_view kNow = "2024-07-01T00:00:00.000000Z";

std::int64_t attached_cold(ArchiveLedger& l) {
  return l.count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'cold'");
}

TEST(Rehydrate, NothingToDoWithoutIdsOrWithoutAnArchive) {
  ArchiveLedger l;
  const std::vector<std::string> ids{"x"};
  EXPECT_EQ(ORLITH_ASSERT_OK(rehydrate(l.conn(), {}, l.cold_path(), kNow)), RehydrateReport{});
  EXPECT_EQ(ORLITH_ASSERT_OK(rehydrate(l.conn(), ids, l.cold_path(), kNow)), RehydrateReport{});
  EXPECT_FALSE(std::filesystem::exists(l.cold_path()));  // nothing attached, so nothing created
  std::ofstream(l.cold_path()).close();
  EXPECT_EQ(ORLITH_ASSERT_OK(rehydrate(l.conn(), ids, l.cold_path(), kNow)), RehydrateReport{});
  EXPECT_EQ(std::filesystem::file_size(l.cold_path()), 0u);
  EXPECT_EQ(attached_cold(l), 0);
}

// a, x1, x2 and h on the trunk; x1, x2 and h are archived, and h is then minted again
// under x1's old key; c is minted on b1, and b1 is archived whole.
class Archived : public ::testing::Test {
 protected:
  void SetUp() override {
    l.concept_row("a", sec(1));
    for (const char* id : {"x1", "x2", "h"}) {
      l.concept_row(id, sec(1));
      l.retire_concept(id, sec(2), kEnded);
    }
    x1_key = l.count("SELECT rowid_pk FROM concepts WHERE id = 'x1'");
    x2_key = l.count("SELECT rowid_pk FROM concepts WHERE id = 'x2'");
    ORLITH_ASSERT_OK(archive(l.conn(), sec(30), kStamp, l.cold_path()));
    l.fork("b1", "main", sec(31));
    l.concept_row("c", sec(32), "b1");
    ORLITH_ASSERT_OK(archive_branch(l.conn(), "b1", kStamp, l.cold_path()));
    const std::array<sqlite::Value, 1> key{x1_key};
    ORLITH_ASSERT_OK(l.conn().execute(
        "INSERT INTO concepts (rowid_pk, id, title, valid_from, recorded_at) "
        "VALUES (?1, 'h', 'h', '2020-01-01T00:00:00.000000Z', '2024-01-01T00:00:34.000000Z')",
        key));
  }

  std::string cold_ids() {
    return l.cold_text("SELECT group_concat(id, ',') FROM (SELECT id FROM concepts ORDER BY id)");
  }

  ArchiveLedger l;
  std::int64_t x1_key = 0;
  std::int64_t x2_key = 0;
};

TEST_F(Archived, ARefusedListBringsBackNothing) {
  const struct {
    const char* name;
    std::vector<std::string> ids;
    DbError want;
  } cases[] = {
      {"a concept of an archived lineage", {"x1", "c"}, DbError::branch_archived("b1", "c")},
      {"an identifier listed twice", {"x1", "x1"}, DbError(sqlite::Error{})},
      {"an identifier that is hot again", {"x2", "h"}, DbError(sqlite::Error{})},
  };
  const std::int64_t hot = l.count("SELECT COUNT(*) FROM concepts");
  for (const auto& c : cases) {
    auto result = rehydrate(l.conn(), c.ids, l.cold_path(), kNow);
    ASSERT_FALSE(result) << c.name;
    if (c.want.kind() == error::Kind::Engine) {
      EXPECT_EQ(result.error().kind(), error::Kind::Engine) << c.name << ": " << result.error().message();
    } else {
      EXPECT_EQ(result.error(), c.want) << c.name << ": " << result.error().message();
    }
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM concepts"), hot) << c.name;
    EXPECT_EQ(cold_ids(), "c,h,x1,x2") << c.name;
    EXPECT_EQ(attached_cold(l), 0) << c.name;
  }
}

TEST_F(Archived, ConceptsComeBackAsTheyWereArchived) {
  const std::int64_t log_rows = l.count("SELECT COUNT(*) FROM transaction_log");
  const std::vector<std::string> ids{"x2", "unknown", "x1"};
  auto report = ORLITH_ASSERT_OK(rehydrate(l.conn(), ids, l.cold_path(), kNow));
  EXPECT_EQ(report, (RehydrateReport{2, 1}));

  EXPECT_EQ(l.count("SELECT rowid_pk FROM concepts WHERE id = 'x2'"), x2_key);
  EXPECT_NE(l.count("SELECT rowid_pk FROM concepts WHERE id = 'x1'"), x1_key);
  EXPECT_EQ(l.text("SELECT group_concat(recorded_at || ' ' || valid_to || ' ' || retired || ' ' || branch_id, ',') "
                   "FROM concepts WHERE id IN ('x1', 'x2')"),
            sec(2) + " " + std::string(kEnded) + " 1 main," + sec(2) + " " + std::string(kEnded) + " 1 main");
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM transaction_log"), log_rows);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM concepts_fts WHERE concepts_fts MATCH 'x1 OR x2'"), 2);
  EXPECT_EQ(cold_ids(), "c,h");

  EXPECT_EQ(ORLITH_ASSERT_OK(rehydrate(l.conn(), ids, l.cold_path(), kNow)), RehydrateReport{});
  EXPECT_EQ(attached_cold(l), 0);
}

// A rehydration cut short between the ledger's commit and the archive's leaves the
// concept in both files: the next rehydration of it takes it out of the archive.
TEST_F(Archived, AConceptLeftInBothFilesIsTakenOutOfTheArchive) {
  const std::array<sqlite::Value, 1> cold{l.cold_path()};
  ORLITH_ASSERT_OK(l.conn().execute("ATTACH DATABASE ?1 AS left_behind", cold));
  ORLITH_ASSERT_OK(create_marker(l.conn()));
  ORLITH_ASSERT_OK(l.conn().execute(
      "INSERT INTO concepts (rowid_pk, id, title, content, embedding_model, valid_from, valid_to, recorded_at, "
      "retired, branch_id) SELECT rowid_pk, id, title, content, embedding_model, valid_from, valid_to, recorded_at, "
      "retired, branch_id FROM left_behind.concepts WHERE id = 'x2'"));
  ORLITH_ASSERT_OK(drop_marker(l.conn()));
  ORLITH_ASSERT_OK(l.conn().execute("DETACH DATABASE left_behind"));

  const std::vector<std::string> ids{"x2", "x1"};
  EXPECT_EQ(ORLITH_ASSERT_OK(rehydrate(l.conn(), ids, l.cold_path(), kNow)), (RehydrateReport{2, 1}));
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM concepts WHERE id = 'x2'"), 1);
  EXPECT_EQ(l.count("SELECT rowid_pk FROM concepts WHERE id = 'x2'"), x2_key);
  EXPECT_EQ(cold_ids(), "c,h");
}

// b1 forked again after c was archived with the earlier b1: c comes onto the new b1,
// stamped and logged as the rehydration's own belief, while x1 beside it comes back
// quietly as it was archived. (h holds the old key of both.)
TEST_F(Archived, ALineageForkedAgainTakesInItsNamesConcepts) {
  l.fork("b1", "main", "2024-06-02T00:00:00.000000Z");
  const std::int64_t log_rows = l.count("SELECT COUNT(*) FROM transaction_log");
  const std::vector<std::string> ids{"c", "x1"};
  EXPECT_EQ(ORLITH_ASSERT_OK(rehydrate(l.conn(), ids, l.cold_path(), kNow)), (RehydrateReport{2, 2}));

  EXPECT_EQ(l.text("SELECT group_concat(id || ' ' || recorded_at || ' ' || branch_id, ',') "
                   "FROM (SELECT * FROM concepts WHERE id IN ('c', 'x1') ORDER BY id)"),
            "c " + std::string(kNow) + " b1,x1 " + sec(2) + " main");
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM transaction_log"), log_rows + 1);
  EXPECT_EQ(l.text("SELECT entity_id || ' ' || operation || ' ' || recorded_at || ' ' || branch_id "
                   "FROM transaction_log ORDER BY seq_id DESC LIMIT 1"),
            "c I " + std::string(kNow) + " b1");
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'orlith_archive_session'"), 0);
  EXPECT_EQ(cold_ids(), "h,x2");
  EXPECT_EQ(ORLITH_ASSERT_OK(rehydrate(l.conn(), ids, l.cold_path(), kNow)), RehydrateReport{});
}

// A taking-in cut short between the two files' commits left c hot on the new b1, under
// that rehydration's stamp: the next one only takes it out of the archive. A c written
// on the new b1 with other values is hot again, and refused as such.
TEST_F(Archived, AConceptTakenInAndLeftInTheArchiveIsTakenOut) {
  l.fork("b1", "main", "2024-06-02T00:00:00.000000Z");
  const struct {
    const char* name;
    const char* title;
    std::optional<RehydrateReport> want;  // none: Engine
  } cases[] = {
      {"written again", "'another title'", std::nullopt},
      {"cut short", "title", RehydrateReport{1, 0}},
  };
  for (const auto& c : cases) {
    const std::array<sqlite::Value, 1> cold{l.cold_path()};
    ORLITH_ASSERT_OK(l.conn().execute("ATTACH DATABASE ?1 AS left_behind", cold));
    ORLITH_ASSERT_OK(l.conn().execute(
        std::string("INSERT INTO concepts (id, title, content, embedding_model, valid_from, valid_to, "
                    "recorded_at, retired, branch_id) SELECT id, ") +
        c.title +
        ", content, embedding_model, valid_from, valid_to, '2024-06-03T00:00:00.000000Z', retired, branch_id "
        "FROM left_behind.concepts WHERE id = 'c'"));
    ORLITH_ASSERT_OK(l.conn().execute("DETACH DATABASE left_behind"));
    const std::int64_t log_rows = l.count("SELECT COUNT(*) FROM transaction_log");

    const std::vector<std::string> ids{"c"};
    auto result = rehydrate(l.conn(), ids, l.cold_path(), kNow);
    if (c.want) {
      EXPECT_EQ(ORLITH_ASSERT_OK(std::move(result)), *c.want) << c.name;
      EXPECT_EQ(cold_ids(), "h,x1,x2") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind(), error::Kind::Engine) << c.name << ": " << result.error().message();
      EXPECT_EQ(cold_ids(), "c,h,x1,x2") << c.name;
      // Out of the way for the next case, as a retirement could not be.
      ORLITH_ASSERT_OK(create_marker(l.conn()));
      ORLITH_ASSERT_OK(l.conn().execute("DELETE FROM concepts WHERE id = 'c'"));
      ORLITH_ASSERT_OK(drop_marker(l.conn()));
    }
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM transaction_log"), log_rows) << c.name;
  }
}

// An archive written before lineages has no branch_id: its concepts are the trunk's.
// Its ledger climbed from before lineages too, so its history is older than its trunk.
TEST(Rehydrate, APreLineageArchiveHoldsTrunkConcepts) {
  ArchiveLedger l;
  l.concept_row("a", sec(1));
  {
    auto cold = ORLITH_ASSERT_OK(sqlite::Connection::open(l.cold_path(), sqlite::OpenMode::ReadWriteCreate));
    ORLITH_ASSERT_OK(cold.execute_script(
        "CREATE TABLE concepts (rowid_pk INTEGER, id TEXT NOT NULL PRIMARY KEY, title TEXT NOT NULL, "
        "content TEXT NOT NULL DEFAULT '', embedding_model TEXT, valid_from TEXT NOT NULL, valid_to TEXT NOT NULL, "
        "recorded_at TEXT NOT NULL, retired INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO concepts VALUES (7, 'old', 't', 'c', 'm1', '2020-01-01T00:00:00.000000Z', "
        "'2021-01-01T00:00:00.000000Z', '2023-01-01T00:00:00.000000Z', 1);"));
  }
  const std::vector<std::string> ids{"old"};
  EXPECT_EQ(ORLITH_ASSERT_OK(rehydrate(l.conn(), ids, l.cold_path(), kNow)), (RehydrateReport{1, 0}));
  EXPECT_EQ(l.text("SELECT rowid_pk || ' ' || embedding_model || ' ' || branch_id FROM concepts WHERE id = 'old'"),
            "7 m1 main");
}

}  // namespace
}  // namespace orlith::temporal::archive
