// The embedding codec's stored bytes: byte order, width, no header, and the dimension
// check that keeps a vector of the wrong width out of a model's table.
#include "vector/embedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_support.h"

namespace orlith::vector::embedding {
namespace {

TEST(EmbeddingCodec, StoredBytes) {
  struct Case {
    std::vector<float> values;
    sqlite::Blob bytes;
  };
  const Case cases[] = {
      {{1.0f, -2.0f}, {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}},
      {{}, {}},
      {{0.1f}, {0xCD, 0xCC, 0xCC, 0x3D}},
      {{-0.0f}, {0x00, 0x00, 0x00, 0x80}},
      // Written unchanged: a model's NaN or infinity is stored, not refused.
      {{std::numeric_limits<float>::infinity()}, {0x00, 0x00, 0x80, 0x7F}},
      {{std::numeric_limits<float>::quiet_NaN()}, {0x00, 0x00, 0xC0, 0x7F}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ORLITH_ASSERT_OK(EmbeddingCodec::encode(c.values, c.values.size(), "m")), c.bytes);
  }
}

TEST(EmbeddingCodec, WrongLengthIsDimMismatch) {
  const std::vector<float> three{1.0f, 2.0f, 3.0f};
  auto r = EmbeddingCodec::encode(three, 4, "minilm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError::dim_mismatch(3, 4, "minilm"));
}

}  // namespace
}  // namespace orlith::vector::embedding
