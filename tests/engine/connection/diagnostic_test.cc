// The diagnostic connection beside a live writer: reused while clean, cleaned of an open
// transaction, replaced when altered, allowed to read and nothing else, stopped by a
// cancel or by the slot's stop, and refusing with its own message once the ledger file
// is gone.
#include "connection/diagnostic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "schema/migrations.h"
#include "test_support.h"

namespace orlith::connection {
namespace {

using sqlite::Value;

// A statement that never ends by itself.
constexpr const char* kRunaway = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) FROM n";

class Diagnostic : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("ledger.db");
    writer_ = ORLITH_ASSERT_OK(sqlite::Connection::open(path_, sqlite::OpenMode::ReadWriteCreate));
    ORLITH_ASSERT_OK(writer_.configure_ledger({}));
    ORLITH_ASSERT_OK(schema::migrations::run(writer_));
  }

  std::vector<SqlRow> rows(DiagnosticSlot& slot, std::string_view sql, std::vector<Value> params = {}) {
    return ORLITH_ASSERT_OK(diagnostic_rows(slot, sql, params));
  }

  orlith::testing::TempDir dir_;
  std::string path_;
  sqlite::Connection writer_;
};

TEST_F(Diagnostic, OpensOnceAndReusesAWellBehavedConnection) {
  DiagnosticSlot slot(path_, std::nullopt);
  EXPECT_FALSE(slot.holds_connection());
  auto first = ORLITH_ASSERT_OK(slot.connection());
  EXPECT_EQ(rows(slot, "SELECT ?1 + 1, ?2", {Value{std::int64_t{41}}, Value{std::string("x")}}),
            (std::vector<SqlRow>{{Value{std::int64_t{42}}, Value{std::string("x")}}}));
  EXPECT_EQ(ORLITH_ASSERT_OK(slot.connection()).get(), first.get());
}

TEST_F(Diagnostic, AnOpenTransactionIsRolledBackAndTheConnectionKept) {
  DiagnosticSlot slot(path_, std::nullopt);
  // Only the first statement of a text runs: here BEGIN, leaving a transaction open.
  EXPECT_TRUE(rows(slot, "BEGIN; SELECT 1").empty());
  auto used = ORLITH_ASSERT_OK(slot.connection());
  EXPECT_FALSE(used->in_transaction());
  EXPECT_EQ(rows(slot, "SELECT 1; SELECT 2"), (std::vector<SqlRow>{{Value{std::int64_t{1}}}}));
  EXPECT_EQ(ORLITH_ASSERT_OK(slot.connection()).get(), used.get());
}

