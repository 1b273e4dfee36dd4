// Retention and the newest anchor over real directories. Retention reads only the
// headers, so the fixtures write bare 38-byte headers with the creation day they need.
#include "temporal/snapshot_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include "temporal/snapshot.h"
#include "test_support.h"
#include "util/log.h"

namespace orlith::temporal::snapshot {
namespace {

using orlith::testing::TempDir;

// Microseconds per day (86,400 s × 10^6); header creation times are microseconds since the Unix
// epoch.
constexpr std::uint64_t kDay = 86'400'000'000ULL;
// Days since the epoch: 19723 × 86,400 s = 1,704,067,200 s.
constexpr std::uint64_t kDay2024 = 19723;  // 2024-01-01

// The defaults give a dated header: one hour into the day, format 4, schema 18, and the full 38
// bytes.
struct HeaderSpec {
  std::uint64_t created = kDay2024 * kDay + 3600'000'000ULL;
  std::uint16_t format = 4;
  std::uint32_t schema = 18;
  std::size_t length = 38;
};

// Little-endian fields are placed where the loader reads them: magic at 0, format u16 at 4, schema
// u32 at 6, created u64 at 10. Bytes 18 to 37 stay zero.
void write_header(const std::filesystem::path& p, HeaderSpec spec = {}) {
  std::vector<std::uint8_t> b(38, 0);
  std::memcpy(b.data(), "ORLT", 4);
  auto put = [&](std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(4, spec.format, 2);
  put(6, spec.schema, 4);
  put(10, spec.created, 8);
  // Resizing after the fields are written lets a case cut the header short while keeping its
  // leading bytes.
  b.resize(spec.length);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void write_snapshot(const TempDir& dir, std::int64_t seq, std::uint64_t day, HeaderSpec spec = {}) {
  // Creation is the day's start plus seq % 1000 milliseconds, so within a day a higher sequence
  // below 1000 is also the later one.
  spec.created = day * kDay + static_cast<std::uint64_t>(seq % 1000) * 1000;
  write_header(dir.path() / file_name(seq), spec);
}

std::set<std::string> names_in(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  return names;
}

std::set<std::int64_t> seqs_in(const TempDir& dir) {
  std::set<std::int64_t> seqs;
  for (const auto& name : names_in(dir)) {
    // Names that do not parse as a sequence are skipped, so stray files never appear in the kept
    // set.
    if (auto seq = seq_from_filename(name)) seqs.insert(*seq);
  }
  return seqs;
}

TEST(SnapshotStore, NewestAnchorOnDisk) {
  TempDir dir;
  // An empty directory and a missing one both give 0.
  EXPECT_EQ(newest_anchor_on_disk(dir.path()), 0);
  EXPECT_EQ(newest_anchor_on_disk(dir.path() / "missing"), 0);
  write_header(dir.path() / "-3.snap.zst");
  EXPECT_EQ(newest_anchor_on_disk(dir.path()), -3);
  write_header(dir.path() / "5.snap.zst");
  // Only names count here: the 3-byte header is never read, and the zero padding parses to 12.
  write_header(dir.path() / "0000000000000000012.snap.zst", {.length = 3});  // damaged still counts
  write_header(dir.path() / "junk.txt");
  write_header(dir.path() / "99.snap.tmp");
  // The .txt and .snap.tmp names are ignored, otherwise 99 would win; -3 above shows that 0 is no
  // floor once a snapshot exists.
  EXPECT_EQ(newest_anchor_on_disk(dir.path()), 12);
}

TEST(SnapshotStore, MissingOrEmptyDirectoryCleansNothing) {
  TempDir dir;
  EXPECT_EQ(ORLITH_ASSERT_OK(cleanup_expired_snapshots(dir.path() / "missing")), 0u);
  EXPECT_EQ(ORLITH_ASSERT_OK(cleanup_expired_snapshots(dir.path())), 0u);
}

// The expected sets follow two rules. The five highest sequences stay, and so does each creation
// day's highest sequence within thirty days of the newest day. With 39 as the newest day, that
// means days 10 to 39.
TEST(SnapshotStore, RetentionScenarios) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> fill;
    std::uint64_t removed;
    std::set<std::int64_t> kept;
  };
  auto range = [](std::int64_t from, std::int64_t to) {
    std::set<std::int64_t> s;
    for (auto i = from; i <= to; ++i) s.insert(i);
    return s;
  };
  // Two per day on forty days: the day's higher sequence for the latest thirty days,
  // plus the lower ones of the two newest days from the five-newest rule.
  std::set<std::int64_t> two_per_day;
  // Odd sequences 21 to 79 are the daily highs of days 10 to 39; the five newest, 75 to 79, add
  // only 76 and 78.
  for (std::int64_t d = 10; d < 40; ++d) two_per_day.insert(2 * d + 1);
  two_per_day.insert({76, 78});

  const std::vector<Case> cases = {
      {"three snapshots", [](const TempDir& d) { for (int s = 1; s <= 3; ++s) write_snapshot(d, s, kDay2024); }, 0, {1, 2, 3}},
      {"ten on one day", [](const TempDir& d) { for (int s = 1; s <= 10; ++s) write_snapshot(d, s, kDay2024); }, 5, range(6, 10)},
      {"one per day on forty days",
       [](const TempDir& d) { for (int s = 0; s < 40; ++s) write_snapshot(d, s, kDay2024 + s); }, 10, range(10, 39)},
      {"two per day on forty days",
       [](const TempDir& d) {
         for (int day = 0; day < 40; ++day) {
           write_snapshot(d, 2 * day, kDay2024 + day);
           write_snapshot(d, 2 * day + 1, kDay2024 + day);
         }
       },
       48, two_per_day},
      {"undated headers survive only among the five newest",
       [](const TempDir& d) {
         for (int s = 1; s <= 8; ++s) write_snapshot(d, s * 10, kDay2024);  // all on one day: 80 keeps the day
         // A header cut to 20 bytes, a creation time of 0 and format 3 all count as undated. So 15
         // and 25 go, while 75 and 77 stay only as members of the five newest.
         write_header(d.path() / file_name(15), {.length = 20});
         write_header(d.path() / file_name(25), {.created = 0});
         write_header(d.path() / file_name(75), {.created = 0});
         write_header(d.path() / file_name(77), {.format = 3});
       },
       7, {60, 70, 75, 77, 80}},
      {"schema version 17 keeps its day",
       [](const TempDir& d) {
         for (int s = 10; s < 20; ++s) write_snapshot(d, s, kDay2024 + 100);
         // Schema 17 is dated like any other. Day +95 lies within thirty days of day +100, so
         // sequence 1 stays, while day +50 does not and 2 goes.
         write_snapshot(d, 1, kDay2024 + 95, {.schema = 17});
         write_snapshot(d, 2, kDay2024 + 50);
       },
       6, {1, 15, 16, 17, 18, 19}},
      {"formats 4 and 5 both keep their day",
       [](const TempDir& d) {
         for (int s = 10; s < 20; ++s) write_snapshot(d, s, kDay2024 + 100, {.format = 5});
         write_snapshot(d, 1, kDay2024 + 95, {.format = 4});
         write_snapshot(d, 2, kDay2024 + 96, {.format = 5});
       },
       5, {1, 2, 15, 16, 17, 18, 19}},
  };
  // Each case gets a fresh directory so no case's files meet another's rules.
  for (const auto& c : cases) {
    TempDir dir;
    c.fill(dir);
    EXPECT_EQ(ORLITH_ASSERT_OK(cleanup_expired_snapshots(dir.path())), c.removed) << c.name;
    EXPECT_EQ(seqs_in(dir), c.kept) << c.name;
  }
}

TEST(SnapshotStore, CleanupRemovesOnlyOwnTemporariesAndWarnsOfStrangeZstNames) {
  TempDir dir;
  write_snapshot(dir, 1, kDay2024);
  write_header(dir.path() / "0000000000000000042.snap.tmp");
  write_header(dir.path() / "-7.snap.tmp");
  write_header(dir.path() / "x.tmp");          // someone else's: left alone
  write_header(dir.path() / "notes.zst");
  write_header(dir.path() / "readme");
  std::filesystem::create_directory(dir.path() / "sub.zst");

  log::ScopedCapture capture;
  // Both temporaries of the snapshot pattern go, the negative one included, yet the result is 0
  // because only expired snapshots are counted; x.tmp and readme stay silently.
  EXPECT_EQ(ORLITH_ASSERT_OK(cleanup_expired_snapshots(dir.path())), 0u);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"0000000000000000001.snap.zst", "x.tmp", "notes.zst", "readme", "sub.zst"}));

  // Only the .zst names that fail to parse warn, the directory included, and they are kept.
  std::set<std::string> warnings;
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, "orlith::temporal::snapshot");
    warnings.insert(e.message);
  }
  EXPECT_EQ(warnings, (std::set<std::string>{
                          fmt::format("snapshot cleanup: unparseable filename \"{}\", skipping", (dir.path() / "notes.zst").string()),
                          fmt::format("snapshot cleanup: unparseable filename \"{}\", skipping", (dir.path() / "sub.zst").string()),
                      }));
}

// All seven saves share a creation day, so after each clean-up only the five newest sequences
// survive (the day's high is among them); by the end 100 and 200 are gone.
TEST(SnapshotStore, SaveThenCleanupLeavesNoTemporaryBehind) {
  TempDir dir;
  for (std::int64_t seq = 1; seq <= 7; ++seq) {
    auto state = replay::MaterializedState::empty("2024-03-01T00:00:00.000000Z");
    state.seq_anchor = seq * 100;
    ORLITH_ASSERT_OK(save_snapshot(dir.path(), state, Provenance{"2024-01-01T00:00:00.000000Z", state.timestamp, {}}));
    ORLITH_ASSERT_OK(cleanup_expired_snapshots(dir.path()));
  }
  EXPECT_EQ(seqs_in(dir), (std::set<std::int64_t>{300, 400, 500, 600, 700}));
  for (const auto& name : names_in(dir)) EXPECT_TRUE(name.ends_with(".snap.zst")) << name;
}

}  // namespace
}  // namespace orlith::temporal::snapshot
