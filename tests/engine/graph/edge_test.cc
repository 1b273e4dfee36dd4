// Edge payloads: the order in which normalisation fails, what it leaves alone, and the
// lineage helpers.
#include "graph/edge.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"

namespace orlith::graph::edge {
namespace {

using ::orlith::testing::kOpenEnd;

// The timestamps are set after make() and are not checked here, so any text can reach
// normalized(); valid_to defaults to the open end, so a case only names it when it matters.
EdgeAssertion edge(std::string source, std::string target, std::string type, std::string from,
                   std::string to = std::string(util::timestamp::kOpenEnd)) {
  EdgeAssertion e = EdgeAssertion::make(std::move(source), std::move(target), std::move(type));
  e.valid_from = std::move(from);
  e.valid_to = std::move(to);
  return e;
}

// kImpossible has the canonical shape but an out-of-range month, so it gets past the shape check
// and fails the calendar check.
constexpr const char* kFrom = "2024-01-01T00:00:00.000000Z";
constexpr const char* kBadShape = "2024-01-01";
constexpr const char* kImpossible = "2024-13-45T99:99:99.000000Z";

// Each case mends the fault the case before it reported, which pins the check order: source, then
// target, then edge type, then valid_from, then valid_to. For example, the third case's only fault
// is the target, and the fourth case's bad timestamps go unreported because its lowercase type is
// caught first.
TEST(EdgeAssertion, NormalisationFailsAtTheFirstBadField) {
  struct Case {
    EdgeAssertion in;
    error::Kind kind;
    std::string field;  // the payload field holding the rejected text
    std::string value;
    std::string reason;  // empty: not checked
  } cases[] = {
      // Everything wrong: the empty source is reported first.
      {edge("", "", "bad type", kBadShape, kBadShape), error::Kind::InvalidId, "id", "", "identifier is empty"},
      {edge("a", "", "bad type", kBadShape, kBadShape), error::Kind::InvalidId, "id", "", "identifier is empty"},
      {edge("a", "b|c", "KNOWS", kFrom), error::Kind::InvalidId, "id", "b|c", ""},
      {edge("a", "b", "knows", kBadShape, kBadShape), error::Kind::InvalidEdgeType, "edge_type", "knows", ""},
      {edge("a", "b", "", kFrom), error::Kind::InvalidEdgeType, "edge_type", "", ""},
      {edge("a", "b", "HAS_PART", kFrom), error::Kind::InvalidEdgeType, "edge_type", "HAS_PART", ""},
      {edge("a", "b", "HAS PART", kFrom), error::Kind::InvalidEdgeType, "edge_type", "HAS PART", ""},
      {edge("a", "b", "\xC3\x89T\xC3\x89", kFrom), error::Kind::InvalidEdgeType, "edge_type", "\xC3\x89T\xC3\x89",
       ""},
      {edge("a", "b", "KNOWS", "", kBadShape), error::Kind::InvalidTimestamp, "value", "",
       "expected YYYY-MM-DDTHH:MM:SS.ffffffZ"},
      {edge("a", "b", "KNOWS", kBadShape, kBadShape), error::Kind::InvalidTimestamp, "value", kBadShape, ""},
      {edge("a", "b", "KNOWS", kFrom, kBadShape), error::Kind::InvalidTimestamp, "value", kBadShape, ""},
      // A canonical shape naming no real instant is refused too, valid_from first.
      {edge("a", "b", "KNOWS", kImpossible, kBadShape), error::Kind::InvalidTimestamp, "value", kImpossible,
       "month out of range"},
      {edge("a", "b", "KNOWS", kFrom, "2023-02-29T00:00:00Z"), error::Kind::InvalidTimestamp, "value",
       "2023-02-29T00:00:00Z", "day out of range for month"},
  };
  // The label is built before the move, because normalized() is called on an rvalue and c.in may
  // be emptied by it.
  for (Case& c : cases) {
    const std::string label = c.in.source + "/" + c.in.target + "/" + c.in.edge_type + "/" + c.in.valid_from;
    auto r = std::move(c.in).normalized();
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error().kind(), c.kind) << label;
    // This guards the dereference on the next line, since text() returns a pointer that is null
    // when the payload lacks the field.
    ASSERT_NE(r.error().text(c.field), nullptr) << label;
    EXPECT_EQ(*r.error().text(c.field), c.value) << label;
    if (!c.reason.empty()) {
      EXPECT_EQ(*r.error().text("reason"), c.reason) << label;
    }
  }
}

// Only the timestamps change: second-precision text gains six fractional digits, while a negative
// weight, non-JSON properties, an empty branch, a space in an identifier and a non-ASCII
// identifier all pass through untouched.
TEST(EdgeAssertion, NormalisationWidensAndLeavesTheRestAlone) {
  EdgeAssertion in = edge("a b", "\xC3\xA9", "A1", "2024-01-01T00:00:00Z", "2023-01-01T00:00:00Z");
  in.weight = -2.5;
  in.properties = "not json";
  in.branch = "";
  EdgeAssertion out = ORLITH_ASSERT_OK(EdgeAssertion(in).normalized());
  EXPECT_EQ(out.valid_from, "2024-01-01T00:00:00.000000Z");
  EXPECT_EQ(out.valid_to, "2023-01-01T00:00:00.000000Z");  // before valid_from: not ours to judge
  EXPECT_EQ(out.weight, -2.5);
  EXPECT_EQ(out.properties, "not json");
  EXPECT_EQ(out.branch, "");
  EXPECT_EQ(out.source, "a b");
  EXPECT_EQ(ORLITH_ASSERT_OK(edge("a", "b", "KNOWS", kFrom).normalized()).valid_to, util::timestamp::kOpenEnd);
}

// The second element's lowercase type fails before the third element's empty source is looked at,
// so the error is InvalidEdgeType and not InvalidId.
TEST(EdgeAssertion, BatchStopsAtTheFirstFailure) {
  std::vector<EdgeAssertion> batch{edge("a", "b", "KNOWS", "2024-01-01T00:00:00Z"), edge("a", "c", "x", kFrom),
                                   edge("", "c", "KNOWS", kFrom)};
  auto r = normalize_all(batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::InvalidEdgeType);
  batch.resize(1);
  auto ok = ORLITH_ASSERT_OK(normalize_all(batch));
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].valid_from, "2024-01-01T00:00:00.000000Z");
}

