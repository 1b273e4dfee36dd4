// Lineage shapes and ancestry: cutoffs down a chain of forks, the cycle bound, and
// loading the records from `branches`.
#include "graph/lineage.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace orlith::graph::lineage {
namespace {

constexpr const char* T1 = "2024-03-01T10:00:00.000000Z";
constexpr const char* T2 = "2024-03-02T10:00:00.000000Z";

// Builds a record with neither a parent nor a fork instant, the form the tests use for trunks such
// as "main" and "other"; fields run id, parent, forked_at.
BranchRow root(std::string id) { return {std::move(id), std::nullopt, std::nullopt}; }
// Builds a record with both a parent and the instant it was cut from that parent; the instant
// later becomes the parent's cutoff in ancestry.
BranchRow fork(std::string id, std::string parent, std::string at) {
  return {std::move(id), std::move(parent), std::move(at)};
}

// With exactly one record the shape is Single. An unregistered name fails with UnknownBranch and a
// message naming it, and an empty record set refuses even "main".
TEST(Lineages, ShapeOfOneLineage) {
  Lineages only_main({root("main")});
  EXPECT_EQ(ORLITH_ASSERT_OK(only_main.shape("main")), LineageShape::Single);
  auto unknown = only_main.shape("b1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), error::Kind::UnknownBranch);
  EXPECT_EQ(unknown.error().message(), "branch b1 is not registered");
  EXPECT_FALSE(Lineages().shape("main"));
}

TEST(Lineages, ShapeOfSeveral) {
  Lineages lineages({root("main"), fork("b1", "main", T1), root("other")});
  EXPECT_EQ(ORLITH_ASSERT_OK(lineages.shape("main")), LineageShape::Root);
  EXPECT_EQ(ORLITH_ASSERT_OK(lineages.shape("b1")), LineageShape::Forked);

  struct Case {
    std::vector<std::string> names;
    LineageShape want;
  };
  // shape_of judges a set of names against the same records: an empty set reads as Single even
  // though three records exist, any forked name makes the whole set Forked, and repeated names
  // change nothing.
  const Case cases[] = {
      {{}, LineageShape::Single},
      {{"main"}, LineageShape::Root},
      {{"main", "other"}, LineageShape::Root},
      {{"main", "b1"}, LineageShape::Forked},
      {{"b1", "main", "b1"}, LineageShape::Forked},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ORLITH_ASSERT_OK(lineages.shape_of(c.names)), c.want) << c.names.size();
  }
  // Two unknown names are present, and the error's "branch" field carries the first of them,
  // "gone".
  std::vector<std::string> with_unknown{"main", "b1", "gone", "missing"};
  auto r = lineages.shape_of(with_unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text("branch"), "gone");

  // Naming the only lineage twice is still Single, so duplicates are not counted as distinct
  // lineages.
  Lineages only_main({root("main")});
  std::vector<std::string> twice{"main", "main"};
  EXPECT_EQ(ORLITH_ASSERT_OK(only_main.shape_of(twice)), LineageShape::Single);
}

TEST(Lineages, AncestryCutoffs) {
  using A = std::vector<Ancestor>;
  Lineages later({root("main"), fork("b1", "main", T1), fork("b2", "b1", T2)});
  // Each step carries its distance from the start and the instant at which the start's view of
  // that lineage is cut. The start has no cutoff, so b2 sees b1 as at T2 and main as at T1, b1's
  // own fork instant.
  EXPECT_EQ(later.ancestry("main"), (A{{"main", 0, std::nullopt}}));
  EXPECT_EQ(later.ancestry("b1"), (A{{"b1", 0, std::nullopt}, {"main", 1, T1}}));
  EXPECT_EQ(later.ancestry("b2"), (A{{"b2", 0, std::nullopt}, {"b1", 1, T2}, {"main", 2, T1}}));

  // A grandchild cut before its parent was: the earlier cut bounds everything above it.
  Lineages earlier({root("main"), fork("b1", "main", T2), fork("b2", "b1", T1)});
  // Here b1 was cut from main at T2 but b2 from b1 at T1. main's cutoff is the earlier of T1 and
  // T2, so nothing main recorded after T1 can reach b2 through b1.
  EXPECT_EQ(earlier.ancestry("b2"), (A{{"b2", 0, std::nullopt}, {"b1", 1, T1}, {"main", 2, T1}}));

  // An unregistered name is not an error for ancestry: it still yields its own step at distance 0.
  EXPECT_EQ(later.ancestry("nowhere"), (A{{"nowhere", 0, std::nullopt}}));
  // A parent without a record ends the walk after naming it.
  Lineages orphan({root("main"), fork("b1", "gone", T1)});
  // "gone" is named with b1's fork instant as its cutoff, and no further steps follow because it
  // has no record.
  EXPECT_EQ(orphan.ancestry("b1"), (A{{"b1", 0, std::nullopt}, {"gone", 1, T1}}));
}

// x and y name each other as parent. The walk stops after record count plus one steps, so two
// records give three steps; the third repeats x with cutoff T1, the earlier of T1 and T2.
TEST(Lineages, AncestryOfACycleEndsOneStepPastTheRecordCount) {
  Lineages cycle({fork("x", "y", T1), fork("y", "x", T2)});
  auto steps = cycle.ancestry("x");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0], (Ancestor{"x", 0, std::nullopt}));
  EXPECT_EQ(steps[1], (Ancestor{"y", 1, T1}));
  EXPECT_EQ(steps[2], (Ancestor{"x", 2, T1}));

  // A lineage that is its own parent is one record, so the walk stops after two steps.
  Lineages self({fork("s", "s", T1)});
  EXPECT_EQ(self.ancestry("s").size(), 2u);
}

