// The interner numbers texts by arrival and charges each distinct text once.
#include "graph/interner.h"

#include <gtest/gtest.h>

namespace orlith::graph::subgraph {
namespace {

// A new text is charged 2 × its length + 28: "alpha" costs 2 × 5 + 28 = 38, "" costs 28, and "b"
// costs 30. A repeat is charged 0 and gets its first number back.
TEST(Interner, NumbersByArrivalAndChargesEachTextOnce) {
  Interner interner;
  struct Step {
    std::string text;
    std::uint32_t number;
    std::uint64_t charge;
  } steps[] = {
      {"alpha", 0, 2 * 5 + 28},
      {"", 1, 28},
      {"alpha", 0, 0},
      {"b", 2, 2 + 28},
      {"", 1, 0},
  };
  for (const Step& step : steps) {
    const Interner::Interned got = interner.intern(step.text);
    EXPECT_EQ(got.number, step.number) << step.text;
    EXPECT_EQ(got.charge, step.charge) << step.text;
  }
  EXPECT_EQ(interner.size(), 3u);
  // bytes() is the sum of first-arrival charges only, 38 + 28 + 30 = 96, and find() needs an exact
  // match, so the prefix "alph" is not found.
  EXPECT_EQ(interner.bytes(), 38u + 28u + 30u);
  EXPECT_EQ(interner.text(0), "alpha");
  EXPECT_EQ(interner.text(1), "");
  EXPECT_EQ(interner.find("b"), 2u);
  EXPECT_EQ(interner.find("alph"), std::nullopt);
}

}  // namespace
}  // namespace orlith::graph::subgraph
