// Edge retirement: what a retirement records on each lineage shape, what it cannot
// find, and the request's checks.
#include "connection/retire.h"

#include <gtest/gtest.h>

#include "connection/write_ledger.h"

namespace orlith::connection {
namespace {

using testing::edge;
using testing::kOpen;
using testing::month;
using testing::stamp;

RetireRequest retire_of(int from, int to, std::optional<std::string> branch = std::nullopt, std::string target = "b") {
  return RetireRequest{std::move(branch), "a", std::move(target), "KNOWS", month(from), month(to)};
}

TEST(RetireRequestChecks, EdgeTypeThenStartThenEnd) {
  const struct {
    const char* name;
    RetireRequest request;
    error::Kind kind;
    std::string value;  // the refused text
  } cases[] = {
      {"edge type first", {std::nullopt, "a", "b", "knows", "bad", "bad"}, error::Kind::InvalidEdgeType, "knows"},
      {"start before end", {std::nullopt, "a", "b", "KNOWS", "bad-from", "bad-to"}, error::Kind::InvalidTimestamp,
       "bad-from"},
      {"end", {std::nullopt, "a", "b", "KNOWS", month(1), "2024-02-30T00:00:00Z"}, error::Kind::InvalidTimestamp,
       "2024-02-30T00:00:00Z"},
      {"end before start", {std::nullopt, "a", "b", "KNOWS", month(3), "2024-02-01T00:00:00Z"},
       error::Kind::InvalidTimestamp, month(2)},
  };
  for (const auto& c : cases) {
    auto r = RetireRequest(c.request).normalized();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    const std::string* field = r.error().text(c.kind == error::Kind::InvalidEdgeType ? "edge_type" : "value");
    ASSERT_NE(field, nullptr) << c.name;
    EXPECT_EQ(*field, c.value) << c.name;
  }
  auto reversed = RetireRequest(cases[3].request).normalized();
  EXPECT_EQ(reversed.error().message(),
            "timestamp \"2024-02-01T00:00:00.000000Z\" is not canonical: the new end lies before valid_from "
            "2024-03-01T00:00:00.000000Z; a retirement cannot reverse an interval");
  // An end equal to the start is an empty interval: the belief that the edge never held.
  EXPECT_TRUE(RetireRequest(retire_of(1, 1)).normalized());
  RetireRequest widened{std::nullopt, "|", "", "KNOWS", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z"};
  const RetireRequest normal = ORLITH_ASSERT_OK(std::move(widened).normalized());
  EXPECT_EQ(normal.valid_from, month(1));
  EXPECT_EQ(normal.valid_to, month(2));
  EXPECT_EQ(normal.source, "|");  // identifiers are not this request's to judge
}

class Retire : public testing::WriteLedger {
 protected:
  Result<void> retire(const RetireRequest& request) { return retire_edge(state_, conn_, request, next_stamp()); }
  // "valid_to weight properties recorded_at" of the current row of a>`target` from
  // month(1) on `branch`.
  std::string current(const std::string& branch, const std::string& target = "b") {
    auto v = ORLITH_ASSERT_OK(conn_.query_value(
        "SELECT valid_to || ' ' || weight || ' ' || properties || ' ' || recorded_at FROM links_current "
        "WHERE source_id = 'a' AND target_id = '" + target + "' AND valid_from = '" + month(1) +
        "' AND branch_id = '" + branch + "'"));
    return v ? std::get<std::string>(*v) : "absent";
  }
};

TEST_F(Retire, RecordsANewBeliefCopyingWeightAndProperties) {
  auto asserted = edge(month(1));
  asserted.weight = 2.5;
  asserted.properties = R"({"k":1})";
  ORLITH_ASSERT_OK(assert_edge(asserted));                 // stamp 1
  ORLITH_ASSERT_OK(retire(retire_of(1, 3)));               // stamp 2
  EXPECT_EQ(current("main"), month(3) + R"( 2.5 {"k":1} )" + stamp(2));
  // Again: another belief with the same end and a later stamp.
  ORLITH_ASSERT_OK(retire(retire_of(1, 3)));               // stamp 3
  EXPECT_EQ(current("main"), month(3) + R"( 2.5 {"k":1} )" + stamp(3));
  EXPECT_EQ(count("SELECT COUNT(*) FROM links"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_log WHERE table_name = 'links'"), 3);
}

TEST_F(Retire, WhatCannotBeFound) {
  auto never = retire(retire_of(1, 3));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), DbError::not_found("a -> b (KNOWS) at 2024-01-01T00:00:00.000000Z"));

  ORLITH_ASSERT_OK(assert_edge(edge(month(1))));
  auto wrong_start = retire(retire_of(2, 3));
  ASSERT_FALSE(wrong_start);
  EXPECT_EQ(wrong_start.error().kind(), error::Kind::NotFound);

  auto unknown = retire(retire_of(1, 3, "nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), DbError::unknown_branch("nope"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM links"), 1);
}

TEST_F(Retire, AForkedLineageRetiresWhatItInheritsOnItself) {
  ORLITH_ASSERT_OK(assert_edge(edge(month(1)), stamp(1)));
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), kOpen, std::nullopt, "c"), stamp(2)));
  fork("b1", stamp(5));
  // Recorded by main after the fork: not b1's.
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), kOpen, std::nullopt, "d"), stamp(6)));

  ORLITH_ASSERT_OK(retire_edge(state_, conn_, retire_of(1, 3, "b1"), stamp(7)));
  EXPECT_EQ(current("b1"), month(3) + " 1.0 {} " + stamp(7));
  EXPECT_EQ(current("main"), std::string(kOpen) + " 1.0 {} " + stamp(1));

  auto after_fork = retire_edge(state_, conn_, retire_of(1, 3, "b1", "d"), stamp(8));
  ASSERT_FALSE(after_fork);
  EXPECT_EQ(after_fork.error().kind(), error::Kind::NotFound);

  // A root among several sees only its own rows.
  ORLITH_ASSERT_OK(assert_edge(edge(month(2), kOpen, "b1", "d"), stamp(9)));
  auto not_mains = retire_edge(state_, conn_, retire_of(2, 3, std::nullopt, "d"), stamp(10));
  ASSERT_FALSE(not_mains);
  EXPECT_EQ(not_mains.error().kind(), error::Kind::NotFound);
  ORLITH_ASSERT_OK(retire_edge(state_, conn_, retire_of(1, 4, std::nullopt, "c"), stamp(11)));
  EXPECT_EQ(current("main", "c"), month(4) + " 1.0 {} " + stamp(11));
}

