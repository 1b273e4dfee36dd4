// The write of one concept: the stored columns, the lineage kept on restatement, and
// the refusals of the concept triggers as the write classifies them.
#include "connection/concept_write.h"

#include <gtest/gtest.h>

#include "connection/write_ledger.h"

namespace orlith::connection {
namespace {

using testing::kOpenEnd;
using testing::stamp;

// Concept x as every test here first writes it.
const ConceptUpsert kX =
    testing::concept_row("x", "2024-01-01T00:00:00.000000Z", std::nullopt, "X", "about x");

// concept_params lists the values in the statement's parameter order: index 3 is the model, 6 the
// recorded_at stamp, 7 retired as integer 1 and 8 the branch name.
TEST(ConceptParams, NineValuesInParameterOrder) {
  ConceptUpsert value = kX;
  value.retired = true;
  value.embedding_model = "mini";
  const auto params = concept_params(value, stamp(3));
  EXPECT_EQ(params[3], sqlite::Value(std::string("mini")));
  EXPECT_EQ(params[6], sqlite::Value(stamp(3)));
  EXPECT_EQ(params[7], sqlite::Value(std::int64_t{1}));
  EXPECT_EQ(params[8], sqlite::Value(std::string("main")));
  // Without a model, index 3 binds SQL NULL.
  EXPECT_EQ(concept_params(kX, stamp(3))[3], sqlite::Value(sqlite::Null{}));
}

class ConceptWrite : public testing::WriteLedger {
 protected:
  // "title|content|model|valid_from|valid_to|recorded_at|retired|branch" of concept x.
  std::string row_of_x() {
    // coalesce keeps a NULL model from turning the whole concatenation NULL, since || with NULL
    // yields NULL in SQLite.
    auto stmt = ORLITH_ASSERT_OK(conn_.prepare(
        "SELECT title || '|' || content || '|' || coalesce(embedding_model, 'NULL') || '|' || valid_from || '|' || "
        "valid_to || '|' || recorded_at || '|' || retired || '|' || branch_id FROM concepts WHERE id = 'x'"));
    // A step that yields no row means x was never written.
    if (!ORLITH_ASSERT_OK(stmt.step())) return "absent";
    return ORLITH_ASSERT_OK(stmt.text(0));
  }
};

TEST_F(ConceptWrite, InsertsThenRestatesKeepingTheMintingLineage) {
  ORLITH_ASSERT_OK(upsert_concept(conn_, kX, stamp(1)));
  // The first write stores the open end, retired as 0 and the main lineage.
  EXPECT_EQ(row_of_x(), "X|about x|NULL|2024-01-01T00:00:00.000000Z|" + std::string(kOpenEnd) + "|" + stamp(1) + "|0|main");

  ConceptUpsert changed = kX;
  changed.title = "X2";
  changed.content = "more";
  changed.embedding_model = "mini";
  changed.valid_from = "2024-02-01T00:00:00.000000Z";
  changed.valid_to = "2024-03-01T00:00:00.000000Z";
  changed.retired = true;
  // The restatement at a later stamp replaces every column except the branch, which stays main.
  ORLITH_ASSERT_OK(upsert_concept(conn_, changed, stamp(2)));
  EXPECT_EQ(row_of_x(),
            "X2|more|mini|2024-02-01T00:00:00.000000Z|2024-03-01T00:00:00.000000Z|" + stamp(2) + "|1|main");
  // Each write, the restatement included, adds a transaction_log row for x.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_log WHERE entity_id = 'x'"), 2);
}

TEST_F(ConceptWrite, TriggerRefusalsAreClassified) {
  fork("b1", stamp(1));
  ORLITH_ASSERT_OK(upsert_concept(conn_, ConceptUpsert(kX).on_branch("b1"), stamp(2)));

  // Rewriting x at the stamp it already holds is refused as a regression, with the old and new
  // stamps both being stamp(2).
  auto again = upsert_concept(conn_, ConceptUpsert(kX).on_branch("b1"), stamp(2));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), DbError::recorded_at_regression(stamp(2), stamp(2)));

  // x was minted on b1, so a write on main is refused as cross-lineage.
  auto other = upsert_concept(conn_, kX, stamp(3));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), DbError::cross_lineage("x", "b1", "main"));

  ORLITH_ASSERT_OK(upsert_concept(conn_, ConceptUpsert(kX).on_branch("b1"), stamp(4)));
  // The row still ends with the lineage b1.
  EXPECT_EQ(row_of_x().substr(row_of_x().size() - 2), "b1");
}

TEST_F(ConceptWrite, OneStatementServesSeveralRows) {
  // The statement is prepared once and then passed to write_concept for each row.
  auto upsert = ORLITH_ASSERT_OK(conn_.prepare(kUpsertConcept));
  ConceptUpsert y = kX;
  y.id = "y";
  ORLITH_ASSERT_OK(write_concept(conn_, upsert, kX, stamp(1)));
  ORLITH_ASSERT_OK(write_concept(conn_, upsert, y, stamp(1)));
  // Both x and y carry stamp(1): two different ids can share one stamp.
  EXPECT_EQ(count("SELECT COUNT(*) FROM concepts WHERE id IN ('x', 'y') AND recorded_at = '" + stamp(1) + "'"), 2);
}

}  // namespace
}  // namespace orlith::connection
