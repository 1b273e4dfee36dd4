// The SQLite layer: binds, strict reads, single-statement refusal, transactions and
// error capture.
#include "sqlite/connection.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace orlith::sqlite {
namespace {

using orlith::testing::TempDir;

Connection memory() { return ORLITH_ASSERT_OK(Connection::open_memory()); }

TEST(Connection, RecursiveTriggersAreOffOnEveryConnection) {
  TempDir dir;
  for (auto mode : {OpenMode::ReadWriteCreate, OpenMode::ReadWrite, OpenMode::ReadOnly}) {
    auto conn = ORLITH_ASSERT_OK(Connection::open(dir.file("a.db"), mode));
    EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("PRAGMA recursive_triggers")), 0);
  }
}

TEST(Connection, LedgerPragmasForWriterAndReader) {
  TempDir dir;
  auto writer = ORLITH_ASSERT_OK(Connection::open(dir.file("l.db"), OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(writer.configure_ledger({.query_only = false, .cache_size = -4000}));
  auto mode = ORLITH_ASSERT_OK(writer.query_value("PRAGMA journal_mode"));
  EXPECT_EQ(std::get<std::string>(*mode), "wal");
  EXPECT_EQ(ORLITH_ASSERT_OK(writer.query_int64("PRAGMA synchronous")), 1);
  EXPECT_EQ(ORLITH_ASSERT_OK(writer.query_int64("PRAGMA foreign_keys")), 1);
  EXPECT_EQ(ORLITH_ASSERT_OK(writer.query_int64("PRAGMA busy_timeout")), 5000);
  EXPECT_EQ(ORLITH_ASSERT_OK(writer.query_int64("PRAGMA analysis_limit")), 400);
  EXPECT_EQ(ORLITH_ASSERT_OK(writer.query_int64("PRAGMA cache_size")), -4000);
  EXPECT_EQ(ORLITH_ASSERT_OK(writer.query_int64("PRAGMA query_only")), 0);

  auto reader = ORLITH_ASSERT_OK(Connection::open(dir.file("l.db"), OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(reader.configure_ledger({.query_only = true, .cache_size = std::nullopt}));
  EXPECT_EQ(ORLITH_ASSERT_OK(reader.query_int64("PRAGMA query_only")), 1);
  EXPECT_FALSE(reader.execute("CREATE TABLE t (x)"));
}

TEST(Connection, OpenRefusesMissingFileWithoutCreate) {
  TempDir dir;
  auto conn = Connection::open(dir.file("missing.db"), OpenMode::ReadWrite);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code, SQLITE_CANTOPEN);
}

TEST(Connection, PathIsNeverReadAsUri) {
  TempDir dir;
  // With URI parsing this would open an in-memory database instead of a file.
  std::string odd = dir.file("file:x.db?mode=memory");
  auto conn = ORLITH_ASSERT_OK(Connection::open(odd, OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(conn.execute("CREATE TABLE t (x)"));
  EXPECT_TRUE(std::filesystem::exists(odd));
}

// This SQLite build reads names beginning "file:" as URIs whatever the open flags, so
// the relative names are the ones that matter: each must open the file of that name.
TEST(Connection, RelativeNamesThatLookLikeUrisOpenTheFileOfThatName) {
  TempDir dir;
  struct InDirectory {
    std::filesystem::path previous = std::filesystem::current_path();
    explicit InDirectory(const std::filesystem::path& dir) { std::filesystem::current_path(dir); }
    ~InDirectory() { std::filesystem::current_path(previous); }
  } in_dir(dir.path());
  const std::string names[] = {"file:x.db?mode=memory", "file:y.db", "file:z.db?vfs=nope"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    {
      auto conn = Connection::open(name, OpenMode::ReadWriteCreate);
      ASSERT_TRUE(conn) << conn.error().message;
      ORLITH_ASSERT_OK(conn->execute("CREATE TABLE t (x)"));
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() / name));
    EXPECT_EQ(plain_filename(name), "./" + name);
  }
  const auto entries = std::distance(std::filesystem::directory_iterator(dir.path()),
                                     std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 3);
  for (std::string name : {"/abs/file:x.db", "ledger.db", ":memory:", "File:x.db"}) {
    EXPECT_EQ(plain_filename(name), name);
  }
}

// SQLite reads a name up to its first NUL: "a.db\0x" would open "a.db".
TEST(Connection, SyncsItsMainFileOnlyWhenItHasOne) {
  TempDir dir;
  auto file = ORLITH_ASSERT_OK(Connection::open(dir.file("s.db"), OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(file.execute("CREATE TABLE t (x)"));
  ORLITH_ASSERT_OK(file.sync_main_file());
  auto synced = memory().sync_main_file();
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().code, SQLITE_MISUSE);
  EXPECT_EQ(synced.error().message, "the connection has no open main database file");
}

TEST(Connection, RefusesAPathWithANulByte) {
  TempDir dir;
  const std::string path = dir.file("a.db") + std::string("\0x", 2);
  auto conn = Connection::open(path, OpenMode::ReadWriteCreate);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code, SQLITE_MISUSE);
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.db")));
}

TEST(Connection, AStopCheckEndsAStatementAnInterruptBeforeItsFirstStepMisses) {
  constexpr const char* kCount =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) SELECT max(i) FROM n";
  const struct {
    bool stop;
    std::string outcome;  // the value read, or the error's code and message
  } cases[] = {
      // SQLite forgets an interrupt that comes while none of the connection's
      // statements runs: the statement's first step clears it.
      {false, "10000"},
      {true, "9 interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    auto conn = memory();
    int looks = 0;
    conn.set_stop_check(100, [&] {
      ++looks;
      return c.stop;
    });
    auto stmt = ORLITH_ASSERT_OK(conn.prepare(kCount));
    conn.interrupt();
    auto stepped = stmt.step();
    EXPECT_EQ(stepped ? std::to_string(ORLITH_ASSERT_OK(stmt.int64(0)))
                      : std::to_string(stepped.error().code) + " " + stepped.error().message,
              c.outcome);
    // A look every 100 virtual-machine steps, the first one stopping.
    const int steps = sqlite3_stmt_status(stmt.handle(), SQLITE_STMTSTATUS_VM_STEP, 0);
    EXPECT_EQ(looks, c.stop ? 1 : steps / 100) << steps;
  }
}

TEST(Statement, RefusesTrailingSqlButAllowsTrailingComments) {
  auto conn = memory();
  struct Case {
    const char* sql;
    bool ok;
  } cases[] = {
      {"SELECT 1", true},
      {"SELECT 1;", true},
      {"SELECT 1;  -- done\n", true},
      {"SELECT 1; /* c */ ;", true},
      {"SELECT 1; SELECT 2", false},
      {"SELECT 1; DROP TABLE x", false},
      {"", false},
      {"  -- only a comment", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conn.prepare(c.sql).has_value(), c.ok) << c.sql;
  }
  // An empty view without storage is refused for what it is, not with whatever
  // failure the connection saw last.
  ASSERT_FALSE(conn.execute("SELECT 1 FROM absent"));
  auto empty = conn.prepare(std::string_view{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "empty statement");
}

TEST(Statement, NumberedAndNamedBindsIgnoreSurplus) {
  auto conn = memory();
  auto stmt = ORLITH_ASSERT_OK(conn.prepare("SELECT ?1 + ?2"));
  std::vector<Value> values{std::int64_t{2}, std::int64_t{3}, std::string("surplus")};
  ORLITH_ASSERT_OK(stmt.bind_all(values));
  ORLITH_ASSERT_OK(stmt.bind(7, Value{std::int64_t{9}}));
  ASSERT_TRUE(ORLITH_ASSERT_OK(stmt.step()));
  EXPECT_EQ(ORLITH_ASSERT_OK(stmt.int64(0)), 5);

  auto named = ORLITH_ASSERT_OK(conn.prepare("SELECT :cutoff || :branch"));
  ORLITH_ASSERT_OK(named.bind(":cutoff", Value{std::string("a")}));
  ORLITH_ASSERT_OK(named.bind(":branch", Value{std::string("b")}));
  ORLITH_ASSERT_OK(named.bind(":absent", Value{std::string("c")}));
  ASSERT_TRUE(ORLITH_ASSERT_OK(named.step()));
  EXPECT_EQ(ORLITH_ASSERT_OK(named.text(0)), "ab");
}

TEST(Statement, ValuesRoundTripInTheirOwnStorageClass) {
  auto conn = memory();
  ORLITH_ASSERT_OK(conn.execute("CREATE TABLE t (v)"));
  std::vector<Value> values{Null{}, std::int64_t{-7}, 0.1 + 0.2, std::string("t\0x", 3), Blob{},
                            Blob{0, 1, 255}};
  for (const auto& v : values) ORLITH_ASSERT_OK(conn.execute("INSERT INTO t VALUES (?1)", {{v}}));
  auto stmt = ORLITH_ASSERT_OK(conn.prepare("SELECT v FROM t ORDER BY rowid"));
  for (const auto& v : values) {
    ASSERT_TRUE(ORLITH_ASSERT_OK(stmt.step()));
    EXPECT_EQ(stmt.value(0), v);
  }
  EXPECT_FALSE(ORLITH_ASSERT_OK(stmt.step()));
}

TEST(Statement, TypedReadsNeverConvert) {
  auto conn = memory();
  auto stmt = ORLITH_ASSERT_OK(conn.prepare("SELECT 1, 1.5, '1', x'01', NULL"));
  ASSERT_TRUE(ORLITH_ASSERT_OK(stmt.step()));
  EXPECT_TRUE(stmt.int64(0));
  EXPECT_FALSE(stmt.int64(1));
  EXPECT_FALSE(stmt.int64(2));
  EXPECT_FALSE(stmt.real(0));
  EXPECT_TRUE(stmt.real(1));
  EXPECT_FALSE(stmt.text(3));
  EXPECT_TRUE(stmt.blob(3));
  EXPECT_FALSE(stmt.text(4));
  EXPECT_EQ(ORLITH_ASSERT_OK(stmt.optional_text(4)), std::nullopt);
  EXPECT_FALSE(stmt.optional_text(0));
  auto err = stmt.int64(2).error();
  EXPECT_EQ(err.code, SQLITE_MISMATCH);
  EXPECT_NE(err.message.find("text"), std::string::npos);
}

TEST(Error, CapturesTriggerAndForeignKeyCodesAtFailure) {
  auto conn = memory();
  ORLITH_ASSERT_OK(conn.execute_script(
      "PRAGMA foreign_keys = ON;"
      "CREATE TABLE p (id TEXT PRIMARY KEY);"
      "CREATE TABLE c (p TEXT REFERENCES p(id));"
      "CREATE TABLE g (x);"
      "CREATE TRIGGER trg_g BEFORE INSERT ON g BEGIN SELECT RAISE(ABORT, 'orlith: no'); END;"));
  auto raised = conn.execute("INSERT INTO g VALUES (1)");
  ASSERT_FALSE(raised);
  // A later statement on the same connection must not change what was captured.
  ORLITH_ASSERT_OK(conn.execute("SELECT 1"));
  EXPECT_EQ(raised.error().code, SQLITE_CONSTRAINT);
  EXPECT_EQ(raised.error().extended_code, 1811);
  EXPECT_EQ(raised.error().message, "orlith: no");

  auto fk = conn.execute("INSERT INTO c VALUES ('missing')");
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().extended_code, 787);
}

// One connection shared by threads, as the handle's reader is: each failure carries its
// own text, whatever the others run meanwhile (stepping rows leaves "another row
// available" in the connection's error state, finishing leaves "not an error").
TEST(Error, EachThreadCapturesItsOwnFailureOnASharedConnection) {
  auto conn = memory();
  ORLITH_ASSERT_OK(conn.execute_script(
      "CREATE TABLE n (x);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) INSERT INTO n SELECT i FROM c;"));
  constexpr int kRounds = 2000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const std::string table = "missing_" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          auto r = conn.prepare("SELECT * FROM " + table);
          if (r || r.error().message != "no such table: " + table || r.error().code != SQLITE_ERROR) ++wrong;
        } else {
          auto stmt = conn.prepare("SELECT x FROM n");
          if (!stmt) {
            ++wrong;
            continue;
          }
          if (!stmt->run()) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A new file in `dir` holding the table t (x).
Connection file_with_table(const TempDir& dir) {
  auto conn = ORLITH_ASSERT_OK(Connection::open(dir.file("t.db"), OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(conn.execute("CREATE TABLE t (x)"));
  return conn;
}

TEST(ImmediateTransaction, RollsBackWhenDroppedAndCommitsWhenAsked) {
  TempDir dir;
  auto conn = file_with_table(dir);
  {
    auto tx = ORLITH_ASSERT_OK(ImmediateTransaction::begin(conn));
    ORLITH_ASSERT_OK(conn.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("SELECT count(*) FROM t")), 0);
  {
    auto tx = ORLITH_ASSERT_OK(ImmediateTransaction::begin(conn));
    ORLITH_ASSERT_OK(conn.execute("INSERT INTO t VALUES (2)"));
    ORLITH_ASSERT_OK(tx.commit());
    EXPECT_FALSE(tx.commit());
  }
  EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("SELECT count(*) FROM t")), 1);
}

// The write actor holds a transaction around a command whose body begins its own: the
// body's commit and rollback leave the end to the actor, which rolls back whole.
TEST(ImmediateTransaction, BegunInsideAnotherItJoinsIt) {
  TempDir dir;
  auto conn = file_with_table(dir);
  auto outer = ORLITH_ASSERT_OK(ImmediateTransaction::begin(conn));
  ORLITH_ASSERT_OK(conn.execute("INSERT INTO t VALUES (1)"));
  {
    auto inner = ORLITH_ASSERT_OK(ImmediateTransaction::begin(conn));
    ORLITH_ASSERT_OK(conn.execute("INSERT INTO t VALUES (2)"));
    ORLITH_ASSERT_OK(inner.commit());
  }
  {
    auto inner = ORLITH_ASSERT_OK(ImmediateTransaction::begin(conn));
    ORLITH_ASSERT_OK(conn.execute("INSERT INTO t VALUES (3)"));
  }  // dropped: its rollback is the owner's
  EXPECT_TRUE(conn.in_transaction());
  EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("SELECT count(*) FROM t")), 3);
  ORLITH_ASSERT_OK(outer.rollback());
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(ORLITH_ASSERT_OK(conn.query_int64("SELECT count(*) FROM t")), 0);
}

TEST(ImmediateTransaction, HoldsTheWriteLockFromBegin) {
  TempDir dir;
  auto a = ORLITH_ASSERT_OK(Connection::open(dir.file("t.db"), OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(a.configure_ledger({}));
  ORLITH_ASSERT_OK(a.execute("CREATE TABLE t (x)"));
  auto b = ORLITH_ASSERT_OK(Connection::open(dir.file("t.db"), OpenMode::ReadWrite));
  ORLITH_ASSERT_OK(b.execute("PRAGMA busy_timeout = 0"));
  auto tx = ORLITH_ASSERT_OK(ImmediateTransaction::begin(a));
  auto other = ImmediateTransaction::begin(b);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, SQLITE_BUSY);
}

// ATTACH leaves a compiled BEGIN as it was, taking the locks of the files attached when
// it was compiled: a transaction begun after an attach must still hold the attached
// file's lock from its begin, or its first write there would be a read turned write,
// which SQLite refuses at once while another connection writes that file.
TEST(ImmediateTransaction, HoldsTheWriteLockOfAFileAttachedSinceTheLastBegin) {
  TempDir dir;
  auto other = ORLITH_ASSERT_OK(Connection::open(dir.file("other.db"), OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(other.execute("CREATE TABLE u (x)"));
  ORLITH_ASSERT_OK(other.execute("PRAGMA busy_timeout = 0"));
  auto conn = file_with_table(dir);
  ORLITH_ASSERT_OK(ORLITH_ASSERT_OK(ImmediateTransaction::begin(conn)).commit());
  const std::array<Value, 1> file{dir.file("other.db")};
  ORLITH_ASSERT_OK(conn.execute("ATTACH DATABASE ?1 AS other", file));

  auto tx = ORLITH_ASSERT_OK(ImmediateTransaction::begin(conn));
  auto write = other.execute("INSERT INTO u VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, SQLITE_BUSY);
  ORLITH_ASSERT_OK(conn.execute("INSERT INTO other.u VALUES (2)"));
  ORLITH_ASSERT_OK(tx.commit());
  EXPECT_EQ(ORLITH_ASSERT_OK(other.query_int64("SELECT x FROM u")), 2);
}

}  // namespace
}  // namespace orlith::sqlite
