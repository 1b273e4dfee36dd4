// The attribute-returning walk: the mode must be stated with an instant, and each mode
// answers its own text (live, live and valid at an instant, or logged at a recorded
// instant), with the log fold's payload rules and its chunking.
#include "graph/hydration.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph/builder.h"
#include "graph/walk_ledger.h"

namespace orlith::graph::hydration {
namespace {

using builder::AsOf;
using builder::AttributeMode;
using builder::TraversalBuilder;
using testing::kWalkNow;
using testing::stamp;

// The fixture ends c's validity at 2022-01-01 and retitles b from B0 to B1 at stamp(10), so
// instants on either side of those points give different answers.
class Hydration : public testing::WalkLedger {
 protected:
  // a -> b -> c; b's title changes at stamp(10).
  void SetUp() override {
    // The base setup runs first, because the adds below need its connection and ledger.
    WalkLedger::SetUp();
    add({.id = "a", .title = "A"});
    add({.id = "b", .title = "B0", .content = "bee"});
    add({.id = "c", .title = "C", .valid_to = "2022-01-01T00:00:00.000000Z"});
    link("a", "b");
    link("b", "c");
    retitle("b", "B1", stamp(10));
  }

  // The entries keep the order that execute() returns them in, so each expected list checks order
  // as well as membership.
  std::vector<std::string> titles(const TraversalBuilder& b) {
    std::vector<std::string> out;
    const std::vector<NodeAttributes> nodes = ORLITH_ASSERT_OK(b.execute(conn_, kWalkNow));
    for (const auto& n : nodes) out.push_back(n.id + "=" + n.title);
    return out;
  }

  // This writes a raw update row straight into the log, so the fold can be fed payloads that the
  // ledger helpers would never produce.
  void log_payload(const std::string& id, const std::string& payload, const std::string& at) {
    const std::array<sqlite::Value, 3> params{id, payload, at};
    ORLITH_ASSERT_OK(conn_.execute(
        "INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at) "
        "VALUES ('concepts', ?1, 'U', ?2, ?3)",
        params));
  }