TEST_F(Diagnostic, AConnectionAlteredBehindTheGateIsReplaced) {
  // The gate refuses these statements to a caller; a connection altered all the same
  // is not reused.
  const struct {
    const char* name;
    const char* sql;
  } cases[] = {
      {"a temporary table", "CREATE TEMP TABLE scratch (x)"},
      {"a temporary view", "CREATE TEMP VIEW v AS SELECT 1"},
      {"an attached database", "ATTACH DATABASE ':memory:' AS other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticSlot slot(path_, std::nullopt);
    auto before = ORLITH_ASSERT_OK(slot.connection());
    before->set_authorizer([](const sqlite::Access&) { return true; });
    ORLITH_ASSERT_OK(before->execute(c.sql));
    auto after = ORLITH_ASSERT_OK(slot.connection());
    EXPECT_NE(after.get(), before.get());
    EXPECT_FALSE(ORLITH_ASSERT_OK(diagnostic_is_dirty(*after)));
    EXPECT_EQ(rows(slot, "SELECT COUNT(*) FROM temp.sqlite_master"), (std::vector<SqlRow>{{Value{std::int64_t{0}}}}));
    // The request that held the old connection can still use it.
    EXPECT_EQ(ORLITH_ASSERT_OK(before->query_int64("SELECT 7")), 7);
  }
}

TEST_F(Diagnostic, OnlyReadingIsAllowedAndNothingChanges) {
  constexpr const char* kNotAuthorized = "engine: not authorized";
  constexpr const char* kWrite = "engine: attempt to write a readonly database";
  const std::string copy = dir_.file("copy.db");
  const std::string other = dir_.file("other.db");
  {
    auto made = ORLITH_ASSERT_OK(sqlite::Connection::open(other, sqlite::OpenMode::ReadWriteCreate));
    ORLITH_ASSERT_OK(made.execute("CREATE TABLE t (x)"));
  }
  const struct {
    std::string sql;
    const char* message;
  } refused[] = {
      {"INSERT INTO branches (branch_id, parent_id, forked_at, created_at) VALUES "
       "('side', 'main', '2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z')",
       kWrite},
      {"DELETE FROM branches", kWrite},
      {"VACUUM", kWrite},
      // SQLite opens the target itself, so the read-only open would not stop it.
      {"VACUUM INTO '" + copy + "'", kWrite},
      {"CREATE TABLE t (x)", kNotAuthorized},
      {"CREATE TEMP TABLE t (x)", kNotAuthorized},
      {"ATTACH DATABASE '" + other + "' AS other", kNotAuthorized},
      {"ATTACH DATABASE ':memory:' AS other", kNotAuthorized},
      {"ATTACH DATABASE 'file:" + dir_.file("uri.db") + "?mode=rwc' AS other", kNotAuthorized},
      // Settings of the whole process, and of the connection.
      {"PRAGMA hard_heap_limit = 2000000", kNotAuthorized},
      {"PRAGMA soft_heap_limit = 2000000", kNotAuthorized},
      {"PRAGMA threads = 4", kNotAuthorized},
      {"PRAGMA mmap_size = 1000000", kNotAuthorized},
      {"PRAGMA writable_schema = ON", kNotAuthorized},
      {"PRAGMA query_only = OFF", kNotAuthorized},
      {"PRAGMA CACHE_SIZE = 7", kNotAuthorized},
      {"PRAGMA busy_timeout = 1", kNotAuthorized},
      {"PRAGMA user_version = 3", kNotAuthorized},
      {"EXPLAIN QUERY PLAN PRAGMA hard_heap_limit = 2000000", kNotAuthorized},
  };
  DiagnosticSlot slot(path_, std::nullopt);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.sql);
    auto r = diagnostic_rows(slot, c.sql, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The ledger with its -wal and -shm, and the file made above: nothing new.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 4);
  EXPECT_EQ(ORLITH_ASSERT_OK(writer_.query_int64("SELECT COUNT(*) FROM branches")), 1);
  EXPECT_EQ(ORLITH_ASSERT_OK(writer_.query_int64("PRAGMA hard_heap_limit")), 0);
  EXPECT_EQ(ORLITH_ASSERT_OK(writer_.query_int64("PRAGMA soft_heap_limit")), 0);
  EXPECT_EQ(rows(slot, "PRAGMA cache_size"), (std::vector<SqlRow>{{Value{std::int64_t{-2000}}}}));

  // Reads, the reporting pragmas (as statements and as table functions), a query plan
  // even of a write, and the engine's own setting at its own value.
  for (const char* sql : {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3) "
                          "SELECT sum(i) FROM n",
                          "PRAGMA table_info(branches)", "PRAGMA index_list(links)", "PRAGMA compile_options",
                          "PRAGMA data_version", "SELECT value FROM json_each('[1, 2]')",
                          "EXPLAIN QUERY PLAN DELETE FROM links", "PRAGMA busy_timeout = 5000"}) {
    SCOPED_TRACE(sql);
    ORLITH_ASSERT_OK(diagnostic_rows(slot, sql, {}));
  }
  EXPECT_EQ(rows(slot, "SELECT name FROM pragma_table_info('branches') WHERE cid = 0"),
            (std::vector<SqlRow>{{Value{std::string("branch_id")}}}));

  // Rows the writer commits are visible to the next request.
  ORLITH_ASSERT_OK(writer_.execute(
      "INSERT INTO branches (branch_id, parent_id, forked_at, created_at) VALUES "
      "('side', 'main', '2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z')"));
  EXPECT_EQ(rows(slot, "SELECT COUNT(*) FROM branches"), (std::vector<SqlRow>{{Value{std::int64_t{2}}}}));
}

TEST_F(Diagnostic, TheCacheSizeIsAppliedOnEveryRequest) {
  DiagnosticSlot slot(path_, 321);
  EXPECT_EQ(rows(slot, "PRAGMA cache_size"), (std::vector<SqlRow>{{Value{std::int64_t{321}}}}));
  // A caller may repeat the engine's own setting; one changed behind the gate's back
  // is set again by the next request.
  rows(slot, "PRAGMA cache_size = 321");
  auto conn = ORLITH_ASSERT_OK(slot.connection());
  conn->set_authorizer([](const sqlite::Access&) { return true; });
  ORLITH_ASSERT_OK(conn->execute("PRAGMA cache_size = 7"));
  EXPECT_EQ(rows(slot, "PRAGMA cache_size"), (std::vector<SqlRow>{{Value{std::int64_t{321}}}}));
  EXPECT_EQ(rows(slot, "PRAGMA busy_timeout"), (std::vector<SqlRow>{{Value{std::int64_t{5000}}}}));
}

