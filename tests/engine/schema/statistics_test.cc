// The planner's hand-written figures: one for every index of the tables they cover,
// written for each table that has no statistics (a new file, a climbed one, one whose
// statistics were dropped), never over real ones, and planned with by every connection
// to the file, not only the one that wrote them.
#include "schema/statistics.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "schema/fixtures/historic.h"
#include "schema/migrations.h"
#include "schema/test_ledger.h"
#include "schema/upkeep.h"
#include "test_support.h"

namespace orlith::schema::statistics {
namespace {

using orlith::testing::TempDir;
using orlith::testing::writer;

std::vector<std::string> texts(sqlite::Connection& conn, const std::string& sql) {
  auto stmt = ORLITH_ASSERT_OK(conn.prepare(sql));
  std::vector<std::string> out;
  while (ORLITH_ASSERT_OK(stmt.step())) out.push_back(ORLITH_ASSERT_OK(stmt.text(0)));
  return out;
}

// "index: stat" for every row sqlite_stat1 holds for `table`, in index order.
std::vector<std::string> held(sqlite::Connection& conn, std::string_view table) {
  if (ORLITH_ASSERT_OK(conn.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'")) == 0) {
    return {};
  }
  return texts(conn, fmt::format("SELECT idx || ': ' || stat FROM sqlite_stat1 WHERE tbl = '{}' ORDER BY idx", table));
}

std::vector<std::string> figures_of(std::string_view table) {
  std::vector<std::string> out;
  for (const Figure& f : FIGURES) {
    if (f.table == table) out.push_back(fmt::format("{}: {}", f.index, f.stat));
  }
  std::sort(out.begin(), out.end());
  return out;
}

constexpr std::array<std::string_view, 3> kTables = {"links_current", "links", "transaction_log"};

// Two concepts and, with `link`, a link between them.
void write_rows(sqlite::Connection& conn, bool link) {
  for (const char* id : {"a", "b"}) ORLITH_ASSERT_OK(orlith::testing::write_concept(conn, id, orlith::testing::at(1)));
  if (link) ORLITH_ASSERT_OK(orlith::testing::write_link(conn, {}));
}

// SQLite reads as many numbers from a figure as the index has columns, plus one, and
// takes a figure naming no index for the table's own; so each figure must name an index
// of its table and carry exactly that many numbers, and no index may go without one.
TEST(Statistics, EveryIndexOfTheFiguredTablesHasOneFigureOfItsWidth) {
  TempDir dir;
  auto conn = writer(dir.file("ledger.db"));
  ORLITH_ASSERT_OK(migrations::run(conn));
  std::map<std::string, std::size_t> widths;  // "table.index" -> numbers expected
  for (std::string_view table : kTables) {
    for (const auto& index :
         texts(conn, fmt::format("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = '{}'", table))) {
      const auto columns = ORLITH_ASSERT_OK(conn.query_int64(fmt::format("SELECT COUNT(*) FROM pragma_index_info('{}')", index)));
      widths[fmt::format("{}.{}", table, index)] = static_cast<std::size_t>(columns) + 1;
    }
  }
  std::map<std::string, std::size_t> figured;
  for (const Figure& f : FIGURES) {
    const std::string stat(f.stat);
    figured[fmt::format("{}.{}", f.table, f.index)] =
        static_cast<std::size_t>(std::count(stat.begin(), stat.end(), ' ')) + 1;
  }
  EXPECT_EQ(figured, widths);
}

// "index: rows" for each of `stats`: what a count found, which the upkeep keeps.
std::vector<std::string> rows_counted(const std::vector<std::string>& stats) {
  std::vector<std::string> out;
  for (const std::string& s : stats) out.push_back(s.substr(0, s.find(' ', s.find(": ") + 2)));
  return out;
}

// Each case leaves a laid file in some state of statistics; the upkeep then gives
// figures to exactly the tables without rows, and leaves the rows the other tables'
// indices were counted to hold as they were.
TEST(Statistics, TablesWithoutStatisticsGetTheFiguresAndNoOthers) {
  const std::set<std::string_view> every(kTables.begin(), kTables.end());
  const struct {
    const char* name;
    bool link;        // a link is written, else the concepts only
    const char* sql;  // then run on the file
    std::set<std::string_view> figured;
  } cases[] = {
      {"a new file", true, "", every},
      {"statistics dropped", true, "DROP TABLE sqlite_stat1", every},
      {"statistics deleted", true, "ANALYZE; DELETE FROM sqlite_stat1", every},
      {"analysed", true, "ANALYZE", {}},
      {"one table's statistics deleted", true, "ANALYZE; DELETE FROM sqlite_stat1 WHERE tbl = 'links_current'",
       {"links_current"}},
      // Analysing an empty table leaves it without rows.
      {"analysed while no link was written", false, "ANALYZE", {"links_current", "links"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto conn = writer(dir.file("ledger.db"));
    ORLITH_ASSERT_OK(migrations::run(conn));
    write_rows(conn, c.link);
    ORLITH_ASSERT_OK(conn.execute_script(c.sql));
    std::map<std::string_view, std::vector<std::string>> before;
    for (std::string_view table : kTables) before[table] = held(conn, table);

    ORLITH_ASSERT_OK(upkeep::keep_up(conn));
    EXPECT_TRUE(ORLITH_ASSERT_OK(tables_without_figures(conn)).empty());
    EXPECT_TRUE(ORLITH_ASSERT_OK(figures_below_floor(conn)).empty());
    for (std::string_view table : kTables) {
      SCOPED_TRACE(table);
      if (c.figured.contains(table)) {
        EXPECT_EQ(held(conn, table), figures_of(table));
      } else {
        EXPECT_EQ(rows_counted(held(conn, table)), rows_counted(before[table]));
        EXPECT_NE(held(conn, table), figures_of(table));
      }
    }
  }
}

// A counted figure below the written one at its place is raised to it, or to the first
// (the rows the index holds) if that is less; the first, the figures above, and any
// word that is not a figure stay.
// Written figures of idx_lc_open_interval: "1000000 10 1 1 1 1".
TEST(Statistics, CountedFiguresBelowTheWrittenOnesAreRaised) {
  const struct {
    const char* counted;
    const char* kept;
  } cases[] = {
      {"3 1 1 1 1 1", "3 3 1 1 1 1"},
      {"30 1 1 1 1 1", "30 10 1 1 1 1"},
      {"40000 4 2 1 1 1", "40000 10 2 1 1 1"},
      {"2000000 80 3 1 1 1", "2000000 80 3 1 1 1"},
      {"30 1 1 1 1 1 unordered", "30 10 1 1 1 1 unordered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counted);
    TempDir dir;
    auto conn = writer(dir.file("ledger.db"));
    ORLITH_ASSERT_OK(migrations::run(conn));
    ORLITH_ASSERT_OK(upkeep::keep_up(conn));
    const std::array<sqlite::Value, 1> counted{std::string(c.counted)};
    ORLITH_ASSERT_OK(conn.execute("UPDATE sqlite_stat1 SET stat = ?1 WHERE idx = 'idx_lc_open_interval'", counted));
    const bool low = c.kept != std::string_view(c.counted);
    EXPECT_EQ(ORLITH_ASSERT_OK(figures_below_floor(conn)).size(), low ? 1u : 0u);

    ORLITH_ASSERT_OK(upkeep::keep_up(conn));
    EXPECT_EQ(texts(conn, "SELECT stat FROM sqlite_stat1 WHERE idx = 'idx_lc_open_interval'"),
              std::vector<std::string>{c.kept});
    EXPECT_TRUE(ORLITH_ASSERT_OK(figures_below_floor(conn)).empty());
  }
}

// A file from an earlier version, analysed by the build that wrote it or never: the
// climb keeps the real rows of the tables it keeps, and the tables it rebuilds (links,
// from version 14) or that never had rows get the figures.
TEST(Statistics, ClimbedFilesGetFiguresWhereTheyHaveNoStatistics) {
  const struct {
    std::uint32_t version;
    bool analysed;
    std::set<std::string_view> figured;
  } cases[] = {
      {17, false, {"links_current", "links", "transaction_log"}},
      {17, true, {}},
      {14, true, {"links"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("version {}, analysed {}", c.version, c.analysed));
    TempDir dir;
    auto conn = writer(dir.file("old.db"));
    orlith::testing::historic::lay_schema(conn, c.version);
    orlith::testing::historic::write_history(conn, c.version);
    if (c.analysed) ORLITH_ASSERT_OK(conn.execute("ANALYZE"));
    ORLITH_ASSERT_OK(migrations::run(conn));
    for (std::string_view table : kTables) {
      SCOPED_TRACE(table);
      EXPECT_EQ(held(conn, table) == figures_of(table), c.figured.contains(table));
      EXPECT_FALSE(held(conn, table).empty());
    }
  }
}

// Writing from a node with many links, on a second connection that read the schema
// before the figures were written: it reads the node's every link on each write until
// the figures arrive, then only the edge key's. Each case takes the figures away in one
// of the two ways a file loses them.
TEST(Statistics, EveryConnectionToTheFilePlansWithThem) {
  constexpr int kDegree = 1000;
  const struct {
    const char* name;
    const char* sql;
  } cases[] = {
      {"no sqlite_stat1", "DROP TABLE sqlite_stat1"},
      {"sqlite_stat1 without the ledger's rows", "DELETE FROM sqlite_stat1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto conn = writer(dir.file("ledger.db"));
    ORLITH_ASSERT_OK(migrations::run(conn));
    const std::array<sqlite::Value, 1> at{std::string(orlith::testing::at(1))};
    ORLITH_ASSERT_OK(conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
        "INSERT INTO concepts (id, title, valid_from, recorded_at) SELECT 't' || i, 't', ?1, ?1 FROM n "
        "UNION ALL VALUES ('hub', 'hub', ?1, ?1)",
        at));
    ORLITH_ASSERT_OK(conn.execute(
        "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at) "
        "SELECT 'hub', id, 'REL', ?1, ?1 FROM concepts WHERE id LIKE 't%'",
        at));
    ORLITH_ASSERT_OK(conn.execute(c.sql));

    auto other = writer(dir.file("ledger.db"));
    auto insert = ORLITH_ASSERT_OK(other.prepare(
        "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at) VALUES ('hub', ?1, 'OTHER', ?2, ?2)"));
    const auto steps = [&](int target, int second) {
      insert.reset();
      const std::array<sqlite::Value, 2> values{"t" + std::to_string(target), orlith::testing::at(second)};
      ORLITH_ASSERT_OK(insert.bind_all(values));
      ORLITH_ASSERT_OK(insert.run());
      return sqlite3_stmt_status(insert.handle(), SQLITE_STMTSTATUS_VM_STEP, 1);
    };
    EXPECT_GT(steps(0, 2), kDegree);
    ORLITH_ASSERT_OK(upkeep::keep_up(conn));
    EXPECT_LT(steps(1, 3), kDegree);
  }
}

}  // namespace
}  // namespace orlith::schema::statistics
