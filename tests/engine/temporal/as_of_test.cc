// Concept hydration by identifier and the numbered parameter runs it binds.
#include "temporal/as_of.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "archive_ledger.h"

namespace orlith::temporal::as_of {
namespace {

using testing::ArchiveLedger;
using testing::sec;

// The cases fix the rules of placeholders(first, count): count numbered markers starting at first,
// joined by ", ", and an empty string whenever count is zero, whatever first is.
TEST(AsOf, Placeholders) {
  struct Case {
    unsigned first;
    std::size_t count;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{1, 1, "?1"}, {5, 0, ""}, {2, 3, "?2, ?3, ?4"}}) {
    EXPECT_EQ(placeholders(c.first, c.count), c.text) << c.first << " " << c.count;
  }
}

// All four concepts start at second 1; then "modelled" gains model 'm', "retired" is retired at 3,
// and "ending" gets a valid_to. The requested ids also hold an unknown "ghost" and a second
// "live", and no expected map has a retired, unknown or repeated entry.
TEST(AsOf, HydrateKeepsOnlyLiveAndValidConcepts) {
  ArchiveLedger l;
  for (const char* id : {"live", "modelled", "retired", "ending"}) l.concept_row(id, sec(1));
  ORLITH_ASSERT_OK(l.conn().execute(
      "UPDATE concepts SET embedding_model = 'm', recorded_at = '" + sec(2) + "' WHERE id = 'modelled'"));
  l.retire_concept("retired", sec(3), sec(3));
  ORLITH_ASSERT_OK(l.conn().execute("UPDATE concepts SET valid_to = '2022-01-01T00:00:00.000000Z', recorded_at = '" +
                                    sec(4) + "' WHERE id = 'ending'"));

  const NodeAttributes live{"live", "title live", "body", std::nullopt};
  const NodeAttributes modelled{"modelled", "title modelled", "body", "m"};
  const NodeAttributes ending{"ending", "title ending", "body", std::nullopt};
  const std::vector<std::string> ids{"live", "modelled", "retired", "ending", "ghost", "live"};

  using Map = std::unordered_map<std::string, NodeAttributes>;
  struct Case {
    std::optional<std::string> valid;
    Map expected;
  };
  // Each case gives an optional validity instant and the map it must yield. With no instant, every
  // concept not retired is kept; at 2019 none counts as valid.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, {{"live", live}, {"modelled", modelled}, {"ending", ending}}},
           {"2021-01-01T00:00:00.000000Z", {{"live", live}, {"modelled", modelled}, {"ending", ending}}},
           // valid_to equal to the instant: no longer valid.
           {"2022-01-01T00:00:00.000000Z", {{"live", live}, {"modelled", modelled}}},
           {"2019-01-01T00:00:00.000000Z", {}},
       }) {
    EXPECT_EQ(ORLITH_ASSERT_OK(hydrate_current(l.conn(), ids, c.valid)), c.expected) << c.valid.value_or("-");
  }
  // An empty id list gives an empty map.
  EXPECT_TRUE(ORLITH_ASSERT_OK(hydrate_current(l.conn(), {}, std::nullopt)).empty());
  // A model only on one side makes two texts differ.
  EXPECT_NE(live, (NodeAttributes{"live", "title live", "body", "m"}));
}

// There are 401 distinct ids plus a trailing repeat of c000. The size of 401 shows the repeat adds
// no entry, and "c400", the last id, is still found.
TEST(AsOf, HydrateAcrossChunks) {
  ArchiveLedger l;
  std::vector<std::string> ids;
  for (int i = 0; i < 401; ++i) {
    ids.push_back(fmt::format("c{:03}", i));
    l.concept_row(ids.back(), sec(1));
  }
  ids.push_back("c000");  // repeated in the second chunk
  for (auto valid : {std::optional<std::string>(), std::optional<std::string>("2021-01-01T00:00:00.000000Z")}) {
    auto found = ORLITH_ASSERT_OK(hydrate_current(l.conn(), ids, valid));
    EXPECT_EQ(found.size(), 401u);
    EXPECT_EQ(found.at("c400").title, "title c400");
  }
}

// Renaming the table makes the read fail, and the call returns an Engine error instead of a
// partial map.
TEST(AsOf, HydrateFailsWholeOnAnUnreadableRow) {
  ArchiveLedger l;
  l.concept_row("a", sec(1));
  ORLITH_ASSERT_OK(l.conn().execute("ALTER TABLE concepts RENAME TO gone"));
  auto r = hydrate_current(l.conn(), std::vector<std::string>{"a"}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Engine);
}

}  // namespace
}  // namespace orlith::temporal::as_of
