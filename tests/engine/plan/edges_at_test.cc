// Edge lists by read plan on ledger files: the half-open valid-time test, each lineage
// shape now and at a past recorded instant, the limit, and the refusals in their order.
#include "plan/edges_at.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "temporal/archive.h"
#include "temporal/as_of.h"
#include "../temporal/archive_ledger.h"

namespace orlith::plan {
namespace {

using temporal::replay::EdgeBelief;
using namespace ::orlith::testing;

// This instant closes the first interval and opens the second in the half-open test, and it closes
// main's a>b in the lineage fixture.
constexpr char kLater[] = "2022-01-01T00:00:00.000000Z";
constexpr char kNow[] = "2024-06-01T00:00:00.000000Z";

// The result is sorted by EdgeBelief's ordering, so the comparisons below do not depend on the
// order edges_at returns rows in.
std::vector<EdgeBelief> sorted(std::vector<EdgeBelief> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The defaults ask for the present recorded state with no limit, and any failure aborts the test.
std::vector<EdgeBelief> list(sqlite::Connection& conn, std::optional<std::string> branch, std::string valid,
                             std::optional<std::string> recorded = std::nullopt,
                             std::optional<std::uint64_t> limit = std::nullopt) {
  return sorted(ORLITH_ASSERT_OK(edges_at(conn, branch, valid, recorded, limit)));
}

// All four concepts are recorded at sec(1), before any link refers to them.
void concepts(ArchiveLedger& l) {
  for (const char* id : {"a", "b", "c", "d"}) l.concept_row(id, sec(1));
}

TEST(EdgesAt, ValidTimeIsHalfOpenOnASingleLineage) {
  ArchiveLedger l;
  concepts(l);
  l.link_row("a", "b", sec(2), kLater);             // [2020, 2022)
  // a>c starts at exactly the instant a>b ends.
  l.link_row("a", "c", sec(2), kOpenEnd, "main", kLater);  // [2022, open)
  struct Case {
    std::string valid;
    std::vector<EdgeBelief> edges;
  };
  for (const Case& c : std::vector<Case>{
           {"2019-01-01T00:00:00.000000Z", {}},
           {kValidFrom, {rel("a", "b", kLater)}},
           {kLater, {rel("a", "c", kOpenEnd, "main", kLater)}},
       }) {
    // On a ledger with only main, no branch and "main" must answer identically. At kLater only a>c
    // is listed, because the end is excluded and the start is included.
    EXPECT_EQ(list(l.conn(), std::nullopt, c.valid), c.edges) << c.valid;
    EXPECT_EQ(list(l.conn(), "main", c.valid), c.edges) << c.valid;
  }
}

// main: a>b and a>c at 2; f forks at 10; main then closes a>b and adds a>d; f restates
// a>c with another end. "solo" is a second root with its own c>d.
class EdgesOnLineages : public ::testing::Test {
 protected:
  void SetUp() override {
    concepts(l_);
    l_.link_row("a", "b", sec(2));
    l_.link_row("a", "c", sec(2));
    l_.fork("f", "main", sec(10));
    l_.link_row("a", "b", sec(12), kLater);
    l_.link_row("a", "d", sec(12));
    l_.link_row("a", "c", sec(14), "2023-01-01T00:00:00.000000Z", "f");
    // The lineage is inserted directly with two NULL columns, as a root beside main. Its row time
    // of sec(15) precedes its only edge at sec(16), so asking at sec(15) finds the lineage but no
    // edges.
    ORLITH_ASSERT_OK(l_.conn().execute("INSERT INTO branches VALUES ('solo', NULL, NULL, '" + sec(15) + "')"));
    l_.link_row("c", "d", sec(16), kOpenEnd, "solo");
  }
  ArchiveLedger l_;
};

TEST_F(EdgesOnLineages, EachShapeNowAndAtARecordedInstant) {
  const std::string f_end = "2023-01-01T00:00:00.000000Z";
  struct Case {
    std::optional<std::string> branch;
    std::optional<std::string> recorded;
    std::vector<EdgeBelief> edges;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, {rel("a", "b", kLater), rel("a", "c"), rel("a", "d")}},
           {"main", std::nullopt, {rel("a", "b", kLater), rel("a", "c"), rel("a", "d")}},
           {"main", sec(11), {rel("a", "b"), rel("a", "c")}},
           {std::nullopt, sec(11), {rel("a", "b"), rel("a", "c")}},
           {"f", std::nullopt, {rel("a", "b"), rel("a", "c", f_end, "f")}},
           {"f", sec(13), {rel("a", "b"), rel("a", "c")}},
           {"f", sec(14), {rel("a", "b"), rel("a", "c", f_end, "f")}},
           {"solo", std::nullopt, {rel("c", "d", kOpenEnd, "solo")}},
           {"solo", sec(15), {}},
       }) {
    // Every case asks at kValidFrom, where all the fixture's intervals are open. f sees main's
    // edges only up to its fork at 10, so main's later close of a>b and its a>d are absent on f.
    // f's restated a>c appears from its own sec(14) onward.
    EXPECT_EQ(list(l_.conn(), c.branch, kValidFrom, c.recorded), c.edges)
        << c.branch.value_or("-") << " " << c.recorded.value_or("now");
  }
}

TEST_F(EdgesOnLineages, LimitIsWrittenIntoTheStatement) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t rows;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 3},
                                         {0, 0},
                                         {2, 2},
                                         {std::numeric_limits<std::uint64_t>::max(), 3}}) {
    // Each limit is tried on both the present path and the past-recorded-instant path.
    for (auto recorded : {std::optional<std::string>(), std::optional<std::string>(sec(20))}) {
      // The largest uint64_t limit still returns all three rows, just as no limit does.
      EXPECT_EQ(list(l_.conn(), "main", kValidFrom, recorded, c.limit).size(), c.rows)
          << c.limit.value_or(99) << " " << recorded.has_value();
    }
  }
}

