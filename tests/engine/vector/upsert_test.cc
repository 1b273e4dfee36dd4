// The embedding chunk write on a ledger file: all or nothing, later rows winning, the
// row count as the answer, and the failures that must leave the table untouched.
#include "vector/embedding_upsert.h"

#include <gtest/gtest.h>

#include <array>

#include "vector/embedding.h"
#include "vector/vector_ledger.h"

namespace orlith::vector::upsert {
namespace {

class Upsert : public orlith::testing::VectorLedger {
 protected:
  // Every test starts with model "m" at dimension 2 and concepts a, b and c, which the foreign key
  // needs.
  void SetUp() override {
    VectorLedger::SetUp();
    register_model("m", 2);
    for (const char* id : {"a", "b", "c"}) add_concept({.id = id});
  }
  Result<std::uint64_t> upsert(const std::vector<EmbeddingRow>& rows, const char* model_name = "m") {
    return upsert_embedding_chunk(conn_, model(model_name), rows);
  }
  // The stored vector of `id`, or nothing when it has none.
  std::optional<sqlite::Blob> stored(const std::string& id) {
    const std::array<sqlite::Value, 1> p{id};
    auto v = ORLITH_ASSERT_OK(conn_.query_value("SELECT embedding FROM embeddings_m WHERE concept_id = ?1", p));
    if (!v) return std::nullopt;
    return std::get<sqlite::Blob>(*v);
  }
  static sqlite::Blob bytes(std::vector<float> values) {
    // Expected bytes come from the same codec, with the dimension taken from the vector's own
    // length.
    return ORLITH_ASSERT_OK(embedding::EmbeddingCodec::encode(values, values.size(), "m"));
  }
  std::int64_t rows() { return count("SELECT COUNT(*) FROM embeddings_m"); }
};

TEST_F(Upsert, StoresTheChunkAndLaterRowsWin) {
  // The answer counts input rows (3) while the table holds 2: the second "a" overwrote the first.
  EXPECT_EQ(ORLITH_ASSERT_OK(upsert({{"a", {1.0f, 0.0f}}, {"b", {0.0f, 1.0f}}, {"a", {2.0f, 2.0f}}})), 3u);
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(stored("a"), bytes({2.0f, 2.0f}));
  EXPECT_EQ(stored("b"), bytes({0.0f, 1.0f}));

  EXPECT_EQ(ORLITH_ASSERT_OK(upsert({{"a", {3.0f, -1.0f}}})), 1u);
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(stored("a"), bytes({3.0f, -1.0f}));
  EXPECT_FALSE(conn_.in_transaction());
}

TEST_F(Upsert, CountsRowsNotChanges) {
  std::vector<EmbeddingRow> chunk;
  // Odd i goes to "a", so its last write is i = 29. A second identical run still answers 30, the
  // row count, although every row was already stored.
  for (int i = 0; i < 30; ++i) chunk.push_back({i % 2 ? "a" : "b", {static_cast<float>(i), 1.0f}});
  EXPECT_EQ(ORLITH_ASSERT_OK(upsert(chunk)), 30u);
  EXPECT_EQ(ORLITH_ASSERT_OK(upsert(chunk)), 30u);
  EXPECT_EQ(stored("a"), bytes({29.0f, 1.0f}));
}

TEST_F(Upsert, AFailingRowLeavesTheTableAsItWas) {
  ORLITH_ASSERT_OK(upsert({{"c", {5.0f, 5.0f}}}));
  struct Case {
    std::vector<EmbeddingRow> chunk;
    error::Kind kind;
    std::string message_part;
  };
  // Here a wrong-dimension row sits between valid ones. The valid "a" before it must not survive
  // the failed chunk.
  const Case cases[] = {
      {{{"a", {1.0f, 0.0f}}, {"b", {1.0f, 0.0f, 0.0f}}, {"c", {1.0f, 0.0f}}},
       error::Kind::DimMismatch,
       DbError::dim_mismatch(3, 2, "m").message()},
      // The foreign key refuses the unknown concept; that is not turned into NotFound.
      {{{"a", {1.0f, 0.0f}}, {"c", {1.0f, 1.0f}}, {"nobody", {1.0f, 0.0f}}},
       error::Kind::Engine,
       "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto r = upsert(c.chunk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
    // After each failure the table still holds only "c" with its earlier vector, and no
    // transaction is left open.
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(stored("c"), bytes({5.0f, 5.0f}));
    EXPECT_FALSE(conn_.in_transaction());
  }
}

TEST_F(Upsert, ModelLookUp) {
  // An empty chunk answers 0 even for an unregistered model, so the model is only looked up when
  // there are rows to write.
  EXPECT_EQ(ORLITH_ASSERT_OK(upsert({}, "unregistered")), 0u);
  auto r = upsert({{"a", {1.0f, 0.0f}}}, "unregistered");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError::model_not_registered("unregistered", "embeddings_unregistered"));
}

}  // namespace
}  // namespace orlith::vector::upsert
