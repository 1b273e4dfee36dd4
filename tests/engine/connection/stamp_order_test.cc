// Two handles writing one file, each with a clock of its own: every command that stamps
// takes its stamp under the write lock, above what the other handle stored, so the
// stamps run in the log's order whoever wrote last, and a snapshot taken between the
// two writers' rows makes a reconstruction no different.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/builders.h"
#include "connection/database.h"
#include "connection/handle_ledger.h"
#include "sqlite/connection.h"
#include "temporal/cadence.h"
#include "temporal/chain_check.h"
#include "temporal/reconstruct.h"
#include "test_support.h"
#include "util/clock.h"
#include "util/timestamp.h"

namespace orlith::connection {
namespace {

using testing::concept_row;
using testing::edge;
using testing::month;
using testing::quiet;

// The handle writing first stamps a year ahead of the one writing second: without the
// rule, every row of the second lies before the first's in time and after them in the
// log. Both lie before the wall clock, so neither stamp is one a handle refuses to follow.
constexpr char kAhead[] = "2026-01-01T00:00:00.000000Z";
constexpr char kBehind[] = "2025-01-01T00:00:00.000000Z";

// Pairs of log rows whose stamps run against their seq_ids.
constexpr char kInversions[] =
    "SELECT COUNT(*) FROM transaction_log a JOIN transaction_log b ON a.seq_id < b.seq_id "
    "AND a.recorded_at > b.recorded_at";
constexpr char kNewestLogged[] = "SELECT MAX(recorded_at) FROM transaction_log";
constexpr char kNewestStored[] =
    "SELECT MAX(at) FROM (SELECT MAX(recorded_at) AS at FROM transaction_log UNION ALL "
    "SELECT MAX(forked_at) FROM branches)";

graph::edge::EdgeAssertion reverse_edge() {
  auto e = graph::edge::EdgeAssertion::make("b", "a", "KNOWS");
  e.valid_from = month(1);
  e.valid_to = testing::kOpenEnd;
  return e;
}

// The text `sql` yields on `conn`; "" for NULL.
std::string text_of(sqlite::Connection& conn, const std::string& sql) {
  auto value = ORLITH_ASSERT_OK(conn.query_value(sql));
  return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value) : std::string();
}

// A fake clock whose first reading is `start`.
std::shared_ptr<util::clock::FakeClock> clock_at(const std::string& start) {
  return std::make_shared<util::clock::FakeClock>(ORLITH_ASSERT_OK(util::timestamp::parse(start)));
}

class TwoHandles : public ::testing::Test {
 protected:
  void SetUp() override { reopen("ledger.db"); }
  void TearDown() override { close(); }

  // Both handles on a new file `file`, opened before either writes.
  void reopen(const std::string& file) {
    close();
    path_ = dir_.file(file);
    ahead_.emplace(ORLITH_ASSERT_OK(Database::open_tuned(path_, quiet().with_clock(clock_at(kAhead)))));
    behind_.emplace(ORLITH_ASSERT_OK(Database::open_tuned(path_, quiet().with_clock(clock_at(kBehind)))));
  }
  void close() {
    if (behind_) ORLITH_ASSERT_OK(std::move(*behind_).close());
    if (ahead_) ORLITH_ASSERT_OK(std::move(*ahead_).close());
    behind_.reset();
    ahead_.reset();
  }

  // What the handle ahead writes first: two concepts, an edge between them, a lineage.
  void write_ahead() {
    ORLITH_ASSERT_OK(ahead_->upsert_concept(concept_row("a", month(1), std::nullopt, "a")));
    ORLITH_ASSERT_OK(ahead_->upsert_concept(concept_row("b", month(1), std::nullopt, "b")));
    ORLITH_ASSERT_OK(ahead_->assert_edge(edge(month(1))));
    ORLITH_ASSERT_OK(ahead_->fork("side", "main"));
  }

  std::string text(const std::string& sql) { return text_of(*ORLITH_ASSERT_OK(ahead_->lease_reader()), sql); }
  std::string cold_text(const std::string& sql) {
    const std::string archive = ahead_->archive_path().string();
    auto cold = ORLITH_ASSERT_OK(sqlite::Connection::open(archive, sqlite::OpenMode::ReadWrite));
    return text_of(cold, sql);
  }

