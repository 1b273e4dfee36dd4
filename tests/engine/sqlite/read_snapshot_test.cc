// A read snapshot: statements run while it lives see the state it began on, even when
// another connection commits meanwhile; it ends its transaction, and the next read
// after it sees the commit.
#include "sqlite/read_snapshot.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace orlith::sqlite {
namespace {

TEST(ReadSnapshot, StatementsUnderItSeeOneState) {
  testing::TempDir dir;
  auto reader = ORLITH_ASSERT_OK(Connection::open(dir.file("s.db"), OpenMode::ReadWriteCreate));
  auto writer = ORLITH_ASSERT_OK(Connection::open(dir.file("s.db"), OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(writer.execute("PRAGMA journal_mode = WAL"));
  ORLITH_ASSERT_OK(writer.execute("CREATE TABLE t (x INTEGER)"));
  ORLITH_ASSERT_OK(writer.execute("INSERT INTO t VALUES (1)"));
  constexpr std::string_view kCount = "SELECT count(*) FROM t";
  {
    auto snapshot = ORLITH_ASSERT_OK(ReadSnapshot::begin(reader));
    EXPECT_EQ(ORLITH_ASSERT_OK(reader.query_int64(kCount)), 1);
    ORLITH_ASSERT_OK(writer.execute("INSERT INTO t VALUES (2)"));
    EXPECT_EQ(ORLITH_ASSERT_OK(reader.query_int64(kCount)), 1);
  }
  EXPECT_FALSE(reader.in_transaction());
  EXPECT_EQ(ORLITH_ASSERT_OK(reader.query_int64(kCount)), 2);

  // Inside a transaction of the caller's, that transaction is the snapshot.
  ORLITH_ASSERT_OK(reader.execute("BEGIN"));
  {
    auto snapshot = ORLITH_ASSERT_OK(ReadSnapshot::begin(reader));
    EXPECT_EQ(ORLITH_ASSERT_OK(reader.query_int64(kCount)), 2);
  }
  EXPECT_TRUE(reader.in_transaction());
  ORLITH_ASSERT_OK(reader.execute("COMMIT"));
}

}  // namespace
}  // namespace orlith::sqlite
