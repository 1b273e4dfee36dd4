// The diagnostic connection beside a live writer: reused while clean, cleaned of an open
// transaction, replaced after temporary objects or an attachment, never able to write,
// and refusing with its own message once the ledger file is gone.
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

TEST_F(Diagnostic, AlteredConnectionsAreReplaced) {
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
    rows(slot, c.sql);
    auto after = ORLITH_ASSERT_OK(slot.connection());
    EXPECT_NE(after.get(), before.get());
    EXPECT_FALSE(ORLITH_ASSERT_OK(diagnostic_is_dirty(*after)));
    EXPECT_EQ(rows(slot, "SELECT COUNT(*) FROM temp.sqlite_master"), (std::vector<SqlRow>{{Value{std::int64_t{0}}}}));
    // The request that held the old connection can still use it.
    EXPECT_EQ(ORLITH_ASSERT_OK(before->query_int64("SELECT 7")), 7);
  }
}

TEST_F(Diagnostic, WritesAreRefusedAndTheLedgerUnchanged) {
  DiagnosticSlot slot(path_, std::nullopt);
  for (const char* sql : {"INSERT INTO branches (branch_id, parent_id, forked_at, created_at) VALUES "
                          "('side', 'main', '2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z')",
                          "DELETE FROM branches", "CREATE TABLE t (x)", "SELECT * FROM no_such_table"}) {
    SCOPED_TRACE(sql);
    auto r = diagnostic_rows(slot, sql, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Engine) << r.error();
  }
  EXPECT_EQ(ORLITH_ASSERT_OK(writer_.query_int64("SELECT COUNT(*) FROM branches")), 1);
  // An attachment opens read-only too, so it cannot create a file either, not even
  // through a URI asking for it.
  for (const std::string& name : {dir_.file("fresh.db"), "file:" + dir_.file("uri.db") + "?mode=rwc"}) {
    SCOPED_TRACE(name);
    auto r = diagnostic_rows(slot, "ATTACH DATABASE ?1 AS other", std::vector<Value>{Value{name}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Engine) << r.error();
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 3);  // the ledger, -wal, -shm
  // Rows the writer commits are visible to the next request.
  ORLITH_ASSERT_OK(writer_.execute(
      "INSERT INTO branches (branch_id, parent_id, forked_at, created_at) VALUES "
      "('side', 'main', '2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z')"));
  EXPECT_EQ(rows(slot, "SELECT COUNT(*) FROM branches"), (std::vector<SqlRow>{{Value{std::int64_t{2}}}}));
}

TEST_F(Diagnostic, TheCacheSizeIsAppliedOnEveryRequest) {
  DiagnosticSlot slot(path_, 321);
  EXPECT_EQ(rows(slot, "PRAGMA cache_size"), (std::vector<SqlRow>{{Value{std::int64_t{321}}}}));
  rows(slot, "PRAGMA cache_size = 7");
  EXPECT_EQ(rows(slot, "PRAGMA cache_size"), (std::vector<SqlRow>{{Value{std::int64_t{321}}}}));
  EXPECT_EQ(rows(slot, "PRAGMA busy_timeout"), (std::vector<SqlRow>{{Value{std::int64_t{5000}}}}));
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