  orlith::testing::TempDir dir_;
  std::filesystem::path path_;
  std::optional<Database> ahead_;
  std::optional<Database> behind_;
};

TEST_F(TwoHandles, EveryStampingCommandStampsAfterTheOtherHandlesRows) {
  struct Case {
    const char* kind;
    std::function<bool(Database&)> run;  // true when the command succeeded
    const char* stamp_sql;               // the command's own stamp
    bool in_archive;                     // read from the archive file
    std::function<void(Database&)> prepare = {};  // run on the handle ahead, after write_ahead
  };
  const auto ok = [](const auto& result) { return result.has_value(); };
  const Case cases[] = {
      {"assert_edge", [&](Database& db) { return ok(db.assert_edge(reverse_edge())); }, kNewestLogged, false},
      {"retire_edge",
       [&](Database& db) { return ok(db.retire_edge("a", "b", "KNOWS", month(1), month(6))); }, kNewestLogged,
       false},
      // The concept is the other handle's: a stamp behind its row is refused outright.
      {"upsert_concept",
       [&](Database& db) { return ok(db.upsert_concept(concept_row("a", month(1), std::nullopt, "a again"))); },
       kNewestLogged, false},
      {"write_bulk_atomic",
       [&](Database& db) { return ok(db.write_bulk_atomic({reverse_edge()})); }, kNewestLogged, false},
      {"fork",
       [&](Database& db) { return ok(db.fork("other", "main")); },
       "SELECT created_at FROM branches WHERE branch_id = 'other'", false},
      {"write_concepts",
       [&](Database& db) { return ok(db.write_concepts_with({concept_row("c", month(1), std::nullopt, "c")})); },
       kNewestLogged, false},
      {"annotations",
       [&](Database& db) { return ok(db.write_analytics_annotations_with({Annotation{"a", "x.label", "1"}})); },
       "SELECT computed_at FROM analytics_annotations", false},
      {"bulk_import",
       [&](Database& db) { return ok(db.bulk_import_with({reverse_edge()})); }, kNewestLogged, false},
      {"archive",
       [&](Database& db) { return ok(db.archive(month(1))); }, "SELECT MAX(archived_at) FROM archive_horizon",
       true},
      {"archive_branch",
       [&](Database& db) { return ok(db.archive_branch("side")); },
       "SELECT archived_at FROM branches WHERE branch_id = 'side'", true},
      // A concept of an archived lineage comes onto the lineage of its name forked
      // again, recorded and logged at the rehydration's stamp.
      {"rehydrate",
       [&](Database& db) { return ok(db.rehydrate({"g"})); }, kNewestLogged, false,
       [](Database& db) {
         ORLITH_ASSERT_OK(db.upsert_concept(concept_row("g", month(1), "side", "g")));
         ORLITH_ASSERT_OK(db.archive_branch("side"));
         ORLITH_ASSERT_OK(db.fork("side", "main"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    reopen(std::string(c.kind) + ".db");
    write_ahead();
    if (c.prepare) c.prepare(*ahead_);
    const std::string others = text(
        "SELECT MAX(s) FROM (SELECT MAX(recorded_at) AS s FROM transaction_log UNION ALL "
        "SELECT MAX(forked_at) FROM branches)");
    ASSERT_TRUE(c.run(*behind_));
    const std::string own = c.in_archive ? cold_text(c.stamp_sql) : text(c.stamp_sql);
    EXPECT_GT(own, others);
    EXPECT_EQ(ORLITH_ASSERT_OK(ORLITH_ASSERT_OK(ahead_->lease_reader())->query_int64(kInversions)), 0);
  }
}

// The other writer commits while this handle waits for the write lock: the stamp it
// then takes lies after that commit, however far behind its clock was when the
// command left the queue.
TEST_F(TwoHandles, AStampIsTakenOnceTheWriteLockIsHeld) {
  write_ahead();
  auto holder = ORLITH_ASSERT_OK(sqlite::Connection::open(path_.string(), sqlite::OpenMode::ReadWrite));
  ORLITH_ASSERT_OK(holder.execute("BEGIN IMMEDIATE"));
  auto waiting = std::async(std::launch::async, [&] { return behind_->assert_edge(reverse_edge()); });
  // Long enough for the command to reach the lock; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string later = "2026-06-01T00:00:00.000000Z";
  const std::array<sqlite::Value, 1> stamp{later};
  ORLITH_ASSERT_OK(holder.execute(
      "INSERT INTO concepts (id, title, content, valid_from, recorded_at, branch_id) "
      "VALUES ('d', 'd', '', '2024-01-01T00:00:00.000000Z', ?1, 'main')",
      stamp));
  ORLITH_ASSERT_OK(holder.execute("COMMIT"));
  ORLITH_ASSERT_OK(waiting.get());
  EXPECT_GT(text("SELECT recorded_at FROM links WHERE source_id = 'b'"), later);
  EXPECT_EQ(ORLITH_ASSERT_OK(ORLITH_ASSERT_OK(ahead_->lease_reader())->query_int64(kInversions)), 0);
}

// The fault as it showed: a snapshot taken between the two handles' rows, then a read
// of the present through it.
TEST_F(TwoHandles, ASnapshotBetweenTheHandlesRowsChangesNoRead) {
  write_ahead();
  ORLITH_ASSERT_OK(behind_->assert_edge(reverse_edge()));
  auto lease = ORLITH_ASSERT_OK(ahead_->lease_reader());
  sqlite::Connection& conn = *lease;
  const std::string between = text("SELECT recorded_at FROM links WHERE source_id = 'b'");
  ORLITH_ASSERT_OK(temporal::snapshot::write_snapshot(conn, ahead_->snapshots_dir(), between, std::nullopt));
  const std::string now = "2050-01-01T00:00:00.000000Z";
  auto through = ORLITH_ASSERT_OK(temporal::replay::reconstruct(conn, now, std::nullopt, ahead_->snapshots_dir()));
  auto folded = ORLITH_ASSERT_OK(temporal::replay::reconstruct(conn, now, std::nullopt, std::nullopt));
  EXPECT_EQ(through.edges, folded.edges);
  EXPECT_EQ(folded.edges.size(), 2u);
  auto chain = ORLITH_ASSERT_OK(ahead_->verify_snapshot_chain(now));
  EXPECT_FALSE(chain.diverged());
}

// A handle whose clock runs far ahead writes; a handle with the right clock then
// writes under each future-stamp rule. Following the stored stamp would date every
// later write of the second handle after it, which the open's own rule refuses: so
// does the write, writing nothing, again and again, unless the rule is Allow.
constexpr char kFarAhead[] = "2100-01-01T00:00:00.000000Z";

using Command = std::function<Result<void>(Database&)>;

// A command's outcome without its value.
template <class T>
Result<void> done(Result<T> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return {};
}
constexpr char kFollowedFarAhead[] = "the newest recorded_at in this database is 2100-01-01T00:00:00.000001Z, past the limit ";

TEST(FutureStamps, AWriteThatWouldFollowAStampPastTheToleranceIsRefused) {
  const struct {
    const char* rule;
    FutureStamps policy;
    bool follows;
  } rules[] = {
      {"default", FutureStamps::defaults(), false},
      {"within an hour", FutureStamps::within(std::chrono::hours(1)), false},
      {"allow", FutureStamps::allow(), true},
  };
  const struct {
    const char* kind;
    Command run;
  } commands[] = {
      {"assert_edge", [](Database& db) { return db.assert_edge(reverse_edge()); }},
      {"upsert_concept", [](Database& db) { return db.upsert_concept(concept_row("c", month(1))); }},
      {"write_bulk_atomic", [](Database& db) { return done(db.write_bulk_atomic({reverse_edge()})); }},
      {"fork", [](Database& db) { return done(db.fork("other", "main")); }},
  };
  for (const auto& r : rules) {
    SCOPED_TRACE(r.rule);
    orlith::testing::TempDir dir;
    const auto path = dir.file("ledger.db");
    auto ahead = ORLITH_ASSERT_OK(Database::open_tuned(path, quiet().with_clock(clock_at(kFarAhead))));
    Tuning tuning = quiet().with_clock(clock_at(kBehind));
    tuning.future_stamps = r.policy;
    auto behind = ORLITH_ASSERT_OK(Database::open_tuned(path, std::move(tuning)));
    ORLITH_ASSERT_OK(ahead.upsert_concept(concept_row("a", month(1), std::nullopt, "a")));
    ORLITH_ASSERT_OK(ahead.upsert_concept(concept_row("b", month(1), std::nullopt, "b")));
    const auto rows = [&] {
      return ORLITH_ASSERT_OK(ORLITH_ASSERT_OK(ahead.lease_reader())
                                  ->query_int64("SELECT (SELECT COUNT(*) FROM transaction_log) + "
                                                "(SELECT COUNT(*) FROM branches)"));
    };
    for (const auto& c : commands) {
      SCOPED_TRACE(c.kind);
      const auto before = rows();
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto outcome = c.run(behind);
        if (r.follows) {
          ASSERT_TRUE(outcome) << orlith::testing::describe(outcome.error());
          EXPECT_GT(text_of(*ORLITH_ASSERT_OK(ahead.lease_reader()), kNewestLogged), kFarAhead);
          break;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), error::Kind::FutureRecordedAt);
        EXPECT_TRUE(outcome.error().message().starts_with(kFollowedFarAhead)) << outcome.error().message();
        EXPECT_EQ(rows(), before);
      }
    }
    ORLITH_ASSERT_OK(std::move(behind).close());
    ORLITH_ASSERT_OK(std::move(ahead).close());
  }
}

// The commands that stamp without holding the write lock (archive sessions, lineage
// archiving) and rehydration, beside another handle's far-future stamp: refused as a
// write is, nothing moved and nothing recorded in the archive, or under Allow run with
// a stamp above it. The refusal says what this command would do, not what an open would.
TEST(FutureStamps, ArchiveSessionsAndRehydrationAreRefusedOrFollowAsAWriteIs) {
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allow" : "default");
    orlith::testing::TempDir dir;
    const auto path = dir.file("ledger.db");
    const auto archive_file = dir.file("ledger_archive.db");
    auto ahead = ORLITH_ASSERT_OK(Database::open_tuned(path, quiet().with_clock(clock_at(kFarAhead))));
    Tuning tuning = quiet().with_clock(clock_at(kBehind));
    if (allow) tuning.future_stamps = FutureStamps::allow();
    auto behind = ORLITH_ASSERT_OK(Database::open_tuned(path, std::move(tuning)));

    // A retired concept the far-ahead handle moves out, and a lineage to archive.
    ConceptUpsert gone = concept_row("gone", month(1));
    gone.valid_to = month(2);
    gone.retired = true;
    ORLITH_ASSERT_OK(ahead.upsert_concept(gone));
    ORLITH_ASSERT_OK(ahead.fork("side", "main"));
    ASSERT_EQ(ORLITH_ASSERT_OK(ahead.archive("2101-01-01T00:00:00Z")).concepts_archived, 1u);

    // What the sessions leave behind: the archive's record of them, the lineages, the
    // concepts hot and cold.
    const auto traces = [&] {
      auto conn = ORLITH_ASSERT_OK(sqlite::Connection::open(archive_file, sqlite::OpenMode::ReadOnly));
      return std::vector<std::string>{
          text_of(conn, "SELECT COUNT(*) || ' ' || MAX(archived_at) FROM archive_horizon"),
          text_of(conn, "SELECT group_concat(id) FROM concepts"),
          text_of(*ORLITH_ASSERT_OK(ahead.lease_reader()),
                  "SELECT (SELECT group_concat(branch_id) FROM branches) || ' ' || "
                  "(SELECT COUNT(*) FROM concepts)"),
      };
    };
    const struct {
      const char* operation;
      Command run;
    } commands[] = {
        {"archive session", [](Database& db) { return done(db.archive("2025-06-01T00:00:00Z")); }},
        {"lineage archive", [](Database& db) { return done(db.archive_branch("side")); }},
        {"rehydration", [](Database& db) { return done(db.rehydrate({"gone"})); }},
    };
    for (const auto& c : commands) {
      SCOPED_TRACE(c.operation);
      const auto before = traces();
      if (allow) {
        const std::string newest_stored = text_of(*ORLITH_ASSERT_OK(ahead.lease_reader()), kNewestStored);
        ORLITH_ASSERT_OK(c.run(behind));
        EXPECT_NE(traces(), before);
        // The archive's record of a session is stamped above every stamp in the file.
        if (c.operation == std::string("archive session")) {
          auto conn = ORLITH_ASSERT_OK(sqlite::Connection::open(archive_file, sqlite::OpenMode::ReadOnly));
          EXPECT_GT(text_of(conn, "SELECT archived_at FROM archive_horizon ORDER BY rowid DESC LIMIT 1"),
                    newest_stored);
        }
        continue;
      }
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto outcome = c.run(behind);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), error::Kind::FutureRecordedAt);
        const std::string message = outcome.error().message();
        EXPECT_TRUE(message.starts_with(kFollowedFarAhead)) << message;
        EXPECT_NE(message.find(std::string("following it, this ") + c.operation + " would be stamped at or after it"),
                  std::string::npos)
            << message;
        ASSERT_NE(outcome.error().text("operation"), nullptr);
        EXPECT_EQ(*outcome.error().text("operation"), c.operation);
        EXPECT_EQ(traces(), before);
      }
    }
    ORLITH_ASSERT_OK(std::move(behind).close());
    ORLITH_ASSERT_OK(std::move(ahead).close());
  }
}

}  // namespace
}  // namespace orlith::connection