TEST_F(Diagnostic, AStatementIsStoppedByItsCancelOrByTheSlot) {
  const DbError interrupted(sqlite::Error::interrupted());
  DiagnosticSlot slot(path_, std::nullopt);

  DiagnosticCancel early;
  early.cancel();
  EXPECT_EQ(diagnostic_rows(slot, "SELECT 1", {}, early), std::unexpected(interrupted));

  // Cancelled while it runs (or, if the thread is slow to start, before: the same).
  DiagnosticCancel cancel;
  Result<std::vector<SqlRow>> stopped;
  std::thread runaway([&] { stopped = diagnostic_rows(slot, kRunaway, {}, cancel); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel.cancel();
  runaway.join();
  EXPECT_EQ(stopped, std::unexpected(interrupted));
  // The connection serves the next request.
  EXPECT_EQ(rows(slot, "SELECT 1"), (std::vector<SqlRow>{{Value{std::int64_t{1}}}}));

  // The slot's stop ends the running statement and every later one.
  std::thread closing_on([&] { stopped = diagnostic_rows(slot, kRunaway, {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  slot.stop();
  closing_on.join();
  EXPECT_EQ(stopped, std::unexpected(interrupted));
  EXPECT_EQ(diagnostic_rows(slot, "SELECT 1", {}), std::unexpected(interrupted));
  EXPECT_EQ(interrupted.message(), "engine: interrupted");
}

TEST_F(Diagnostic, AStopBetweenTheRegistrationAndTheFirstStepHolds) {
  // SQLite forgets an interrupt that comes while none of the connection's statements
  // runs: the first step clears it. Here the stop comes, from another thread, while
  // the request is registered and its statement prepared but not yet stepped.
  constexpr const char* kLong =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) SELECT max(i) FROM n";
  const DbError interrupted(sqlite::Error::interrupted());
  const Result<std::vector<SqlRow>> served = std::vector<SqlRow>{{Value{std::int64_t{100000}}}};
  const struct {
    const char* name;
    void (*stop)(DiagnosticSlot&, DiagnosticCancel&);
    // A later request on the same connection, long enough for any check of a stop to
    // come round: a cancel stops its own request only.
    Result<std::vector<SqlRow>> later;
  } cases[] = {
      {"its cancel", [](DiagnosticSlot&, DiagnosticCancel& cancel) { cancel.cancel(); }, served},
      {"the slot's stop", [](DiagnosticSlot& slot, DiagnosticCancel&) { slot.stop(); },
       std::unexpected(interrupted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticSlot slot(path_, std::nullopt);
    rows(slot, "SELECT 1");  // the connection open, idle, and reused below
    DiagnosticCancel cancel;
    cancel.pause_before_first_step([&] { std::thread([&] { c.stop(slot, cancel); }).join(); });
    EXPECT_EQ(diagnostic_rows(slot, kRunaway, {}, cancel), std::unexpected(interrupted));
    EXPECT_EQ(diagnostic_rows(slot, kLong, {}), c.later);
  }
}

TEST_F(Diagnostic, AMissingFileIsRefusedWithItsOwnReason) {
  DiagnosticSlot never_opened(dir_.file("absent.db"), std::nullopt);
  auto absent = never_opened.connection();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "cannot open " + dir_.file("absent.db") +
                                          " read-only for diagnostics: the file does not exist, and a read-only "
                                          "open cannot create it");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("absent.db")));

  DiagnosticSlot slot(path_, std::nullopt);
  rows(slot, "SELECT 1");
  std::filesystem::remove(path_);
  auto removed = diagnostic_rows(slot, "SELECT 1", {});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), DbError::diagnostic_conn(path_, std::string(kDiagnosticNoFile)));
  EXPECT_TRUE(slot.holds_connection());
}

TEST_F(Diagnostic, AFileThatIsNoLedgerFailsOnTheStatement) {
  const std::string junk = dir_.file("junk.db");
  {
    std::ofstream out(junk);
    out << "this is not a database file, not even close to one, and long enough to have a header";
  }
  DiagnosticSlot slot(junk, std::nullopt);
  auto r = diagnostic_rows(slot, "SELECT COUNT(*) FROM sqlite_master", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Engine) << r.error();
}

TEST_F(Diagnostic, ConcurrentRequestsShareOneConnection) {
  DiagnosticSlot slot(path_, std::nullopt);
  std::vector<std::shared_ptr<sqlite::Connection>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = slot.connection().value_or(nullptr); });
  }
  for (auto& t : threads) t.join();
  for (const auto& conn : got) {
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn.get(), got[0].get());
  }
}

}  // namespace
}  // namespace orlith::connection