class LineageLoad : public ::testing::Test {
 protected:
  // The table is created by hand rather than by migrations, so load and resolve_for run against a
  // bare branches table; every row gets T2 as created_at.
  void SetUp() override {
    conn_ = ORLITH_ASSERT_OK(sqlite::Connection::open(dir_.file("l.db"), sqlite::OpenMode::ReadWriteCreate));
    ORLITH_ASSERT_OK(conn_.execute(
        "CREATE TABLE branches (branch_id TEXT NOT NULL PRIMARY KEY, parent_id TEXT, forked_at TEXT, "
        "created_at TEXT NOT NULL)"));
    add("main", std::nullopt, std::nullopt);
  }
  void add(const char* id, std::optional<const char*> parent, std::optional<const char*> at) {
    // Turns an absent parent or instant into SQL NULL so trunk rows store NULL rather than text.
    auto opt = [](std::optional<const char*> v) -> sqlite::Value {
      return v ? sqlite::Value(std::string(*v)) : sqlite::Value(sqlite::Null{});
    };
    std::vector<sqlite::Value> params{std::string(id), opt(parent), opt(at), std::string(T2)};
    ORLITH_ASSERT_OK(conn_.execute("INSERT INTO branches VALUES (?1, ?2, ?3, ?4)", params));
  }

  orlith::testing::TempDir dir_;
  sqlite::Connection conn_;
};

// With only main, resolve_for without a name gives Single and an empty ancestry, and Root gives an
// empty ancestry as well; only Forked carries ancestry steps to bind.
TEST_F(LineageLoad, ResolveForEachShape) {
  auto only_main = ORLITH_ASSERT_OK(resolve_for(conn_, std::nullopt));
  EXPECT_EQ(only_main.shape, LineageShape::Single);
  EXPECT_TRUE(only_main.ancestry.empty());

  add("b1", "main", T1);
  auto loaded = ORLITH_ASSERT_OK(Lineages::load(conn_));
  ASSERT_EQ(loaded.rows().size(), 2u);

  auto trunk = ORLITH_ASSERT_OK(resolve_for(conn_, std::string("main")));
  EXPECT_EQ(trunk.shape, LineageShape::Root);
  EXPECT_TRUE(trunk.ancestry.empty());
  auto b1 = ORLITH_ASSERT_OK(resolve_for(conn_, std::string("b1")));
  EXPECT_EQ(b1.shape, LineageShape::Forked);
  EXPECT_EQ(b1.ancestry, (std::vector<Ancestor>{{"b1", 0, std::nullopt}, {"main", 1, T1}}));

  auto unknown = resolve_for(conn_, std::string("b9"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), error::Kind::UnknownBranch);
}

TEST_F(LineageLoad, UnreadableRecordsAreEngineErrors) {
  // The strict column reads refuse a lineage name that is not text.
  ORLITH_ASSERT_OK(conn_.execute("INSERT INTO branches VALUES (X'07', NULL, NULL, 'x')"));
  auto r = Lineages::load(conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Engine);

  // Without the branches table the load query itself fails, and resolve_for reports that as Engine
  // too.
  ORLITH_ASSERT_OK(conn_.execute("DROP TABLE branches"));
  auto missing = resolve_for(conn_, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::Kind::Engine);
}

}  // namespace
}  // namespace orlith::graph::lineage