  // The valid instant is always kWalkNow, so only the recorded instant changes from call to call.
  Result<std::unordered_map<std::string, NodeAttributes>> at_time(std::vector<std::string> ids,
                                                                  const std::string& recorded) {
    return hydrate_at_time(conn_, ids, AsOf{kWalkNow, recorded});
  }
};

using Titles = std::vector<std::string>;

// An unknown branch on its own gives UnknownBranch, so getting AttributeModeUnstated here shows
// the mode check comes first.
TEST_F(Hydration, AnInstantWithoutAModeIsRefusedBeforeAnythingRuns) {
  // The unknown lineage would fail the walk; the mode check comes first.
  auto r = TraversalBuilder("a", 2, 0.0).as_of_valid(kWalkNow).branch("nope").execute(conn_, kWalkNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::AttributeModeUnstated);
  EXPECT_EQ(r.error().stated_instants()->which(), error::StatedInstants::Which::Valid);
}

TEST_F(Hydration, EachModeAnswersItsOwnText) {
  const auto base = TraversalBuilder("a", 2, 0.0).as_of_valid("2021-06-01T00:00:00.000000Z");
  struct Case {
    const char* name;
    TraversalBuilder builder;
    Titles want;
  };
  // c's validity ends at exactly 2022-01-01, and at that instant c is dropped, so the end is
  // exclusive. At stamp(5) the log still holds b's first title, B0.
  const std::vector<Case> cases = {
      {"no instants, no mode: live text", TraversalBuilder("a", 2, 0.0), {"a=A", "b=B1", "c=C"}},
      {"current ignores validity", base.attribute_mode(AttributeMode::Current), {"a=A", "b=B1", "c=C"}},
      {"at time, live text valid at the instant", base.attribute_mode(AttributeMode::AtTime),
       {"a=A", "b=B1", "c=C"}},
      {"at time, c ended at the instant",
       TraversalBuilder("a", 2, 0.0).as_of_valid("2022-01-01T00:00:00.000000Z").attribute_mode(AttributeMode::AtTime),
       {"a=A", "b=B1"}},
      {"at time, recorded before the retitle", base.as_of_recorded(stamp(5)).attribute_mode(AttributeMode::AtTime),
       {"a=A", "b=B0", "c=C"}},
      {"omit", base.attribute_mode(AttributeMode::Omit), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(titles(c.builder), c.want);
  }
  // Omit returns no attributes but still runs the walk, so an unknown branch still fails.
  const auto omit_elsewhere = TraversalBuilder("a", 1, 0.0).attribute_mode(AttributeMode::Omit).branch("nope");
  auto omitted = omit_elsewhere.execute(conn_, kWalkNow);
  ASSERT_FALSE(omitted);
  EXPECT_EQ(omitted.error().kind(), error::Kind::UnknownBranch);
}

// Before: late is first logged at stamp(20), after 15, leaving a and b. After: a was retired at
// 21, and old's validity ended in 2020, before kWalkNow.
TEST_F(Hydration, AtTimeFoldSkipsUnloggedRetiredAndInvalidConcepts) {
  add({.id = "late", .recorded_at = stamp(20)});
  retire("a", stamp(21));
  add({.id = "old", .valid_to = "2020-06-01T00:00:00.000000Z", .recorded_at = stamp(22)});
  auto before = ORLITH_ASSERT_OK(at_time({"a", "b", "late"}, stamp(15)));
  EXPECT_EQ(before.size(), 2u);
  EXPECT_EQ(before.at("b").title, "B1");
  EXPECT_EQ(before.at("b").content, "bee");
  EXPECT_FALSE(before.contains("late"));  // first logged after the instant

  auto after = ORLITH_ASSERT_OK(at_time({"a", "b", "late", "old"}, stamp(30)));
  EXPECT_FALSE(after.contains("a"));    // retired at the instant
  EXPECT_FALSE(after.contains("old"));  // not valid at the valid instant
  EXPECT_TRUE(after.contains("late"));
}

// A payload without version 2 or -1 is still accepted, but a non-string title reads as empty, a
// null model reads as absent, and "retired":0 does not retire the concept.
TEST_F(Hydration, AtTimePayloadRules) {
  struct Case {
    const char* payload;
    std::optional<error::Kind> error;
    NodeAttributes want;
  };
  const std::vector<Case> cases = {
      {R"({"v":2,"title":"x","content":"y","embedding_model":"m1"})", std::nullopt, {"a", "x", "y", "m1"}},
      {R"({"embedding_model":null})", std::nullopt, {"a", "", "", std::nullopt}},
      {R"({"v":-1,"title":7,"retired":0})", std::nullopt, {"a", "", "", std::nullopt}},
      {R"({"v":3,"title":"x"})", error::Kind::PayloadVersion, {}},
      {R"(not json)", error::Kind::ReplayCorrupt, {}},
  };
  // Each case is logged one second later and read at that second, so its payload is the newest.
  // The second case's empty title shows that a payload replaces the fields of the one before it
  // instead of merging with them.
  int second = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    log_payload("a", c.payload, stamp(++second));
    auto got = at_time({"a"}, stamp(second));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), *c.error);
      if (*c.error == error::Kind::PayloadVersion) {
        EXPECT_EQ(got.error(), DbError::payload_version(3, 2));
      }
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->at("a"), c.want);
    }
  }
}

// After the gap, stamp(5) lies before what the hot log holds, so the fold refuses it rather than
// answering from partial history.
TEST_F(Hydration, AtTimeRefusesAnInstantTheHotLogCannotAnswer) {
  mark_log_gap();
  auto got = at_time({"a"}, stamp(5));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), DbError::recorded_instant_unreachable(stamp(5)));
}

// The inserts share one immediate transaction. The three-digit padding keeps text order the same
// as number order, and "unknown" has no row, so 401 answers come back in input order.
TEST_F(Hydration, ManyIdsAreFoldedInChunksAndAnsweredInOrder) {
  std::vector<std::string> ids;
  auto tx = ORLITH_ASSERT_OK(sqlite::ImmediateTransaction::begin(conn_));
  for (int i = 0; i < 401; ++i) {
    ids.push_back(fmt::format("n{:03}", i));
    add({.id = ids.back(), .title = ids.back(), .recorded_at = stamp(40)});
  }
  ORLITH_ASSERT_OK(tx.commit());
  ids.push_back("unknown");
  auto got = ORLITH_ASSERT_OK(hydrate_attributes(conn_, ids, AttributeMode::AtTime, AsOf{kWalkNow, stamp(41)}));
  ASSERT_EQ(got.size(), 401u);
  EXPECT_EQ(got.front().title, "n000");
  EXPECT_EQ(got.back().title, "n400");
  // An empty list answers empty, even with a default AsOf.
  EXPECT_EQ(ORLITH_ASSERT_OK(hydrate_attributes(conn_, {}, AttributeMode::Current, AsOf{})).size(), 0u);
}

}  // namespace
}  // namespace orlith::graph::hydration
