// The pool of readers on a small file of its own: leases held at once are readers of
// their own and come back for reuse; each lease reads the state committed when it
// began; and the readers share one copy of a vector table per state of the file, which
// a commit by another connection retires.
#include "connection/reader_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "error/try.h"
#include "test_support.h"

namespace orlith::connection {
namespace {

using orlith::testing::TempDir;
using sqlite::Value;

constexpr std::string_view kNearest = "SELECT group_concat(id) FROM vector_top_k('e_vec', ?1, 3)";

sqlite::Blob vec(float x, float y) {
  sqlite::Blob blob(8);
  std::memcpy(blob.data(), &x, 4);
  std::memcpy(blob.data() + 4, &y, 4);
  return blob;
}

// A reader as the handle sets one up.
Result<sqlite::Connection> reader(const std::string& file) {
  ORLITH_ASSIGN_OR_RETURN(auto conn, sqlite::Connection::open(file, sqlite::OpenMode::ReadWrite));
  ORLITH_TRY(conn.configure_ledger({.query_only = true, .cache_size = std::nullopt}));
  return conn;
}

class LeasedReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = ORLITH_ASSERT_OK(sqlite::Connection::open(file_, sqlite::OpenMode::ReadWriteCreate));
    ORLITH_ASSERT_OK(writer_.configure_ledger({}));
    ORLITH_ASSERT_OK(writer_.execute_script(
        "CREATE TABLE t (x INTEGER);"
        "CREATE TABLE e (id INTEGER PRIMARY KEY, v F32_BLOB(2));"
        "CREATE INDEX e_vec ON e (libsql_vector_idx(v));"));
    for (int id = 1; id <= 4; ++id) put(id, vec(1.0f, static_cast<float>(id)));
    pool_ = ORLITH_ASSERT_OK(ReaderPool::open([file = file_] { return reader(file); }));
  }

  void put(std::int64_t id, const sqlite::Blob& v) {
    Value row[] = {id, v};
    ORLITH_ASSERT_OK(writer_.execute("INSERT OR REPLACE INTO e (id, v) VALUES (?1, ?2)", row));
  }

  static std::string nearest(ReaderPool::Lease& lease, const sqlite::Blob& query) {
    Value params[] = {query};
    auto got = ORLITH_ASSERT_OK(lease->query_value(kNearest, params));
    return std::get<std::string>(*got);
  }

  TempDir dir_;
  std::string file_ = dir_.file("p.db");
  sqlite::Connection writer_;
  std::shared_ptr<ReaderPool> pool_;
};

TEST_F(LeasedReaders, LeasesHeldAtOnceAreReadersOfTheirOwnAndComeBack) {
  EXPECT_EQ(pool_->opened(), 1u);  // the first, opened with the pool
  {
    std::vector<ReaderPool::Lease> held;
    std::set<const sqlite::Connection*> readers;
    for (std::size_t i = 0; i < ReaderPool::kMaxIdle + 2; ++i) {
      held.push_back(ORLITH_ASSERT_OK(pool_->lease()));
      readers.insert(&*held.back());
    }
    EXPECT_EQ(readers.size(), ReaderPool::kMaxIdle + 2);
    EXPECT_EQ(pool_->opened(), ReaderPool::kMaxIdle + 2);
  }
  // Back with their read transactions ended; those past the bound are closed.
  EXPECT_EQ(pool_->idle(), ReaderPool::kMaxIdle);
  for (int round = 0; round < 3; ++round) {
    auto lease = ORLITH_ASSERT_OK(pool_->lease());
    EXPECT_EQ(ORLITH_ASSERT_OK(lease->query_int64("SELECT count(*) FROM t")), 0);
  }
  EXPECT_EQ(pool_->opened(), ReaderPool::kMaxIdle + 2);
}

TEST_F(LeasedReaders, ALeaseReadsTheStateCommittedWhenItBegan) {
  constexpr std::string_view kCount = "SELECT count(*) FROM t";
  ORLITH_ASSERT_OK(writer_.execute("INSERT INTO t VALUES (1)"));
  auto first = ORLITH_ASSERT_OK(pool_->lease());
  auto same = ORLITH_ASSERT_OK(pool_->lease());
  EXPECT_EQ(ORLITH_ASSERT_OK(first->query_int64(kCount)), 1);
  ORLITH_ASSERT_OK(writer_.execute("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(ORLITH_ASSERT_OK(first->query_int64(kCount)), 1);
  EXPECT_EQ(ORLITH_ASSERT_OK(same->query_int64(kCount)), 1);
  auto later = ORLITH_ASSERT_OK(pool_->lease());
  EXPECT_EQ(ORLITH_ASSERT_OK(later->query_int64(kCount)), 2);

  // The watch names the states: the same for the two leases begun with no commit
  // between them, a later one after the commit.
  ASSERT_TRUE(first.state() && same.state() && later.state());
  EXPECT_EQ(*first.state(), *same.state());
  EXPECT_GT(*later.state(), *first.state());
}

TEST_F(LeasedReaders, SearchesShareOneCopyPerStateAndACommitRetiresIt) {
  const auto query = vec(1.0f, 0.0f);
  auto before = ORLITH_ASSERT_OK(pool_->lease());
  EXPECT_EQ(nearest(before, query), "1,2,3");
  {
    auto other = ORLITH_ASSERT_OK(pool_->lease());
    EXPECT_EQ(nearest(other, query), "1,2,3");
  }
  EXPECT_EQ(pool_->vectors().reads(), 1u);

  // Another connection's commit between two reads: the next read must not be answered
  // from the copy of the state before it.
  put(9, vec(1.0f, 0.0f));
  {
    auto after = ORLITH_ASSERT_OK(pool_->lease());
    EXPECT_EQ(nearest(after, query), "9,1,2");
  }
  EXPECT_EQ(pool_->vectors().reads(), 2u);
  // A read still in the state before the commit answers for that state, by a scan: its
  // copy would be older than the one kept.
  EXPECT_EQ(nearest(before, query), "1,2,3");
  EXPECT_EQ(pool_->vectors().reads(), 2u);
}

TEST_F(LeasedReaders, ThreadsSearchingOneStateReadTheCopyOnce) {
  constexpr int kThreads = 8;
  std::latch leased(kThreads);
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto lease = pool_->lease();
      leased.arrive_and_wait();  // every reader leased before any searches
      if (lease) answers[t] = nearest(*lease, vec(1.0f, 0.0f));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answers, std::vector<std::string>(kThreads, "1,2,3"));
  EXPECT_EQ(pool_->opened(), static_cast<std::uint64_t>(kThreads));
  EXPECT_EQ(pool_->vectors().reads(), 1u);
}

}  // namespace
}  // namespace orlith::connection
