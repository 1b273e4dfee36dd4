// The ledger clock: strictly increasing stamps from both clocks, floors, and the floor
// an opening database reads from a real file.
#include "util/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "connection/clock_floor.h"
#include "test_support.h"
#include "util/log.h"

namespace orlith::util::clock {
namespace {

using connection::FutureStamps;
using connection::recorded_at_floor;
using namespace std::chrono_literals;

// Because ORLITH_ASSERT_OK throws after recording the failure, a malformed literal fails and ends
// the calling test at that call instead of yielding a bogus Instant.
Instant at(std::string_view text) { return ORLITH_ASSERT_OK(parse_iso8601_utc(text)); }

// One hour in the unit Instant counts, microseconds: 3600 × 1,000,000.
constexpr Instant kHour = 3'600'000'000;

// The expected stamps are the wall reading unless it is not above the previous stamp, starting
// from the floor; then they are the previous stamp + 1. For example, with "stepped backwards" the
// readings give 10, then 5 ≤ 10 gives 11, 6 gives 12, and 13 > 12 is kept.
TEST(SystemClock, StaysStrictlyIncreasingWhateverTheWallClockDoes) {
  // Each case: the wall readings, in order, and the stamps expected for them.
  struct Case {
    const char* name;
    std::vector<Instant> wall;
    std::vector<Instant> stamps;
  } cases[] = {
      {"advancing", {10, 20, 30}, {10, 20, 30}},
      {"same microsecond", {10, 10, 10}, {10, 11, 12}},
      {"stepped backwards", {10, 5, 6, 13}, {10, 11, 12, 13}},
      {"stalled behind the start", {-100, -100}, {1, 2}},
  };
  for (const Case& c : cases) {
    std::size_t i = 0;
    // The lambda hands out the readings in order, one per call, so the expectations assume each
    // now() reads the wall clock exactly once.
    SystemClock clock(0, [&] { return c.wall[i++]; });
    for (Instant expected : c.stamps) EXPECT_EQ(clock.now(), format_iso8601_utc(expected)) << c.name;
  }
}

TEST(SystemClock, RaiseFloorAheadOfTheWallClock) {
  Instant wall = at("2026-01-01T00:00:00Z");
  // The floor sits one microsecond below the wall, so the clock would stamp the wall reading
  // itself if the floor were not raised.
  SystemClock clock(wall - 1, [&] { return wall; });
  clock.raise_floor(wall + kHour);
  // The raised floor wins over a wall clock an hour behind it, and repeated calls step by one
  // microsecond from the floor.
  EXPECT_EQ(clock.now(), format_iso8601_utc(wall + kHour + 1));
  EXPECT_EQ(clock.now(), format_iso8601_utc(wall + kHour + 2));
  clock.raise_floor(wall);  // in the past: nothing changes
  EXPECT_EQ(clock.now(), format_iso8601_utc(wall + kHour + 3));
  wall += 2 * kHour;  // the wall clock overtakes the floor
  // At wall + 2h the reading is above the last stamp (wall + kHour + 3), so stamps follow the wall
  // again.
  EXPECT_EQ(clock.now(), format_iso8601_utc(wall));
}

TEST(SystemClock, RealWallClockStartsFromTheFloorAndNeverRepeats) {
  // A floor an hour ahead means every stamp in this test comes from stepping past the previous
  // one, so the threads contend on that shared step rather than on wall readings.
  auto clock = SystemClock::starting_from(wall_now() + kHour);
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread) {
    threads.emplace_back([&clock, &out] {
      for (int i = 0; i < 2000; ++i) out.push_back(clock->now());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : per_thread) {
    // Canonical stamps have a fixed width, so string order is time order, and a sorted vector
    // shows that each thread saw increasing stamps.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    all.insert(out.begin(), out.end());
  }
  // 4 threads × 2000 calls = 8000, so any stamp handed out twice, to one thread or to two, would
  // shrink the set.
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_GT(at(*all.begin()), wall_now());  // still riding the floor an hour ahead
}

// now() returns the pending stamp and moves it one microsecond on. An advance adds to the pending
// stamp, so after two issued stamps advance(1s) lands on 00:00:01.000002.
TEST(FakeClock, IssuesPeeksAndAdvances) {
  FakeClock clock(at("2024-01-01T00:00:00Z"));
  EXPECT_EQ(clock.peek(), "2024-01-01T00:00:00.000000Z");
  EXPECT_EQ(clock.now(), "2024-01-01T00:00:00.000000Z");
  EXPECT_EQ(clock.peek(), "2024-01-01T00:00:00.000001Z");
  EXPECT_EQ(clock.peek(), "2024-01-01T00:00:00.000001Z");  // peeking consumes nothing
  EXPECT_EQ(clock.now(), "2024-01-01T00:00:00.000001Z");
  EXPECT_TRUE(clock.advance(1s));
  EXPECT_EQ(clock.now(), "2024-01-01T00:00:01.000002Z");
}

TEST(FakeClock, AnAdvancePastTheLastInstantIsRefusedAndChangesNothing) {
  FakeClock clock(at("2024-01-01T00:00:00Z"));
  // The largest advance that keeps the pending stamp within Instant. Anything larger would
  // overflow, so it is refused and the pending stamp stays put.
  const auto most = std::chrono::microseconds(std::numeric_limits<Instant>::max() - at("2024-01-01T00:00:00Z"));
  EXPECT_FALSE(clock.advance(most + 1us));
  EXPECT_EQ(clock.peek(), "2024-01-01T00:00:00.000000Z");
  EXPECT_TRUE(clock.advance(most));
  // At the top of the range, any positive advance is refused, while a zero advance still succeeds.
  EXPECT_FALSE(clock.advance(1us));
  EXPECT_TRUE(clock.advance(0us));
}

// After raise_floor the next stamp is strictly above the floor. A floor equal to the pending stamp
// pushes it up by one, an earlier floor leaves it alone, and a later floor makes it floor + 1.
TEST(FakeClock, RaiseFloor) {
  const Instant next = at("2024-01-01T00:00:00Z");
  struct Case {
    const char* name;
    Instant floor;
    Instant expected_next;
  } cases[] = {
      {"equal to the next stamp", next, next + 1},
      {"earlier", next - 10, next},
      {"later", next + kHour, next + kHour + 1},
  };
  for (const Case& c : cases) {
    FakeClock clock(next);
    clock.raise_floor(c.floor);
    EXPECT_EQ(clock.now(), format_iso8601_utc(c.expected_next)) << c.name;
  }
}

// The tables the floor reads, with only the columns it reads.
class FloorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir_ is declared before conn_, so the connection closes before the directory and its
    // database file are removed.
    conn_ = ORLITH_ASSERT_OK(sqlite::Connection::open(dir_.file("ledger.db"), sqlite::OpenMode::ReadWriteCreate));
    ORLITH_ASSERT_OK(conn_.execute_script(
        "CREATE TABLE concepts (id TEXT PRIMARY KEY, recorded_at TEXT NOT NULL);"
        "CREATE TABLE links (source_id TEXT, target_id TEXT, recorded_at TEXT NOT NULL);"
        "CREATE TABLE branches (branch_id TEXT PRIMARY KEY, parent_id TEXT, forked_at TEXT, created_at TEXT NOT NULL);"));
  }
  void concept_at(std::string_view id, std::string_view stamp) {
    std::vector<sqlite::Value> params{std::string(id), std::string(stamp)};
    ORLITH_ASSERT_OK(conn_.execute("INSERT INTO concepts (id, recorded_at) VALUES (?1, ?2)", params));
  }
  void link_at(std::string_view stamp) {
    std::vector<sqlite::Value> params{std::string(stamp)};
    ORLITH_ASSERT_OK(conn_.execute("INSERT INTO links VALUES ('a', 'b', ?1)", params));
  }
  void branch(std::string_view id, std::optional<std::string> forked_at, std::string_view created_at) {
    // A missing forked_at binds NULL, which also makes parent_id NULL through the CASE on ?2; that
    // row shape is the trunk. Any other value gives a branch forked from 'main'.
    std::vector<sqlite::Value> params{std::string(id), forked_at ? sqlite::Value(*forked_at) : sqlite::Null{},
                                      std::string(created_at)};
    ORLITH_ASSERT_OK(conn_.execute(
        "INSERT INTO branches VALUES (?1, CASE WHEN ?2 IS NULL THEN NULL ELSE 'main' END, ?2, ?3)", params));
  }

