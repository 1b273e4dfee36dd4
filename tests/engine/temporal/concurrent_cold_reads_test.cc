// Reconstructions that need the cold archive, run at once by several threads on one
// shared connection, as the handle's reader is shared: each succeeds with the answer it
// gives alone, and none leaves the archive attached to the shared connection.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temporal/archive.h"
#include "temporal/archive_ledger.h"
#include "temporal/reconstruct.h"

namespace orlith::temporal::replay {
namespace {

using ::orlith::testing::kOpenEnd;
using testing::ArchiveLedger;
using testing::sec;

TEST(ConcurrentColdReads, EveryReconstructionSucceedsWithItsOwnAnswer) {
  ArchiveLedger l;
  for (const char* id : {"a", "b", "c"}) l.concept_row(id, sec(1));
  l.link_row("a", "b", sec(2));
  l.link_row("a", "b", sec(3), "2030-01-01T00:00:00.000000Z");
  l.fork("f", "main", sec(4));
  l.link_row("b", "c", sec(5), kOpenEnd, "f");
  l.link_row("c", "a", sec(9));
  ORLITH_ASSERT_OK(archive::archive(l.conn(), sec(30), sec(31), l.cold_path()));
  // Before the newest stamp, with the archive on disk, only a cold fold answers.
  const std::string ts = sec(6);
  const auto whole = ORLITH_ASSERT_OK(reconstruct(l.conn(), ts, l.cold_path(), std::nullopt));
  const auto on_f = ORLITH_ASSERT_OK(reconstruct_on(l.conn(), ts, branch::BranchId("f"), l.cold_path(), std::nullopt));

  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<int> differing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const bool lineage = (t + i) % 2 == 0;
        auto state = lineage ? reconstruct_on(l.conn(), ts, branch::BranchId("f"), l.cold_path(), std::nullopt)
                             : reconstruct(l.conn(), ts, l.cold_path(), std::nullopt);
        if (!state) {
          std::lock_guard lock(mutex);
          failures.push_back(state.error().message());
        } else if (*state != (lineage ? on_f : whole)) {
          ++differing;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(differing.load(), 0);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'cold'"), 0);
}

}  // namespace
}  // namespace orlith::temporal::replay
