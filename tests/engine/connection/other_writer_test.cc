// Another writer holds a lock a command of this handle needs, on the ledger file or on
// its cold archive: the command waits for it, as the busy timeout promises, and then
// succeeds, rather than giving up at once with "database is locked".
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connection/handle_ledger.h"
#include "schema/statistics.h"
#include "sqlite/connection.h"
#include "test_support.h"
#include "util/log.h"
#include "vector/model.h"

namespace orlith::connection {
namespace {

using testing::concept_row;
using testing::edge;
using testing::kOpenEnd;
using testing::month;
using testing::quiet;

constexpr char kStart[] = "2025-01-01T00:00:00Z";
constexpr char kCutoff[] = "2030-01-01T00:00:00.000000Z";

// What failed, described; empty for a success.
template <class R>
std::string failure(const R& outcome) {
  return outcome ? std::string() : orlith::testing::describe(outcome.error());
}

// Runs `command` on a thread of its own while `holder` holds its file's write lock (and
// has written `write` there, unless it is empty), and lets go of it 200 ms later: long
// enough for the command to meet the lock. A command that waits succeeds however long
// it takes to get there.
template <class Command>
auto while_locked(sqlite::Connection& holder, std::string_view write, Command command) {
  ORLITH_ASSERT_OK(holder.execute("BEGIN IMMEDIATE"));
  if (!write.empty()) ORLITH_ASSERT_OK(holder.execute(write));
  auto waiting = std::async(std::launch::async, std::move(command));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ORLITH_ASSERT_OK(holder.execute("COMMIT"));
  return waiting.get();
}

class OtherWriter : public testing::HandleLedger {
 protected:
  void SetUp() override { open("ledger.db", kStart); }

  // Concepts a and b, as any handle's first writes.
  void write_concepts() {
    ORLITH_ASSERT_OK(db_->upsert_concept(concept_row("a", month(1), std::nullopt, "a")));
    ORLITH_ASSERT_OK(db_->upsert_concept(concept_row("b", month(1), std::nullopt, "b")));
  }

  // Concept `id` on the trunk, retired with its validity ended in month 2.
  void write_retired(const std::string& id) {
    auto row = concept_row(id, month(1), std::nullopt, id);
    row.retired = true;
    row.valid_to = month(2);
    ORLITH_ASSERT_OK(db_->upsert_concept(std::move(row)));
  }

