// The ladder's entry on real files: a new file gets the baseline, a current one is only
// verified, and the files it must not touch are refused and left as they were.
#include "schema/migrations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "schema/test_ledger.h"
#include "test_support.h"

namespace orlith::schema::migrations {
namespace {

using orlith::testing::TempDir;
using orlith::testing::writer;

std::int64_t objects(sqlite::Connection& conn) {
  return ORLITH_ASSERT_OK(conn.query_int64("SELECT COUNT(*) FROM sqlite_master"));
}

TEST(Migrations, NewFileGetsTheBaselineAtEighteen) {
  TempDir dir;
  auto conn = writer(dir.file("ledger.db"));
  EXPECT_EQ(ORLITH_ASSERT_OK(run(conn)), (Climb{0, 18}));
  EXPECT_EQ(ORLITH_ASSERT_OK(read_user_version(conn)), 18u);
  EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("SELECT COUNT(*) FROM branches WHERE branch_id = 'main' AND "
                                              "parent_id IS NULL AND forked_at IS NULL")),
            1);
  auto created = ORLITH_ASSERT_OK(conn.query_value("SELECT created_at FROM branches"));
  EXPECT_EQ(std::get<std::string>(*created).size(), 27u);
  EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("SELECT id * 10 + rows_removed FROM log_integrity")), 10);
  EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("PRAGMA foreign_keys")), 1);
  EXPECT_FALSE(conn.in_transaction());
}

TEST(Migrations, CurrentFileIsOnlyVerified) {
  TempDir dir;
  const auto path = dir.file("ledger.db");
  {
    auto conn = writer(path);
    ORLITH_ASSERT_OK(run(conn));
  }
  auto conn = writer(path);
  const auto before = objects(conn);
  EXPECT_EQ(ORLITH_ASSERT_OK(run(conn)), (Climb{18, 18}));
  EXPECT_EQ(objects(conn), before);
  // Verification still runs on a current file.
  ORLITH_ASSERT_OK(conn.execute("DROP INDEX idx_txlog_time"));
  auto refused = run(conn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::Migration);
}

TEST(Migrations, OpenLaysTheReadIndicesACurrentFileLacks) {
  TempDir dir;
  const auto path = dir.file("ledger.db");
  {
    auto conn = writer(path);
    ORLITH_ASSERT_OK(run(conn));
    // As a file laid by a build before the read indices stands.
    ORLITH_ASSERT_OK(conn.execute("DROP INDEX idx_lc_lineage_walk"));
  }
  const std::string columns =
      "SELECT group_concat(name, ' ') FROM (SELECT name FROM pragma_index_info('idx_lc_lineage_walk') ORDER BY seqno)";
  const std::string laid = "source_id branch_id valid_from valid_to weight edge_type target_id recorded_at";
  auto conn = writer(path);
  EXPECT_EQ(ORLITH_ASSERT_OK(run(conn)), (Climb{18, 18}));
  EXPECT_EQ(std::get<std::string>(*ORLITH_ASSERT_OK(conn.query_value(columns))), laid);
  EXPECT_FALSE(conn.in_transaction());
  // Nothing is missing now, so the next open only reads: it passes while another
  // connection holds the write lock.
  auto other = writer(path);
  ORLITH_ASSERT_OK(other.execute("BEGIN IMMEDIATE"));
  EXPECT_EQ(ORLITH_ASSERT_OK(run(conn)), (Climb{18, 18}));
  ORLITH_ASSERT_OK(other.execute("ROLLBACK"));
}

// Each file is prepared by `setup`, refused by run with `reason`, and left as it was.
TEST(Migrations, RefusesFilesItMustNotTouch) {
  struct Case {
    const char* what;
    const char* setup;
    std::uint32_t version;
    std::string reason;
  };
  const Case cases[] = {
      {"newer version", "PRAGMA user_version = 19", 19,
       "database is at schema v19; this build understands v18 and will not operate on a schema it does not "
       "know. Upgrade orlith rather than opening the file with an older build."},
      {"version 1", "PRAGMA user_version = 1", 1,
       "database is at schema v1, written by a pre-0.5.4 build: its timestamps are second-precision and its "
       "tables carry none of the canonical-form CHECK constraints (D-029). This build provides no migration "
       "path \u2014 create a new database."},
      {"unversioned, not empty", "CREATE TABLE notes (body TEXT)", 0,
       "database carries no orlith schema version but already holds 1 object(s); refusing to lay the baseline "
       "over an unrelated database. Point at a new file, or delete this one deliberately."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto conn = writer(dir.file("other.db"));
    ORLITH_ASSERT_OK(conn.execute(c.setup));
    const auto before = objects(conn);
    auto refused = run(conn);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), DbError::migration(18, c.reason)) << c.what;
    EXPECT_EQ(ORLITH_ASSERT_OK(read_user_version(conn)), c.version) << c.what;
    EXPECT_EQ(objects(conn), before) << c.what;
  }
}

