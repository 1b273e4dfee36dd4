// Temporary files of snapshot saves: names no two saves share, and a clean-up that
// takes only the files no save holds.
#include "temporal/snapshot_temp.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "temporal/cadence.h"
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

// Writers saving one anchor at the same moments, each with its clean-up, while a reader
// loads the anchor's file: every save publishes, and every load finds a whole file of
// one of the writers.
TEST(SnapshotTemp, SavesOfOneAnchorAtOnceAllPublishWhole) {
  constexpr int kWriters = 4;
  constexpr int kSaves = 40;
  TempDir dir;
  auto state_of = [](int writer) {
    auto state = replay::MaterializedState::empty("2024-03-01T00:00:00.000000Z");
    state.seq_anchor = 42;
    const std::string id = "w" + std::to_string(writer);
    state.concepts.emplace(id, replay::NodeAttributes{id, std::string(4096, 'a' + writer), "", std::nullopt});
    return state;
  };
  const Provenance provenance{"2024-01-01T00:00:00.000000Z", "2024-03-01T00:00:00.000000Z", {}};

  std::atomic<bool> done{false};
  std::atomic<int> failed_saves{0}, loads{0}, failed_loads{0};
  std::thread reader([&] {
    const auto path = dir.path() / file_name(42);
    while (!done.load()) {
      if (!std::filesystem::exists(path)) continue;
      auto loaded = load_snapshot(path);
      ++loads;
      bool known = false;
      for (int w = 0; w < kWriters && loaded; ++w) known = known || *loaded == state_of(w);
      if (!known) ++failed_loads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const auto state = state_of(w);
      for (int i = 0; i < kSaves; ++i) {
        if (!save_and_prune(dir.path(), state, provenance)) ++failed_saves;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failed_saves.load(), 0);
  EXPECT_EQ(failed_loads.load(), 0) << "of " << loads.load();
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{file_name(42)});
}

}  // namespace
}  // namespace orlith::temporal::snapshot