// A retirement is held to the overlap rule an assertion is held to, so a lineage never
// believes two intervals of one key at one instant.
TEST_F(Retire, TheNewIntervalMayNotOverlapAnotherOfTheKey) {
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), month(3))));  // stamp 1
  ORLITH_ASSERT_OK(assert_edge(edge(month(5))));            // stamp 2
  const auto* guard = state_.cached_guard()->stmt.handle();
  const auto* insert = state_.cached_insert()->handle();

  auto lengthened = retire(retire_of(1, 9));
  ASSERT_FALSE(lengthened);
  EXPECT_EQ(lengthened.error(),
            DbError::overlapping_interval(error::Overlap::make("a", "b", "KNOWS", {month(1), month(9)},
                                                               {month(5), std::string(kOpen)}, false)));
  RetireRequest reopen = retire_of(1, 3);
  reopen.valid_to = kOpen;
  auto reopened = retire(reopen);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error(), DbError::single_open_violation("a", "b", "KNOWS"));
  EXPECT_EQ(current("main"), month(3) + " 1.0 {} " + stamp(1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM links"), 2);
  EXPECT_FALSE(conn_.in_transaction());

  // Up to the next start touches it; a not-found start is NotFound whatever it overlaps.
  ORLITH_ASSERT_OK(retire(retire_of(1, 5)));
  EXPECT_EQ(retire(retire_of(2, 9)).error().kind(), error::Kind::NotFound);
  // The guard and the insert of the assertions serve on.
  EXPECT_EQ(state_.cached_guard()->stmt.handle(), guard);
  EXPECT_EQ(state_.cached_insert()->handle(), insert);
}

TEST_F(Retire, AForkMayNotReopenBesideAnOpenIntervalItInherits) {
  ORLITH_ASSERT_OK(assert_edge(edge(month(1), month(3)), stamp(1)));
  ORLITH_ASSERT_OK(assert_edge(edge(month(5)), stamp(2)));
  fork("b1", stamp(3));
  RetireRequest reopen = retire_of(1, 3, "b1");
  reopen.valid_to = kOpen;
  auto r = retire_edge(state_, conn_, reopen, stamp(4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError::single_open_violation("a", "b", "KNOWS"));
  EXPECT_EQ(current("b1"), "absent");
}

}  // namespace
}  // namespace orlith::connection
