// The connection's statement cache and the values kept under a view: a statement is
// compiled once and comes back as a fresh prepare leaves it, is never lent to two
// borrowers at once, follows schema changes, and outlives nothing; a kept value is
// found only while the connection reads the state it was kept at.
#include "sqlite/statement_cache.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sqlite/connection.h"
#include "sqlite/read_snapshot.h"
#include "test_support.h"

namespace orlith::sqlite {
namespace {

using orlith::testing::TempDir;

constexpr std::string_view kEcho = "SELECT ?1";

// The value the statement answers with nothing bound, as a text.
std::string answer(Statement& stmt) {
  EXPECT_TRUE(ORLITH_ASSERT_OK(stmt.step()));
  const std::string out = stmt.is_null(0) ? "null" : ORLITH_ASSERT_OK(stmt.text(0));
  return out;
}

TEST(StatementCache, LendsOneCompiledStatementBackAsFresh) {
  auto conn = ORLITH_ASSERT_OK(Connection::open_memory());
  sqlite3_stmt* first = nullptr;
  {
    auto lease = ORLITH_ASSERT_OK(conn.cached(kEcho));
    first = (*lease).handle();
    ORLITH_ASSERT_OK(lease->bind(1, Value{std::string("bound")}));
    EXPECT_EQ(answer(*lease), "bound");
    EXPECT_GT(sqlite3_stmt_status(first, SQLITE_STMTSTATUS_VM_STEP, 0), 0);
    // Returned mid-row: the next borrower must not find the row, the binding or the steps.
  }
  auto again = ORLITH_ASSERT_OK(conn.cached(kEcho));
  EXPECT_EQ((*again).handle(), first);
  EXPECT_EQ(sqlite3_stmt_busy(first), 0);
  EXPECT_EQ(sqlite3_stmt_status(first, SQLITE_STMTSTATUS_VM_STEP, 0), 0);
  EXPECT_EQ(answer(*again), "null");
  EXPECT_EQ(conn.cached_prepares(), 1u);

  // Held at once, the same text is two statements; both are kept for later.
  auto other = ORLITH_ASSERT_OK(conn.cached(kEcho));
  EXPECT_NE((*other).handle(), (*again).handle());
  EXPECT_EQ(conn.cached_prepares(), 2u);
  { auto moved = std::move(other); }
  { auto dropped = std::move(again); }
  auto a = ORLITH_ASSERT_OK(conn.cached(kEcho));
  auto b = ORLITH_ASSERT_OK(conn.cached(kEcho));
  EXPECT_EQ(conn.cached_prepares(), 2u);

  // A text the cache has not seen is compiled; a text refused by prepare stays refused.
  EXPECT_EQ(conn.cached("SELECT 1; SELECT 2").error().message, "trailing SQL after the statement");
  EXPECT_EQ(conn.cached_prepares(), 2u);
}

TEST(StatementCache, KeepsTheMostRecentlyReturnedUpToItsCapacity) {
  auto conn = ORLITH_ASSERT_OK(Connection::open_memory());
  auto text = [](std::size_t i) { return fmt::format("SELECT {}", i); };
  for (std::size_t i = 0; i <= StatementCache::kCapacity; ++i) ORLITH_ASSERT_OK(conn.cached(text(i)));
  const auto compiled = conn.cached_prepares();
  EXPECT_EQ(compiled, StatementCache::kCapacity + 1);
  // The newest kCapacity are idle; the first one returned was let go.
  ORLITH_ASSERT_OK(conn.cached(text(StatementCache::kCapacity)));
  ORLITH_ASSERT_OK(conn.cached(text(1)));
  EXPECT_EQ(conn.cached_prepares(), compiled);
  ORLITH_ASSERT_OK(conn.cached(text(0)));
  EXPECT_EQ(conn.cached_prepares(), compiled + 1);
}

TEST(StatementCache, FollowsSchemaChangesOfAnotherConnection) {
  TempDir dir;
  auto reader = ORLITH_ASSERT_OK(Connection::open(dir.file("s.db"), OpenMode::ReadWriteCreate));
  auto writer = ORLITH_ASSERT_OK(Connection::open(dir.file("s.db"), OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(writer.execute("CREATE TABLE t (a INTEGER)"));
  ORLITH_ASSERT_OK(writer.execute("INSERT INTO t VALUES (1)"));
  constexpr std::string_view kAll = "SELECT * FROM t";
  {
    auto lease = ORLITH_ASSERT_OK(reader.cached(kAll));
    EXPECT_TRUE(ORLITH_ASSERT_OK(lease->step()));
    EXPECT_EQ(lease->column_count(), 1);
  }
  ORLITH_ASSERT_OK(writer.execute("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'new'"));
  auto lease = ORLITH_ASSERT_OK(reader.cached(kAll));
  EXPECT_TRUE(ORLITH_ASSERT_OK(lease->step()));
  EXPECT_EQ(lease->column_count(), 2);
  EXPECT_EQ(ORLITH_ASSERT_OK(lease->text(1)), "new");
  EXPECT_EQ(reader.cached_prepares(), 1u);
}

TEST(StatementCache, NeverLendsAStatementInUseOnTheSharedConnection) {
  TempDir dir;
  auto conn = ORLITH_ASSERT_OK(Connection::open(dir.file("t.db"), OpenMode::ReadWriteCreate));
  std::mutex mutex;
  std::set<sqlite3_stmt*> held;  // guarded by mutex
  std::atomic<int> clashes = 0, wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine = fmt::format("thread {}", t);
      for (int i = 0; i < 300; ++i) {
        auto lease = conn.cached(kEcho);
        if (!lease) {
          ++wrong;
          continue;
        }
        sqlite3_stmt* handle = (**lease).handle();
        {
          std::lock_guard lock(mutex);
          if (!held.insert(handle).second) ++clashes;
        }
        if (!(*lease)->bind(1, Value{mine}) || !(*lease)->step().value_or(false) || (*lease)->text(0) != mine) ++wrong;
        {
          std::lock_guard lock(mutex);
          held.erase(handle);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(conn.cached_prepares(), 4u);
}

TEST(StatementCache, ALeaseMayOutliveItsConnection) {
  std::optional<CachedStatement> kept;
  {
    auto conn = ORLITH_ASSERT_OK(Connection::open_memory());
    kept.emplace(ORLITH_ASSERT_OK(conn.cached(kEcho)));
    ORLITH_ASSERT_OK(conn.cached("SELECT 2"));  // idle when the connection closes
  }
  // SQLite keeps the closed connection until its last statement is finalised.
  EXPECT_EQ(answer(**kept), "null");
  kept.reset();
}

TEST(ViewMemo, FindsAValueOnlyUnderTheViewItWasKeptAt) {
  TempDir dir;
  auto reader = ORLITH_ASSERT_OK(Connection::open(dir.file("v.db"), OpenMode::ReadWriteCreate));
  auto writer = ORLITH_ASSERT_OK(Connection::open(dir.file("v.db"), OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(writer.execute("PRAGMA journal_mode = WAL"));
  ORLITH_ASSERT_OK(writer.execute("CREATE TABLE t (x INTEGER)"));
  static const char key = 0;
  auto value = std::make_shared<const int>(7);

  // Outside a read transaction there is no view to keep a value under.
  EXPECT_EQ(reader.view(), std::nullopt);

  auto stamp_in_snapshot = [](Connection& conn) {
    auto snapshot = ORLITH_ASSERT_OK(ReadSnapshot::begin(conn));
    return conn.view();
  };
  const auto before = stamp_in_snapshot(reader);
  ASSERT_TRUE(before.has_value());
  reader.memo().keep(&key, *before, value);
  EXPECT_EQ(stamp_in_snapshot(reader), before);  // nothing committed: the same view
  EXPECT_EQ(reader.memo().find(&key, *before), value);

  // Another connection's commit: the next read transaction reads another state.
  ORLITH_ASSERT_OK(writer.execute("INSERT INTO t VALUES (1)"));
  const auto after_other = stamp_in_snapshot(reader);
  EXPECT_NE(after_other, before);
  EXPECT_EQ(reader.memo().find(&key, *after_other), nullptr);

  // The connection's own writes, committed or not yet.
  ORLITH_ASSERT_OK(reader.execute("BEGIN"));
  ORLITH_ASSERT_OK(reader.execute("INSERT INTO t VALUES (2)"));
  const auto own_open = reader.view();
  EXPECT_NE(own_open, after_other);
  // Nothing is kept under a write transaction's view: a rollback moves neither counter.
  EXPECT_EQ(own_open, std::nullopt);
  ORLITH_ASSERT_OK(reader.execute("COMMIT"));
  const auto own_committed = stamp_in_snapshot(reader);
  EXPECT_NE(own_committed, after_other);
}

}  // namespace
}  // namespace orlith::sqlite