  sqlite::Connection open_file(const std::string& path) {
    return ORLITH_ASSERT_OK(sqlite::Connection::open(path, sqlite::OpenMode::ReadWrite));
  }
};

// Every write of the handle, the statistics steps and close's among them. PRAGMA
// optimize reads the catalogue first and only then writes, and SQLite refuses such a
// read turned write at once while another connection holds the write lock. Each command
// on a new file of its own: concepts a and b, a -KNOWS-> b and model "m" registered.
TEST_F(OtherWriter, EveryWriteWaitsForTheLedgersWriteLock) {
  const auto model = [](const char* name) { return ORLITH_ASSERT_OK(vector::model::ModelName::make(name)); };
  const auto back = [] { return edge(month(1), kOpenEnd, std::nullopt, "a"); };
  using Db = std::optional<Database>;
  struct Case {
    const char* command;
    std::function<std::string(Db&)> run;  // what failed; empty for a success
  };
  const Case cases[] = {
      {"upsert_concept", [](Db& db) { return failure(db->upsert_concept(concept_row("c", month(1)))); }},
      {"assert_edge", [&](Db& db) { return failure(db->assert_edge(back())); }},
      {"write_bulk_atomic", [&](Db& db) { return failure(db->write_bulk_atomic({back()})); }},
      {"retire_edge", [](Db& db) { return failure(db->retire_edge("a", "b", "KNOWS", month(1), month(2))); }},
      {"fork", [](Db& db) { return failure(db->fork("side", "main")); }},
      {"write_concepts", [](Db& db) { return failure(db->write_concepts_with({concept_row("c", month(1))})); }},
      {"bulk_import", [&](Db& db) { return failure(db->bulk_import_with({back()})); }},
      {"annotations", [](Db& db) { return failure(db->write_analytics_annotations_with({{"a", "shell", "2"}})); }},
      {"register_model", [&](Db& db) { return failure(db->register_model(model("n"), 2)); }},
      {"upsert_embeddings",
       [&](Db& db) { return failure(db->upsert_embeddings_with(model("m"), {{"a", {1.0f, 2.0f}}})); }},
      {"rebuild_fts", [](Db& db) { return failure(db->rebuild_fts()); }},
      {"rebuild_current", [](Db& db) { return failure(db->rebuild_current()); }},
      {"rebuild_current_chunked", [](Db& db) { return failure(db->rebuild_current_chunked()); }},
      {"archive", [](Db& db) { return failure(db->archive(kCutoff)); }},
      {"optimize", [](Db& db) { return failure(db->optimize()); }},
      {"analyze", [](Db& db) { return failure(db->analyze()); }},
      {"close", [](Db& db) {
         auto closed = std::move(*db).close();
         db.reset();
         return failure(closed);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    if (db_) ORLITH_ASSERT_OK(std::move(*db_).close());
    open(std::string(c.command) + ".db", kStart);
    write_concepts();
    ORLITH_ASSERT_OK(db_->assert_edge(edge(month(1))));
    ORLITH_ASSERT_OK(db_->register_model(model("m"), 2));
    auto holder = open_file(db_->path().string());
    log::ScopedCapture capture;
    EXPECT_EQ(while_locked(holder, "", [&] { return c.run(db_); }), "");
    // close() succeeds whatever its statistics step met, and says so in a warning.
    EXPECT_EQ(orlith::testing::warnings(capture), std::vector<std::string>{});
  }
}

// Every session that writes into the archive, while another handle writes there (its
// record of a session, say). A session reads the archive before it writes to it; begun
// with only the ledger's lock, the write would be a read turned write on the archive.
TEST_F(OtherWriter, ArchiveSessionsWaitForTheArchivesWriteLock) {
  // A retired concept x to archive and bring back, a lineage to archive whole, and a
  // first session that lays the archive and takes x.
  write_retired("x");
  ORLITH_ASSERT_OK(db_->fork("side", "main"));
  ORLITH_ASSERT_OK(db_->upsert_concept(concept_row("s", month(1), "side", "s")));
  ORLITH_ASSERT_OK(db_->archive(kCutoff));
  ASSERT_EQ(count("SELECT COUNT(*) FROM concepts WHERE id = 'x'"), 0);
  // And one for the next session to archive.
  write_retired("y");

  struct Case {
    const char* session;
    std::function<std::string()> run;  // what failed; empty for a success
    const char* effect;                // counts 1 on the ledger afterwards
  };
  const Case cases[] = {
      {"archive", [&] { return failure(db_->archive(kCutoff)); }, "SELECT COUNT(*) = 0 FROM concepts WHERE id = 'y'"},
      {"archive_branch", [&] { return failure(db_->archive_branch("side")); },
       "SELECT COUNT(*) = 0 FROM branches WHERE branch_id = 'side'"},
      {"rehydrate", [&] { return failure(db_->rehydrate({"x"})); }, "SELECT COUNT(*) FROM concepts WHERE id = 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    // A write between two sessions, as a handle's commands come: its transaction was
    // begun with no archive attached.
    write_concepts();
    auto holder = open_file(db_->archive_path().string());
    EXPECT_EQ(while_locked(holder,
                           "INSERT INTO archive_horizon (archived_at, cutoff, horizon) "
                           "VALUES ('2025-01-01T00:00:00.000000Z', '2025-01-01T00:00:00.000000Z', NULL)",
                           c.run),
              "");
    EXPECT_EQ(count(c.effect), 1);
  }
}

// A current file opens and closes while another connection holds the write lock, and
// neither waits for it: opening one needs no write, and close's statistics step is best
// effort. What such a file lacks (a read index, the planner's figures for a table the
// application's own ANALYZE left without any, figures counted below the written ones)
// waits for the handle's first write, which lays it under the lock it holds anyway.
TEST_F(OtherWriter, OpeningAndClosingDoNotWaitForIt) {
  const struct {
    const char* file;
    bool link;        // a link is written before, else the concepts only
    const char* sql;  // then run on the file by the application
  } cases[] = {
      {"lacking nothing", true, ""},
      {"analysed while no link was written", false, "ANALYZE"},
      {"analysed small", true, "ANALYZE"},
      {"statistics emptied", true, "DELETE FROM sqlite_stat1"},
      {"a read index dropped", true, "DROP INDEX idx_lc_lineage_walk"},
  };
  const auto lacks = [](sqlite::Connection& conn) {
    return !ORLITH_ASSERT_OK(schema::statistics::tables_without_figures(conn)).empty() ||
           !ORLITH_ASSERT_OK(schema::statistics::figures_below_floor(conn)).empty() ||
           ORLITH_ASSERT_OK(conn.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_lc_lineage_walk'")) == 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (db_) ORLITH_ASSERT_OK(std::move(*db_).close());
    db_.reset();
    const std::string file = std::string(c.file) + ".db";
    open(file, kStart);
    write_concepts();
    if (c.link) ORLITH_ASSERT_OK(db_->assert_edge(edge(month(1))));
    ORLITH_ASSERT_OK(std::move(*db_).close());
    db_.reset();
    auto app = open_file(dir_.file(file));
    ORLITH_ASSERT_OK(app.execute_script(c.sql));
    const bool lacking = lacks(app);
    EXPECT_EQ(lacking, c.sql[0] != '\0');

    auto holder = open_file(dir_.file(file));
    ORLITH_ASSERT_OK(holder.execute("BEGIN IMMEDIATE"));
    log::ScopedCapture capture;
    auto opened = Database::open_tuned(dir_.file(file), quiet().with_clock(clock_));
    ASSERT_EQ(failure(opened), "");
    EXPECT_EQ(lacks(app), lacking);
    auto closed = std::move(*opened).close();
    EXPECT_EQ(failure(closed), "");
    EXPECT_EQ(orlith::testing::warnings(capture), std::vector<std::string>{});

    // Reopened while the lock is still held, then written once it is free.
    open(file, kStart);
    ORLITH_ASSERT_OK(holder.execute("COMMIT"));
    ORLITH_ASSERT_OK(db_->upsert_concept(concept_row("c", month(1))));
    EXPECT_FALSE(lacks(app));
    EXPECT_EQ(orlith::testing::warnings(capture), std::vector<std::string>{});
  }
}

// The figures the first write lays are planned with at once by every connection to the
// file: a write from a node with many links reads the edge key's rows, not the node's.
TEST_F(OtherWriter, TheFiguresTheFirstWriteLaysAreTheOnesEveryConnectionPlansWith) {
  constexpr int kDegree = 1000;
  write_concepts();
  std::vector<graph::edge::EdgeAssertion> hub;
  for (int i = 0; i < kDegree; ++i) {
    ORLITH_ASSERT_OK(db_->upsert_concept(concept_row("t" + std::to_string(i), month(1))));
    auto e = edge(month(1));
    e.target = "t" + std::to_string(i);
    hub.push_back(std::move(e));
  }
  ORLITH_ASSERT_OK(db_->write_bulk_atomic(std::move(hub)));
  const std::string path = db_->path().string();
  ORLITH_ASSERT_OK(std::move(*db_).close());
  db_.reset();
  auto app = open_file(path);
  ORLITH_ASSERT_OK(app.execute("DROP TABLE sqlite_stat1"));

  auto holder = open_file(path);
  ORLITH_ASSERT_OK(holder.execute("BEGIN IMMEDIATE"));
  db_.emplace(ORLITH_ASSERT_OK(Database::open_tuned(path, quiet().with_clock(clock_))));
  ORLITH_ASSERT_OK(holder.execute("COMMIT"));

  auto other = open_file(path);
  auto insert = ORLITH_ASSERT_OK(other.prepare(
      "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at) "
      "VALUES ('a', ?1, 'OTHER', ?2, ?2)"));
  const auto steps = [&](const std::string& target, const std::string& at) {
    insert.reset();
    const std::array<sqlite::Value, 2> values{target, at};
    ORLITH_ASSERT_OK(insert.bind_all(values));
    ORLITH_ASSERT_OK(insert.run());
    return sqlite3_stmt_status(insert.handle(), SQLITE_STMTSTATUS_VM_STEP, 1);
  };
  EXPECT_GT(steps("t0", "2026-01-01T00:00:00.000001Z"), kDegree);
  ORLITH_ASSERT_OK(db_->upsert_concept(concept_row("c", month(1))));
  EXPECT_LT(steps("t1", "2026-01-01T00:00:00.000002Z"), kDegree);
}

}  // namespace
}  // namespace orlith::connection