// branch_name() reports "main" for an absent lineage, yet equality still tells absent apart from
// an explicit "main". A NaN weight makes an assertion unequal to itself, so weights are compared
// as doubles.
TEST(EdgeAssertion, DefaultsLineageAndEquality) {
  EdgeAssertion e = EdgeAssertion::make("a", "b", "KNOWS");
  EXPECT_EQ(e.valid_from, "");
  EXPECT_EQ(e.valid_to, kOpenEnd);
  EXPECT_EQ(e.weight, 1.0);
  EXPECT_EQ(e.properties, "{}");
  EXPECT_EQ(e.branch, std::nullopt);
  EXPECT_EQ(e.branch_name(), "main");

  // on_branch returns a changed copy, and each call replaces the lineage rather than nesting it.
  EdgeAssertion on_b1 = e.on_branch("b1");
  EXPECT_EQ(on_b1.branch_name(), "b1");
  EXPECT_EQ(on_b1.on_branch("b2").branch_name(), "b2");
  EXPECT_EQ(e.branch, std::nullopt);  // the original is untouched

  EXPECT_EQ(e, EdgeAssertion(e));
  EXPECT_NE(e, e.on_branch("main"));  // absent lineage is not "main"
  EdgeAssertion nan = e;
  nan.weight = std::nan("");
  EXPECT_NE(nan, nan);
}

// Only non-empty runs of uppercase ASCII letters and digits pass. The three-argument string keeps
// the embedded NUL, so "A\0B" reaches the validator whole instead of being cut to "A".
TEST(ValidateEdgeType, Table) {
  struct Case {
    std::string type;
    bool ok;
  } cases[] = {{"KNOWS", true}, {"A1", true},        {"9", true},         {"", false},
               {"knows", false}, {"HAS_PART", false}, {"HAS PART", false}, {std::string("A\0B", 3), false}};
  for (const Case& c : cases) {
    auto r = validate_edge_type(c.type);
    EXPECT_EQ(r.has_value(), c.ok) << c.type;
    if (!c.ok) {
      EXPECT_EQ(*r.error().text("edge_type"), c.type);
    }
  }
  EXPECT_EQ(validate_edge_type("x").error().message(), "invalid edge type x (must match [A-Z0-9]+)");
}

}  // namespace
}  // namespace orlith::graph::edge
