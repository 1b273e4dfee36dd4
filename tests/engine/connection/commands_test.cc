// The high-priority commands as the handle sends them and the actor runs them: the
// stamp taken before any check, refusals before anything is written, the classified
// insert failures, one stamp for a whole batch, retirement, and the turns they count.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connection/handle_ledger.h"

namespace orlith::connection {
namespace {

using namespace testing;

// Each test starts from a ledger opened on "c.db" with its clock starting at the given instant,
// and with concepts a, b and c already written, so edges between them find their endpoints.
class Commands : public testing::HandleLedger {
 protected:
  void SetUp() override {
    open("c.db", "2025-01-01T00:00:00Z");
    for (auto id : {"a", "b", "c"}) ORLITH_ASSERT_OK(db_->upsert_concept(concept_row(id, month(1))));
  }
};

TEST_F(Commands, EdgeAssertionRefusals) {
  // The stored interval [month 3, month 9) is what the overlap case collides with, and the open
  // a->c edge on the next line is what the single-open case meets.
  ORLITH_ASSERT_OK(db_->assert_edge(edge(month(3), month(9))));
  ORLITH_ASSERT_OK(db_->assert_edge(edge(month(1), kOpenEnd, std::nullopt, "c")));

  struct Case {
    const char* name;
    graph::edge::EdgeAssertion edge;
    error::Kind kind;
  };
  // "nowhere" is never forked, so the actor finds no such lineage.
  auto on_lineage = edge(month(10)).on_branch("nowhere");
  // "zz" is not one of the concepts written in SetUp.
  auto no_target = edge(month(1), kOpenEnd, std::nullopt, "zz");
  const Case cases[] = {
      {"unregistered lineage", on_lineage, error::Kind::UnknownBranch},
      {"overlaps a stored interval", edge(month(1), month(6)), error::Kind::OverlappingInterval},
      {"second open interval of the key", edge(month(2), kOpenEnd, std::nullopt, "c"),
       error::Kind::SingleOpenViolation},
      {"missing endpoint", no_target, error::Kind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // peek shows the stamp the clock would hand out next; after a refusal it has moved on, so the
    // actor took a stamp even for a command it then refused.
    std::string before = clock_->peek();
    auto r = db_->assert_edge(c.edge);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    // The stamp was taken before the refusal.
    EXPECT_GT(clock_->peek(), before);
  }
  // The overlap detail names the stored interval it hit, which starts at month 3, and within_batch
  // is false because the clash is with a stored row and not with a sibling in the same batch.
  auto overlap = db_->assert_edge(edge(month(1), month(6)));
  ASSERT_TRUE(overlap.error().overlap());
  EXPECT_EQ(overlap.error().overlap()->existing_from, month(3));
  EXPECT_FALSE(overlap.error().overlap()->within_batch);
  // A missing endpoint is reported with its id under the "id" field.
  EXPECT_EQ(*db_->assert_edge(edge(month(1), kOpenEnd, std::nullopt, "zz")).error().text("id"), "zz");

  // Only the two set-up edges are stored: no refused assertion left a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM links"), 2);
  // Every assertion sent to the actor counts a turn, refused or not: 2 set-up writes, 4 cases and
  // the 2 repeated refusals make 8.
  EXPECT_EQ(turns(CommandKind::AssertEdge), 2u + 4u + 2u);
}

// A payload that does not normalise never reaches the actor.
TEST_F(Commands, MalformedPayloadsAreRefusedBeforeSending) {
  // "knows" is refused here, while "KNOWS" passes in the other tests.
  auto bad_type = edge(month(1));
  bad_type.edge_type = "knows";
  // Month 13 does not parse as an instant.
  auto bad_stamp = edge("2024-13-01T00:00:00Z");
  // An id containing '|' is refused as InvalidId.
  auto bad_concept = concept_row("x|y", month(1));
  std::string before = clock_->peek();

  EXPECT_EQ(db_->assert_edge(bad_type).error().kind(), error::Kind::InvalidEdgeType);
  EXPECT_EQ(db_->assert_edge(bad_stamp).error().kind(), error::Kind::InvalidTimestamp);
  EXPECT_EQ(db_->upsert_concept(bad_concept).error().kind(), error::Kind::InvalidId);
  // One bad member refuses the whole batch before it is sent.
  EXPECT_EQ(db_->write_bulk_atomic({edge(month(1)), bad_type}).error().kind(), error::Kind::InvalidEdgeType);
  // The date-only valid_from "2024-01-01" is refused as InvalidTimestamp.
  EXPECT_EQ(db_->retire_edge("a", "b", "KNOWS", "2024-01-01", month(2)).error().kind(),
            error::Kind::InvalidTimestamp);

  // The clock is unchanged and no turns are counted: no refused payload reached the actor.
  EXPECT_EQ(clock_->peek(), before);
  EXPECT_EQ(turns(CommandKind::AssertEdge), 0u);
  EXPECT_EQ(turns(CommandKind::WriteBulkAtomic), 0u);
}

TEST_F(Commands, ConceptUpsertStampsAndRefusesAnUnknownLineage) {
  // The stamp peeked now is the one the upsert writes as recorded_at.
  std::string expected = clock_->peek();
  ORLITH_ASSERT_OK(db_->upsert_concept(concept_row("d", month(1))));
  {
    auto reader = ORLITH_ASSERT_OK(db_->lease_reader());
    EXPECT_EQ(std::get<std::string>(
                  *ORLITH_ASSERT_OK(reader->query_value("SELECT recorded_at FROM concepts WHERE id = 'd'"))),
              expected);
  }

  auto elsewhere = concept_row("e", month(1));
  elsewhere.branch = "nowhere";
  auto r = db_->upsert_concept(elsewhere);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::UnknownBranch);
  // The unknown lineage left no row for e.
  EXPECT_EQ(count("SELECT COUNT(*) FROM concepts WHERE id = 'e'"), 0);
}

TEST_F(Commands, AtomicBatchSharesOneStampOrWritesNothing) {
  // [month 1, month 2) and [month 2, month 3) only touch and do not overlap, and a->c is a
  // different key, so all three are written.
  EXPECT_EQ(ORLITH_ASSERT_OK(db_->write_bulk_atomic({edge(month(1), month(2)), edge(month(2), month(3)),
                                                     edge(month(1), kOpenEnd, std::nullopt, "c")})),
            3u);
  // A single distinct recorded_at shows that the whole batch was written under one stamp.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT recorded_at) FROM links"), 1);

  // [month 6, month 9) and [month 7, month 8) overlap each other inside the batch.
  auto r = db_->write_bulk_atomic({edge(month(6), month(9)), edge(month(7), month(8))});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().overlap() && r.error().overlap()->within_batch);
  // Still three rows: the failed batch wrote none of its edges.
  EXPECT_EQ(count("SELECT COUNT(*) FROM links"), 3);
  // Both batches count as turns, the refused one included.
  EXPECT_EQ(db_->metrics().kinds[static_cast<std::size_t>(CommandKind::WriteBulkAtomic)].turns, 2u);
}

TEST_F(Commands, RetirementEndsTheIntervalOrFindsNothing) {
  ORLITH_ASSERT_OK(db_->assert_edge(edge(month(1))));
  // The interval is named by its valid_from, month 1, and retiring it at month 5 sets its valid_to
  // to month 5.
  ORLITH_ASSERT_OK(db_->retire_edge("a", "b", "KNOWS", month(1), month(5)));
  {
    auto reader = ORLITH_ASSERT_OK(db_->lease_reader());
    EXPECT_EQ(std::get<std::string>(
                  *ORLITH_ASSERT_OK(reader->query_value("SELECT valid_to FROM links_current WHERE source_id = 'a'"))),
              month(5));
  }

  // No interval of a->b KNOWS starts at month 2.
  auto missing = db_->retire_edge("a", "b", "KNOWS", month(2), month(5));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::NotFound);
  // retire_edge_on takes the lineage as its first argument.
  auto elsewhere = db_->retire_edge_on("nowhere", "a", "b", "KNOWS", month(1), month(5));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().kind(), error::Kind::UnknownBranch);
  // All three retirements count as turns, the two refused ones included.
  EXPECT_EQ(turns(CommandKind::RetireEdge), 3u);
}