TEST_F(EdgesOnLineages, RefusalsInTheirOrder) {
  // An unknown lineage is named before the reach is asked, even for an unreachable instant.
  l_.link_row("b", "c", sec(17));
  l_.link_row("b", "c", sec(18), kLater);
  // The archive session with a sec(18) cutoff moves the b>c history recorded at sec(17), so the
  // hot log no longer reaches that instant.
  ORLITH_ASSERT_OK(temporal::archive::archive(l_.conn(), sec(18), sec(19), l_.cold_path()));
  auto unknown = edges_at(l_.conn(), "nope", kValidFrom, sec(17), std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), DbError::unknown_branch("nope"));

  // Unreachable even though nothing would match at that valid instant.
  auto unreachable = edges_at(l_.conn(), "main", "2000-01-01T00:00:00.000000Z", sec(17), 5);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), DbError::recorded_instant_unreachable(sec(17)));
  // The newest stamp and later stay answerable from the hot log.
  EXPECT_EQ(list(l_.conn(), "solo", kValidFrom, sec(18)), (std::vector<EdgeBelief>{rel("c", "d", kOpenEnd, "solo")}));
}

TEST_F(EdgesOnLineages, PresentTuplesAreTheEdgeListWithoutTheLineage) {
  for (const char* branch : {"main", "f", "solo"}) {
    auto beliefs = ORLITH_ASSERT_OK(edges_at(l_.conn(), std::string(branch), kNow, std::nullopt, std::nullopt));
    auto tuples = ORLITH_ASSERT_OK(temporal::as_of::query_as_of_edges_on(l_.conn(), kNow, std::string(branch)));
    ASSERT_EQ(tuples.size(), beliefs.size()) << branch;
    for (std::size_t i = 0; i < tuples.size(); ++i) {
      // Pairing by index, without sorting, requires both calls to list the edges in the same
      // order.
      const auto& b = beliefs[i];
      EXPECT_EQ(tuples[i], std::tuple(b.source_id, b.target_id, b.edge_type, b.valid_from, b.valid_to)) << branch;
    }
  }
  // With no branch, main is asked at 2024. a>b ended at kLater in 2022, so only a>c and a>d
  // remain.
  EXPECT_EQ(ORLITH_ASSERT_OK(temporal::as_of::query_as_of_edges_on(l_.conn(), kNow, std::nullopt)).size(), 2u);
  auto unknown = temporal::as_of::query_as_of_edges_on(l_.conn(), kNow, std::string("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), DbError::unknown_branch("nope"));
}

}  // namespace
}  // namespace orlith::plan
