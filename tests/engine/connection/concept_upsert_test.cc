// Concept payloads: normalisation order, the stored columns, and the refusals of the
// concept triggers as the write classifies them.
#include "connection/concept_upsert.h"

#include <gtest/gtest.h>

#include "connection/write_ledger.h"

namespace orlith::connection {
namespace {

using testing::kOpen;
using testing::stamp;

ConceptUpsert concept_x(std::optional<std::string> branch = std::nullopt) {
  return ConceptUpsert{.id = "x",
                       .title = "X",
                       .content = "about x",
                       .embedding_model = std::nullopt,
                       .valid_from = "2024-01-01T00:00:00.000000Z",
                       .valid_to = kOpen,
                       .retired = false,
                       .branch = std::move(branch)};
}

TEST(ConceptPayload, NormalisationChecksInOrder) {
  const struct {
    const char* name;
    std::string id, from, to;
    error::Kind kind;
    const char* field;
    std::string value;
  } cases[] = {
      {"id before timestamps", "a|b", "bad", "bad", error::Kind::InvalidId, "id", "a|b"},
      {"valid_from before valid_to", "x", "bad-from", "bad-to", error::Kind::InvalidTimestamp, "value", "bad-from"},
      {"valid_to range", "x", "2024-01-01T00:00:00Z", "2024-13-01T00:00:00Z", error::Kind::InvalidTimestamp, "value",
       "2024-13-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    ConceptUpsert value = concept_x();
    value.id = c.id;
    value.valid_from = c.from;
    value.valid_to = c.to;
    auto r = std::move(value).normalized();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    ASSERT_NE(r.error().text(c.field), nullptr) << c.name;
    EXPECT_EQ(*r.error().text(c.field), c.value) << c.name;
  }
  ConceptUpsert widened = concept_x();
  widened.valid_from = "2024-01-01T00:00:00Z";
  EXPECT_EQ(ORLITH_ASSERT_OK(std::move(widened).normalized()).valid_from, "2024-01-01T00:00:00.000000Z");

  std::vector<ConceptUpsert> list{concept_x(), concept_x()};
  list[1].id = "";
  auto all = normalize_all(std::move(list));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind(), error::Kind::InvalidId);
}

TEST(ConceptPayload, LineageNameAndParams) {
  EXPECT_EQ(concept_x().branch_name(), "main");
  ConceptUpsert on_b1 = concept_x().on_branch("b1");
  EXPECT_EQ(on_b1.branch_name(), "b1");
  EXPECT_EQ(std::move(on_b1).on_branch("b2").branch, "b2");

  ConceptUpsert value = concept_x();
  value.retired = true;
  value.embedding_model = "mini";
  const auto params = concept_params(value, stamp(3));
  EXPECT_EQ(params[3], sqlite::Value(std::string("mini")));
  EXPECT_EQ(params[6], sqlite::Value(stamp(3)));
  EXPECT_EQ(params[7], sqlite::Value(std::int64_t{1}));
  EXPECT_EQ(params[8], sqlite::Value(std::string("main")));
  EXPECT_EQ(concept_params(concept_x(), stamp(3))[3], sqlite::Value(sqlite::Null{}));
}

class ConceptWrite : public testing::WriteLedger {
 protected:
  // "title|content|model|valid_from|valid_to|recorded_at|retired|branch" of concept x.
  std::string row_of_x() {
    auto stmt = ORLITH_ASSERT_OK(conn_.prepare(
        "SELECT title || '|' || content || '|' || coalesce(embedding_model, 'NULL') || '|' || valid_from || '|' || "
        "valid_to || '|' || recorded_at || '|' || retired || '|' || branch_id FROM concepts WHERE id = 'x'"));
    if (!ORLITH_ASSERT_OK(stmt.step())) return "absent";
    return ORLITH_ASSERT_OK(stmt.text(0));
  }
};

TEST_F(ConceptWrite, InsertsThenRestatesKeepingTheMintingLineage) {
  ORLITH_ASSERT_OK(upsert_concept(conn_, concept_x(), stamp(1)));
  EXPECT_EQ(row_of_x(), "X|about x|NULL|2024-01-01T00:00:00.000000Z|" + std::string(kOpen) + "|" + stamp(1) + "|0|main");

  ConceptUpsert changed = concept_x();
  changed.title = "X2";
  changed.content = "more";
  changed.embedding_model = "mini";
  changed.valid_from = "2024-02-01T00:00:00.000000Z";
  changed.valid_to = "2024-03-01T00:00:00.000000Z";
  changed.retired = true;
  ORLITH_ASSERT_OK(upsert_concept(conn_, changed, stamp(2)));
  EXPECT_EQ(row_of_x(),
            "X2|more|mini|2024-02-01T00:00:00.000000Z|2024-03-01T00:00:00.000000Z|" + stamp(2) + "|1|main");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_log WHERE entity_id = 'x'"), 2);
}

TEST_F(ConceptWrite, TriggerRefusalsAreClassified) {
  fork("b1", stamp(1));
  ORLITH_ASSERT_OK(upsert_concept(conn_, concept_x("b1"), stamp(2)));

  auto again = upsert_concept(conn_, concept_x("b1"), stamp(2));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), DbError::recorded_at_regression(stamp(2), stamp(2)));

  auto other = upsert_concept(conn_, concept_x(), stamp(3));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), DbError::cross_lineage("x", "b1", "main"));

  ORLITH_ASSERT_OK(upsert_concept(conn_, concept_x("b1"), stamp(4)));
  EXPECT_EQ(row_of_x().substr(row_of_x().size() - 2), "b1");
}

TEST_F(ConceptWrite, OneStatementServesSeveralRows) {
  auto upsert = ORLITH_ASSERT_OK(conn_.prepare(kUpsertConcept));
  ConceptUpsert y = concept_x();
  y.id = "y";
  ORLITH_ASSERT_OK(write_concept(conn_, upsert, concept_x(), stamp(1)));
  ORLITH_ASSERT_OK(write_concept(conn_, upsert, y, stamp(1)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM concepts WHERE id IN ('x', 'y') AND recorded_at = '" + stamp(1) + "'"), 2);
}

}  // namespace
}  // namespace orlith::connection
