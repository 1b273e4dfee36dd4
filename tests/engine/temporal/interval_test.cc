// The overlap test of half-open valid-time intervals.
#include "temporal/interval.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace orlith::temporal::interval {
namespace {

using ::orlith::testing::kOpenEnd;

TEST(Interval, Overlaps) {
  struct Case {
    Interval a, b;
    bool overlap;
  } cases[] = {
      // Touching ends share no instant.
      {{"2024-01-01T00:00:00.000000Z", "2024-02-01T00:00:00.000000Z"},
       {"2024-02-01T00:00:00.000000Z", "2024-03-01T00:00:00.000000Z"}, false},
      {{"2024-01-01T00:00:00.000000Z", kOpenEnd}, {"2030-01-01T00:00:00.000000Z", "2030-01-02T00:00:00.000000Z"}, true},
      {{"2024-01-01T00:00:00.000000Z", kOpenEnd}, {"2024-01-01T00:00:00.000000Z", kOpenEnd}, true},
      // One microsecond of common ground is enough.
      {{"2024-01-01T00:00:00.000000Z", "2024-02-01T00:00:00.000001Z"},
       {"2024-02-01T00:00:00.000000Z", "2024-03-01T00:00:00.000000Z"}, true},
      {{"2023-01-01T00:00:00.000000Z", "2025-01-01T00:00:00.000000Z"},
       {"2024-01-01T00:00:00.000000Z", "2024-02-01T00:00:00.000000Z"}, true},
      {{"2020-01-01T00:00:00.000000Z", "2021-01-01T00:00:00.000000Z"}, {"2022-01-01T00:00:00.000000Z", kOpenEnd}, false},
      // An empty interval overlaps nothing, not even one that contains its instant.
      {{"2024-01-15T00:00:00.000000Z", "2024-01-15T00:00:00.000000Z"},
       {"2024-01-01T00:00:00.000000Z", "2024-02-01T00:00:00.000000Z"}, false},
      {{"2024-01-15T00:00:00.000000Z", "2024-01-15T00:00:00.000000Z"},
       {"2024-01-15T00:00:00.000000Z", "2024-01-15T00:00:00.000000Z"}, false},
      // A reversed interval is empty as well.
      {{"2024-02-01T00:00:00.000000Z", "2024-01-01T00:00:00.000000Z"},
       {"2023-01-01T00:00:00.000000Z", kOpenEnd}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.overlaps(c.b), c.overlap) << c.a.valid_from << " " << c.a.valid_to << " / " << c.b.valid_from;
    EXPECT_EQ(c.b.overlaps(c.a), c.overlap) << "symmetric";
  }
}

}  // namespace
}  // namespace orlith::temporal::interval