  orlith::testing::TempDir dir_;
  sqlite::Connection conn_;
};

TEST_F(FloorFixture, EmptyDatabaseHasNoFloor) {
  // With all three tables empty there is no stamp to read, and the result is a successful empty
  // optional, not an error.
  EXPECT_EQ(ORLITH_ASSERT_OK(recorded_at_floor(conn_, FutureStamps())), std::nullopt);
}

TEST_F(FloorFixture, NewestStampOfEveryTableCounts) {
  const Instant wall = at("2026-06-01T00:00:00Z");
  concept_at("c1", "2026-01-01T00:00:00.000000Z");
  // Each insert is newer than the one before it, so the floor moves up from concepts to links to
  // branches. This shows the maximum is taken across all three tables.
  EXPECT_EQ(ORLITH_ASSERT_OK(recorded_at_floor(conn_, FutureStamps(), wall)), at("2026-01-01T00:00:00Z"));
  link_at("2026-02-01T00:00:00.000000Z");
  EXPECT_EQ(ORLITH_ASSERT_OK(recorded_at_floor(conn_, FutureStamps(), wall)), at("2026-02-01T00:00:00Z"));
  branch("b1", "2026-03-01T00:00:00.000000Z", "2026-03-01T00:00:00.000000Z");
  EXPECT_EQ(ORLITH_ASSERT_OK(recorded_at_floor(conn_, FutureStamps(), wall)), at("2026-03-01T00:00:00Z"));
}

// The trunk's record is stamped with the wall clock when the file is laid; it is not a
// stamp any write chose, so a new ledger has no floor and a clock set before its
// creation keeps its stamps.
TEST_F(FloorFixture, TheTrunksCreationIsNoFloor) {
  const Instant wall = at("2026-06-01T00:00:00Z");
  branch("main", std::nullopt, "2026-05-01T00:00:00.000000Z");
  // The trunk row's created_at (May) is newer than anything else in the database, yet it produces
  // no floor.
  EXPECT_EQ(ORLITH_ASSERT_OK(recorded_at_floor(conn_, FutureStamps(), wall)), std::nullopt);
  concept_at("c1", "2026-01-01T00:00:00.000000Z");
  // The January concept becomes the floor even though the trunk row is later, so the trunk's
  // timestamp is excluded from the maximum.
  EXPECT_EQ(ORLITH_ASSERT_OK(recorded_at_floor(conn_, FutureStamps(), wall)), at("2026-01-01T00:00:00Z"));
}

TEST_F(FloorFixture, FutureStampPolicies) {
  const Instant wall = at("2026-06-01T00:00:00Z");
  const std::string month_ahead = "2026-07-01T00:00:00.000000Z";
  concept_at("c1", month_ahead);

  auto refused = recorded_at_floor(conn_, FutureStamps::defaults(), wall);
  ASSERT_FALSE(refused.has_value());
  // The error carries the offending stamp and the limit. Under the default policy the limit is the
  // wall clock plus one day: 2026-06-01 becomes 2026-06-02.
  EXPECT_EQ(refused.error().kind(), error::Kind::FutureRecordedAt);
  EXPECT_EQ(*refused.error().text("stamp"), month_ahead);
  EXPECT_EQ(*refused.error().text("limit"), "2026-06-02T00:00:00.000000Z");

  EXPECT_EQ(ORLITH_ASSERT_OK(recorded_at_floor(conn_, FutureStamps::allow(), wall)), at(month_ahead));
  // The stamp is 30 days ahead of the wall, so a 31-day tolerance admits it.
  EXPECT_EQ(ORLITH_ASSERT_OK(recorded_at_floor(conn_, FutureStamps::within(std::chrono::hours(24 * 31)), wall)),
            at(month_ahead));
  // The comparison is strict: a stamp exactly at the limit is accepted, one past it is not.
  EXPECT_TRUE(recorded_at_floor(conn_, FutureStamps::within(at(month_ahead) * 1us - wall * 1us), wall).has_value());
  EXPECT_FALSE(recorded_at_floor(conn_, FutureStamps::within(at(month_ahead) * 1us - wall * 1us - 1us), wall));
  // A tolerance past the end of the calendar pins the limit instead of wrapping.
  EXPECT_TRUE(recorded_at_floor(conn_, FutureStamps::within(std::chrono::microseconds::max()), wall).has_value());
}

TEST_F(FloorFixture, ZeroToleranceRefusesAnyStampAheadOfTheWallClock) {
  const Instant wall = at("2026-06-01T00:00:00Z");
  concept_at("c1", "2026-06-01T00:00:00.000000Z");
  // A stamp equal to the wall reading is within a zero tolerance.
  EXPECT_TRUE(recorded_at_floor(conn_, FutureStamps::within(0us), wall).has_value());
  link_at("2026-06-01T00:00:00.000001Z");
  EXPECT_FALSE(recorded_at_floor(conn_, FutureStamps::within(0us), wall).has_value());
  // The real wall clock: a stamp a month ahead is refused with no tolerance.
  link_at(format_iso8601_utc(wall_now() + 31 * 24 * kHour));
  // No wall argument is passed here, so the call reads the real clock, and the stamp written just
  // above is a month past it.
  EXPECT_FALSE(recorded_at_floor(conn_, FutureStamps::within(0us)).has_value());
}

TEST_F(FloorFixture, UnparsableNewestStampLosesTheFloorWithAWarning) {
  concept_at("c1", "2024-01-01T00:00:00.000000Z");
  // This stamp sorts after c1 as text, so it is the value the newest-stamp query returns, and it
  // fails to parse on its month.
  concept_at("c2", "2024-13-45T99:99:99.000000Z");
  log::ScopedCapture capture;
  // The parse failure is not an error: the call succeeds without a floor and logs a single
  // warning.
  EXPECT_EQ(ORLITH_ASSERT_OK(recorded_at_floor(conn_, FutureStamps())), std::nullopt);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "orlith::util::clock");
  EXPECT_EQ(events[0].message,
            "clock: failed to parse MAX(recorded_at)=2024-13-45T99:99:99.000000Z: timestamp "
            "\"2024-13-45T99:99:99.000000Z\" is not canonical: month out of range; no floor applied");
}

TEST_F(FloorFixture, FailingStatementIsEngine) {
  // Dropping one of the three tables makes the floor's statement fail. The database error surfaces
  // as kind Engine with the SQLite text in its message.
  ORLITH_ASSERT_OK(conn_.execute("DROP TABLE branches"));
  auto r = recorded_at_floor(conn_, FutureStamps());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::Engine);
  EXPECT_EQ(r.error().message(), "engine: no such table: branches");
}

}  // namespace
}  // namespace orlith::util::clock