Result<void> leave_dangling_reference(sqlite::Connection& conn) {
  if (auto r = conn.execute("CREATE TABLE parent (id TEXT PRIMARY KEY)"); !r) return std::unexpected(r.error());
  if (auto r = conn.execute("CREATE TABLE child (pid TEXT REFERENCES parent(id))"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = conn.execute("INSERT INTO child VALUES ('nobody')"); !r) return std::unexpected(r.error());
  return {};
}

TEST(Migrations, RungThatSuspendsForeignKeysIsCheckedAndRolledBack) {
  TempDir dir;
  auto conn = writer(dir.file("ledger.db"));
  const MigrationStep rung{"dangling-rung", &leave_dangling_reference, 0, 1, true};
  auto failed = apply_step(conn, rung);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            DbError::migration(1, "step \"dangling-rung\": migration to v1 failed: step \"dangling-rung\" suspended "
                                  "foreign keys and left a violation in \"child\"; the rung is wrong, not the check"));
  EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("PRAGMA foreign_keys")), 1);
  EXPECT_EQ(ORLITH_ASSERT_OK(read_user_version(conn)), 0u);
  EXPECT_EQ(objects(conn), 0);
}

// Two processes opening one old file both read its version before either holds the
// write lock. The one that waits must not lay its stale rung over the schema the other
// already climbed to: rung 6 to 7 would rebuild `links` without `branch_id`.
TEST(Migrations, RungIsNotLaidOverAFileAnotherConnectionMovedOn) {
  TempDir dir;
  const auto path = dir.file("ledger.db");
  auto climbed = writer(path);
  ORLITH_ASSERT_OK(run(climbed));
  ORLITH_ASSERT_OK(climbed.execute(
      "INSERT INTO branches VALUES ('b1', 'main', '2024-01-01T00:00:01.000000Z', '2024-01-01T00:00:01.000000Z')"));
  ORLITH_ASSERT_OK(climbed.execute(
      "INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES "
      "('a', 'A', '2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:02.000000Z'), "
      "('b', 'B', '2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:02.000000Z')"));
  ORLITH_ASSERT_OK(climbed.execute(
      "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, branch_id) VALUES "
      "('a', 'b', 'REL', '2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:03.000000Z', 'b1')"));

  auto late = writer(path);
  for (std::uint32_t stale : {6u, 7u, 11u}) {
    const MigrationStep* rung = rung_from(stale);
    ASSERT_NE(rung, nullptr);
    EXPECT_EQ(ORLITH_ASSERT_OK(apply_step(late, *rung)), 18u) << rung->name;
    EXPECT_EQ(ORLITH_ASSERT_OK(read_user_version(late)), 18u) << rung->name;
    EXPECT_EQ(ORLITH_ASSERT_OK(late.query_int64("SELECT COUNT(*) FROM links WHERE branch_id = 'b1'")), 1)
        << rung->name;
    EXPECT_EQ(ORLITH_ASSERT_OK(late.query_int64("PRAGMA foreign_keys")), 1) << rung->name;
    EXPECT_FALSE(late.in_transaction()) << rung->name;
  }
  EXPECT_EQ(ORLITH_ASSERT_OK(run(late)), (Climb{18, 18}));
}

// The climb goes on from the version found under the lock, with the same refusals: a
// file that a newer build stamped while this open waited is refused, never taken down.
TEST(Migrations, ClimbRereadsTheVersionItWaitedFor) {
  TempDir dir;
  const auto path = dir.file("ledger.db");
  auto newer = writer(path);
  ORLITH_ASSERT_OK(run(newer));
  ORLITH_ASSERT_OK(newer.execute("PRAGMA user_version = 16"));
  ORLITH_ASSERT_OK(newer.execute("BEGIN IMMEDIATE"));

  auto waiting = writer(path);
  std::optional<Result<Climb>> outcome;
  std::thread opener([&] { outcome = run(waiting); });
  // Long enough for the opener to read 16 and block on the write lock; should it be
  // slower, it reads 19 at the start and meets the same refusal.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ORLITH_ASSERT_OK(newer.execute("PRAGMA user_version = 19"));
  ORLITH_ASSERT_OK(newer.execute("COMMIT"));
  opener.join();

  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_NE(outcome->error().message().find("database is at schema v19;"), std::string::npos)
      << outcome->error().message();
  EXPECT_EQ(ORLITH_ASSERT_OK(read_user_version(newer)), 19u);
}

TEST(Migrations, CreateIndicesByName) {
  TempDir dir;
  auto conn = writer(dir.file("ledger.db"));
  ORLITH_ASSERT_OK(run(conn));
  ORLITH_ASSERT_OK(conn.execute("DROP INDEX idx_links_target"));
  const std::string_view names[] = {"idx_links_target"};
  ORLITH_ASSERT_OK(create_indices(conn, names));
  ORLITH_ASSERT_OK(catalogue::verify(conn));
  const std::string_view unknown[] = {"idx_nowhere"};
  EXPECT_THROW((void)create_indices(conn, unknown), std::logic_error);
}

}  // namespace
}  // namespace orlith::schema::migrations
