// One snapshot directory shared by several handles of a ledger, and entries in it that
// are not snapshots: closes that publish at once, and FIFOs or links to devices named
// like the newest snapshot, which no read, check or close may wait on.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "connection/builders.h"
#include "connection/database.h"
#include "connection/handle_ledger.h"
#include "temporal/snapshot.h"
#include "util/log.h"

namespace orlith::connection {
namespace {

namespace fs = std::filesystem;
using testing::concept_row;
using testing::month;
using testing::quiet;
using testing::TempDir;

// How long a call may take before the test counts it as hung.
constexpr auto kHung = std::chrono::seconds(10);

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Two handles on one file write a concept each and close at the same moment: both
// final snapshots carry the same anchor, so both saves write and publish one name.
TEST(SharedSnapshotDir, TwoHandlesClosingAtOnceBothSucceed) {
  constexpr int kRounds = 30;
  TempDir dir;
  const std::string path = dir.file("k.db");
  for (int round = 0; round < kRounds; ++round) {
    log::ScopedCapture capture;
    auto first = ORLITH_ASSERT_OK(Database::open_tuned(path, quiet()));
    auto second = ORLITH_ASSERT_OK(Database::open_tuned(path, quiet()));
    ORLITH_ASSERT_OK(first.upsert_concept(concept_row("a" + std::to_string(round), month(1))));
    ORLITH_ASSERT_OK(second.upsert_concept(concept_row("b" + std::to_string(round), month(1))));

    std::barrier start(2);
    auto close = [&start](Database db) {
      start.arrive_and_wait();
      return std::move(db).close();
    };
    auto one = std::async(std::launch::async, close, std::move(first));
    auto two = std::async(std::launch::async, close, std::move(second));
    const Result<void> closed[] = {one.get(), two.get()};
    for (const auto& r : closed) EXPECT_TRUE(r) << "round " << round << ": " << r.error().message();
    // Both closes are whole: neither handle is dropped unclosed.
    for (const auto& line : orlith::testing::warnings(capture)) {
      EXPECT_FALSE(line.starts_with("Database dropped without close()")) << "round " << round;
    }
  }
  // Nothing half-written is left, and the newest file is a whole snapshot.
  const fs::path snapshots = dir.path() / "k_snapshots";
  for (const auto& name : entries(snapshots)) EXPECT_TRUE(name.ends_with(".snap.zst")) << name;
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(path, quiet()));
  auto state = ORLITH_ASSERT_OK(db.reconstruct(db.clock().now()));
  EXPECT_EQ(state.concepts.size(), 2u * kRounds);
  ORLITH_ASSERT_OK(std::move(db).close());
}

// Runs `call` on a thread of its own and fails the test when it has not returned
// within kHung; each time that passes, opens `fifo` for writing, which ends a reader's
// wait in open(), so the call can end and the test with it.
template <class T>
T within_limit(const char* what, const fs::path& fifo, std::function<T()> call) {
  auto running = std::async(std::launch::async, std::move(call));
  bool hung = false;
  while (running.wait_for(kHung) == std::future_status::timeout) {
    if (!hung) ADD_FAILURE() << what << " waited on the FIFO for " << kHung.count() << " s";
    hung = true;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return running.get();
}

// An entry named like the newest snapshot that is no regular file is skipped as
// unreadable: no call opens it in a way that waits, or reads a device.
TEST(SharedSnapshotDir, EntriesThatAreNotRegularFilesAreSkipped) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& entry, const fs::path& fifo)> lay;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& entry, const fs::path&) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }},
      {"a link to a FIFO", [](const fs::path& entry, const fs::path& fifo) { fs::create_symlink(fifo, entry); }},
      {"a link to /dev/zero", [](const fs::path& entry, const fs::path&) { fs::create_symlink("/dev/zero", entry); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path fifo = dir.path() / "elsewhere.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("k.db"), quiet()));
    ORLITH_ASSERT_OK(db.upsert_concept(concept_row("a", month(1))));
    const std::string past = db.clock().now();
    ORLITH_ASSERT_OK(db.upsert_concept(concept_row("b", month(1))));
    fs::create_directories(db.snapshots_dir());
    const fs::path entry = db.snapshots_dir() / temporal::snapshot::file_name(1'000'000);
    c.lay(entry, fifo);
    // The FIFO the entry names, for the watchdog to open.
    const fs::path target = fs::is_symlink(entry) ? fs::read_symlink(entry) : entry;

    log::ScopedCapture capture;
    auto at_past = within_limit<Result<temporal::replay::MaterializedState>>(
        "reconstruct", target, [&] { return db.reconstruct(past); });
    EXPECT_EQ(ORLITH_ASSERT_OK(std::move(at_past)).concepts.size(), 1u);
    auto check = within_limit<Result<temporal::replay::ChainCheck>>(
        "verify_snapshot_chain", target, [&] { return db.verify_snapshot_chain(past); });
    EXPECT_FALSE(ORLITH_ASSERT_OK(std::move(check)).diverged());
    auto closed = within_limit<Result<void>>("close", target, [&] { return std::move(db).close(); });
    EXPECT_TRUE(closed) << closed.error().message();

    const std::vector<std::string> lines = orlith::testing::warnings(capture);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
      EXPECT_TRUE(line.starts_with("skipping unreadable snapshot " + temporal::snapshot::path_debug(entry) +
                                   ": snapshot " + entry.string() + " is damaged: could not be read: "))
          << line;
    }
    // The entry stays as it was; the close wrote its own snapshot beside it.
    EXPECT_TRUE(fs::exists(fs::symlink_status(entry)));
    EXPECT_EQ(entries(entry.parent_path()).size(), 2u);
  }
}

}  // namespace
}  // namespace orlith::connection
