// Every CPU path of the distance kernels against the portable one, bit for bit: a
// search over a copy in memory stands in for a scan only because they agree exactly.
#include "vecfn/distance_kernel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace orlith::vecfn::kernel {
namespace {

// Equal bits, or both NaN (NaN payloads may differ with the order of the operands).
bool same_double(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

const std::uint8_t* bytes(const std::vector<float>& v) { return reinterpret_cast<const std::uint8_t*>(v.data()); }

TEST(DistanceKernel, EveryPathAgreesWithThePortableOneToTheBit) {
  const auto paths = available_paths();
  ASSERT_EQ(std::string(paths.back().name), "portable");
  const Path& portable = paths.back();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> wide(-3e4f, 3e4f);
  const float specials[] = {0.0f, -0.0f, 1e38f, -1e38f, 1e-40f, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
  // Dimensions around the 8-wide blocks, so the tails take part.
  for (std::size_t dim : {1u, 3u, 7u, 8u, 9u, 16u, 17u, 384u, 389u}) {
    constexpr std::size_t kRows = 11;  // not a multiple of the rows carried at once
    std::vector<float> query(dim), rows(kRows * dim);
    for (float& x : query) x = wide(rng);
    for (float& x : rows) x = wide(rng);
    // One row with a special value, one with huge values whose squares overflow float.
    rows[2 * dim + dim / 2] = specials[dim % std::size(specials)];
    for (std::size_t i = 0; i < dim; ++i) rows[5 * dim + i] = (i % 2 ? 1e38f : -1e38f);

    std::vector<double> want(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      want[r] = portable.dot_and_norm(bytes(query), bytes(rows) + r * dim * 4, dim).dot;
    }
    for (const Path& path : paths) {
      std::vector<double> got(kRows);
      path.dot_rows(query.data(), rows.data(), dim, kRows, got.data());
      for (std::size_t r = 0; r < kRows; ++r) {
        const DotNorm one = path.dot_and_norm(bytes(query), bytes(rows) + r * dim * 4, dim);
        const DotNorm ref = portable.dot_and_norm(bytes(query), bytes(rows) + r * dim * 4, dim);
        EXPECT_TRUE(same_double(got[r], want[r])) << path.name << " dot_rows, dim " << dim << ", row " << r;
        EXPECT_TRUE(same_double(one.dot, ref.dot)) << path.name << " dot, dim " << dim << ", row " << r;
        EXPECT_TRUE(same_double(one.norm, ref.norm)) << path.name << " norm, dim " << dim << ", row " << r;
      }
    }
  }
}

}  // namespace
}  // namespace orlith::vecfn::kernel
