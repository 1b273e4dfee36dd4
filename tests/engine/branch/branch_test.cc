// Lineage value semantics that callers rely on when comparing diffs.
#include "branch/branch.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"

namespace orlith::branch {
namespace {

using ::orlith::testing::kOpenEnd;

TEST(Divergence, WeightsCompareAsFloats) {
  Divergence a{"s", "t", "REL", "2024-03-01T10:00:00.000000Z", kOpenEnd, 0.5, "main"};
  Divergence b = a;
  EXPECT_EQ(a, b);
  b.branch_id = "b1";
  EXPECT_NE(a, b);
  a.weight = b.weight = std::nan("");
  b.branch_id = a.branch_id;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orlith::branch
