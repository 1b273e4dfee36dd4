// Temporary files of snapshot saves: names no two saves share, and a clean-up that
// takes only the files no save holds.
#include "temporal/snapshot_temp.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "temporal/snapshot.h"
#include "temporal/snapshot_store.h"
#include "test_support.h"

namespace orlith::temporal::snapshot {
namespace {

using orlith::testing::TempDir;

TEST(SnapshotTemp, Names) {
  EXPECT_EQ(temp_file_name(42, 4711, 3), "0000000000000000042.snap.4711-3.tmp");
  EXPECT_EQ(temp_file_name(-5, 1, 0), "-000000000000000005.snap.1-0.tmp");
  struct Case {
    const char* name;
    bool temp;
  };
  for (const Case& c : std::vector<Case>{
           {"0000000000000000042.snap.4711-3.tmp", true},
           {"/dir/-7.snap.12-0.tmp", true},
           {"0000000000000000042.snap.tmp", true},  // an earlier build's
           {"42.snap.4711.tmp", false},
           {"42.snap.-3.tmp", false},
           {"42.snap.4711-.tmp", false},
           {"x.snap.1-2.tmp", false},
           {"x.tmp", false},
           {"42.snap.zst", false},
           {"42.snap.1-2.tmp.old", false},
       }) {
    EXPECT_EQ(is_temp_file_name(c.name), c.temp) << c.name;
  }
}

TEST(SnapshotTemp, EverySaveGetsAFileOfItsOwn) {
  TempDir dir;
  auto first = create_temp_file(dir.path(), 42);
  auto second = create_temp_file(dir.path(), 42);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  EXPECT_TRUE(is_temp_file_name(first->path)) << first->path;
  EXPECT_EQ(first->path.parent_path(), dir.path());
}

// What a clean-up finds beside the snapshots: temporary files of saves still writing,
// of saves that ended (closed, or their process gone), and entries named like them.
TEST(SnapshotTemp, CleanupTakesOnlyWhatNoSaveHolds) {
  TempDir dir;
  std::optional<TempFile> writing = *create_temp_file(dir.path(), 7);
  const std::filesystem::path ended = create_temp_file(dir.path(), 7)->path;  // closed at once
  const std::filesystem::path earlier = dir.path() / "0000000000000000007.snap.tmp";
  std::ofstream(earlier) << "x";
  const std::filesystem::path fifo = dir.path() / temp_file_name(7, 1, 1);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path link = dir.path() / temp_file_name(7, 1, 2);
  std::filesystem::create_symlink(ended, link);
  std::ofstream(dir.path() / "x.tmp") << "someone else's";

  EXPECT_EQ(*cleanup_expired_snapshots(dir.path()), 0u);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{writing->path.filename().string(), fifo.filename().string(),
                                         link.filename().string(), "x.tmp"}));

  // Once its save lets go, the file is as abandoned as any.
  const std::filesystem::path was_writing = writing->path;
  writing.reset();
  EXPECT_EQ(*cleanup_expired_snapshots(dir.path()), 0u);
  EXPECT_FALSE(std::filesystem::exists(was_writing));
}

}  // namespace
}  // namespace orlith::temporal::snapshot