TEST_F(Commands, ForkRegistersAtTheStampAndRefusesInOrder) {
  std::string stamp = clock_->peek();
  auto forked = ORLITH_ASSERT_OK(db_->fork("x", "main"));
  // The new lineage records the peeked stamp as both its fork instant and its creation instant.
  EXPECT_EQ(forked, (branch::Branch{branch::BranchId("x"), branch::BranchId("main"), stamp, stamp}));
  // The lineage list was dropped, so a write on the new lineage sees it.
  ORLITH_ASSERT_OK(db_->assert_edge(edge(month(1)).on_branch("x")));

  {
    // A parent forked in the future, written beside the actor: another writer's stamp,
    // which the next command's stamp follows.
    auto side = ORLITH_ASSERT_OK(sqlite::Connection::open(dir_.file("c.db"), sqlite::OpenMode::ReadWrite));
    // The side connection is set up as a ledger connection before it writes.
    ORLITH_ASSERT_OK(side.configure_ledger({}));
    ORLITH_ASSERT_OK(side.execute(
        "INSERT INTO branches (branch_id, parent_id, forked_at, created_at) "
        "VALUES ('late', 'main', '2026-01-01T00:00:00.000000Z', '2026-01-01T00:00:00.000000Z')"));
  }
  struct Case {
    const char* name;
    const char* parent;
    error::Kind kind;
  };
  const Case cases[] = {
      {"x", "nowhere", error::Kind::BranchExists},  // the name is tested before the parent
      {"y", "nowhere", error::Kind::UnknownBranch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" from ") + c.parent);
    auto r = db_->fork(c.name, c.parent);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
  }
  // The refused fork of y wrote no lineage row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM branches WHERE branch_id = 'y'"), 0);
  auto after_late = ORLITH_ASSERT_OK(db_->fork("y", "late"));
  // The clock started in 2025, so a fork instant past 2026 shows that the actor raised its clock
  // above the side writer's stamp.
  EXPECT_GT(after_late.forked_at.value_or(""), "2026-01-01T00:00:00.000000Z");
  // Four forks reached the actor: the first one, the two refused cases and this one.
  EXPECT_EQ(turns(CommandKind::Fork), 4u);
}

}  // namespace
}  // namespace orlith::connection
