// The process-wide settings: once the engine has opened a connection, SQLite keeps no
// memory statistics, so no allocation of any thread takes their process-wide mutex.
#include "sqlite/library.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "sqlite/connection.h"
#include "test_support.h"

namespace orlith::sqlite {
namespace {

TEST(SqliteLibrary, KeepsNoMemoryStatistics) {
  auto conn = ORLITH_ASSERT_OK(Connection::open_memory());
  ORLITH_ASSERT_OK(conn.execute("CREATE TABLE t (x TEXT)"));
  ORLITH_ASSERT_OK(conn.execute("INSERT INTO t VALUES (printf('%.*c', 100000, 'x'))"));
  EXPECT_TRUE(configure_library());
  // With the statistics on, this counts every byte SQLite holds: the table's pages at least.
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

}  // namespace
}  // namespace orlith::sqlite
