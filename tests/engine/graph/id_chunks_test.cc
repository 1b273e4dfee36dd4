// Identifier lists read in chunks: a list of any length, below, at and past each chunk
// size, reads exactly the rows of its identifiers; and the identifiers are bound where
// they lie, not copied into SQLite's memory one allocation each.
#include "graph/id_chunks.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace orlith::graph::id_chunks {
namespace {

constexpr std::string_view kNames = "SELECT name FROM t WHERE id IN ({})";

std::string id(std::size_t i) { return fmt::format("k{:04}", i); }

// Rows for the even identifiers below 1200 only: a list's odd ones find nothing.
sqlite::Connection evens() {
  auto conn = ORLITH_ASSERT_OK(sqlite::Connection::open_memory());
  ORLITH_ASSERT_OK(conn.execute("CREATE TABLE t (id TEXT PRIMARY KEY, name TEXT)"));
  ORLITH_ASSERT_OK(conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 2 FROM n WHERE i < 1198) "
      "INSERT INTO t SELECT printf('k%04d', i), printf('name %d', i) FROM n"));
  return conn;
}

std::vector<std::string> first_ids(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(id(i));
  return ids;
}

TEST(IdChunks, EveryListLengthReadsTheRowsOfItsIdentifiers) {
  auto conn = evens();
  for (std::size_t count : {0u, 1u, 32u, 33u, 128u, 129u, 400u, 401u, 1000u}) {
    SCOPED_TRACE(count);
    std::vector<std::string> names;
    ORLITH_ASSERT_OK(for_each_row(conn, kNames, first_ids(count), [&](const sqlite::Statement& row) -> Result<void> {
      names.push_back(ORLITH_ASSERT_OK(row.text(0)));
      return {};
    }));
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; i += 2) expected.push_back(fmt::format("name {}", i));
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }
}

// SQLite's count of the allocations it holds, while a compiled statement runs: a copy of
// each bound identifier would add kMaxChunk of them.
TEST(IdChunks, IdentifiersAreBoundWithoutACopyEach) {
  auto conn = evens();
  const auto ids = first_ids(kMaxChunk);
  auto ignore = [](const sqlite::Statement&) -> Result<void> { return {}; };
  ORLITH_ASSERT_OK(for_each_row(conn, kNames, ids, ignore));  // compiles the statement, which stays cached
  auto held = [] {
    sqlite3_int64 now = 0, highest = 0;
    sqlite3_status64(SQLITE_STATUS_MALLOC_COUNT, &now, &highest, 0);
    return now;
  };
  const std::int64_t before = held();
  std::int64_t during = 0;
  ORLITH_ASSERT_OK(for_each_row(conn, kNames, ids, [&](const sqlite::Statement&) -> Result<void> {
    during = std::max<std::int64_t>(during, held());
    return {};
  }));
  ASSERT_GT(before, 0);  // SQLite keeps the statistics this counts
  EXPECT_LT(during - before, 50);  // 14 on this build, 414 with the copies
}

}  // namespace
}  // namespace orlith::graph::id_chunks
