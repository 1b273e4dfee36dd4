// The concept payload before it is written: instants normalised, the rest kept, and the
// refusals in the order id, valid_from, valid_to.
#include "connection/concept_upsert.h"

#include <gtest/gtest.h>

#include "connection/builders.h"

namespace orlith::connection {
namespace {

// kSocrates has a valid_from without fractional seconds, no valid_to and no branch, and each test
// copies it.
const ConceptUpsert kSocrates =
    testing::concept_row("socrates", "2024-05-01T10:00:00Z", std::nullopt, "Socrates");

TEST(ConceptUpsert, NormalisesInstantsAndKeepsTheRest) {
  // The instant is padded to six fractional digits.
  ConceptUpsert c = ORLITH_ASSERT_OK(ConceptUpsert(kSocrates).normalized());
  EXPECT_EQ(c.valid_from, "2024-05-01T10:00:00.000000Z");
  EXPECT_EQ(c.title, "Socrates");
  // With no branch set, the name reads "main"; on_branch replaces it.
  EXPECT_EQ(c.branch_name(), "main");
  EXPECT_EQ(std::move(c).on_branch("alt").branch_name(), "alt");
}

TEST(ConceptUpsert, RefusesInOrderIdThenFromThenTo) {
  struct Case {
    std::string id, from, to;
    error::Kind kind;
    std::string field;
  };
  // The cases with several bad fields show the order of the checks: an empty id beats bad stamps,
  // and a bad valid_from beats a bad valid_to.
  const Case cases[] = {
      {"", "bad", "bad", error::Kind::InvalidId, ""},
      {"a|b", "2024-05-01T10:00:00Z", testing::kOpenEnd, error::Kind::InvalidId, "a|b"},
      {"x", "bad-from", "bad-to", error::Kind::InvalidTimestamp, "bad-from"},
      {"x", "2024-05-01T10:00:00Z", "2024-13-01T00:00:00.000000Z", error::Kind::InvalidTimestamp,
       "2024-13-01T00:00:00.000000Z"},
  };
  for (const Case& c : cases) {
    ConceptUpsert v = kSocrates;
    v.id = c.id;
    v.valid_from = c.from;
    v.valid_to = c.to;
    auto r = std::move(v).normalized();
    ASSERT_FALSE(r) << c.id << " " << c.from;
    EXPECT_EQ(r.error().kind(), c.kind);
    // InvalidId reports the offending id under "id", and InvalidTimestamp reports the offending
    // text under "value"; the empty id is reported as "".
    const std::string* shown = r.error().text(c.kind == error::Kind::InvalidId ? "id" : "value");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(*shown, c.field);
  }
}

TEST(ConceptUpsert, NormalizeAllStopsAtTheFirstFailure) {
  ConceptUpsert bad = kSocrates;
  bad.id = "";
  // The bad member sits in the middle, and its InvalidId is the error returned.
  auto r = normalize_all({kSocrates, bad, kSocrates});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::InvalidId);
  auto ok = ORLITH_ASSERT_OK(normalize_all({kSocrates, kSocrates}));
  EXPECT_EQ(ok.size(), 2u);
}

}  // namespace
}  // namespace orlith::connection
