// Vector search on a ledger file: argument checks in their order, the visibility
// filter, widening past hidden rows, and the half-life rescoring with its total order.
#include "vector/embedding_upsert.h"
#include "vector/search.h"

#include <gtest/gtest.h>

#include <cmath>

#include <limits>
#include <sqlite3.h>

#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "vector/vector_ledger.h"

namespace orlith::vector::search {
namespace {

using namespace std::chrono_literals;
using orlith::testing::ConceptRow;

// The two instants are exactly 24 hours apart, one half-life at the 24h used below.
constexpr const char* kInstant = "2024-06-01T00:00:00.000000Z";
constexpr const char* kDayBefore = "2024-05-31T00:00:00.000000Z";

std::vector<std::string> ids(const std::vector<VectorSearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.concept_id);
  return out;
}

TEST(RerankDepth, FloorOfFifty) {
  // The depth is max(50, 5 * k): k = 10 gives 50, k = 11 gives 55 and k = 100 gives 500.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 50}, {1, 50}, {10, 50}, {11, 55}, {100, 500}};
  for (auto [k, want] : cases) EXPECT_EQ(rerank_depth(k), want) << k;
}

TEST(VisibleConcept, Texts) {
  // Without an argument only retirement filters. With parameter number n, the instant ?n must lie
  // in the half-open interval [valid_from, valid_to).
  EXPECT_EQ(visible_concept(), "c.retired = 0");
  EXPECT_EQ(visible_concept(4), "c.retired = 0 AND c.valid_from <= ?4 AND ?4 < c.valid_to");
}

TEST(DecayFactor, Ages) {
  struct Case {
    const char* instant;
    const char* valid_from;
    HalfLife half_life;
    double want;
  };
  // The factor is 2^(-age / half_life): one day at 24h gives 0.5 and two days give 0.25. A
  // negative age gives 1. At a zero half-life, zero age gives 1 and any positive age gives 0. 1.5
  // s at 750 ms is two half-lives, so 0.25.
  const Case cases[] = {
      {kInstant, kInstant, 24h, 1.0},
      {kInstant, kDayBefore, 24h, 0.5},
      {kInstant, "2024-05-30T00:00:00.000000Z", 24h, 0.25},
      {kDayBefore, kInstant, 24h, 1.0},  // valid_from after the instant: no decay
      {kInstant, kInstant, 0ns, 1.0},
      {kInstant, "2024-05-31T23:59:59.999999Z", 0ns, 0.0},
      // Sub-second spans on both sides: 1.5 s of age at a 750 ms half-life.
      {"2024-06-01T00:00:01.500000Z", kInstant, 750ms, 0.25},
      // A half-life longer than a count of nanoseconds holds.
      {kInstant, kDayBefore, HalfLife(1e10), std::exp2(-86'400 / 1e10)},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(ORLITH_ASSERT_OK(decay_factor(c.instant, c.valid_from, c.half_life)), c.want)
        << c.instant << " " << c.valid_from;
  }
}

TEST(DecayFactor, UnparsableInstantsAreTheParsersError) {
  // The instant is parsed first, so its bad month is reported even though valid_from is bad too.
  // The error's value is the offending text.
  auto bad_instant = decay_factor("2024-13-01T00:00:00.000000Z", "garbage", 24h);
  ASSERT_FALSE(bad_instant);
  EXPECT_EQ(bad_instant.error().kind(), error::Kind::InvalidTimestamp);
  EXPECT_EQ(*bad_instant.error().text("value"), "2024-13-01T00:00:00.000000Z");
  auto bad_from = decay_factor(kInstant, "garbage", 24h);
  ASSERT_FALSE(bad_from);
  EXPECT_EQ(*bad_from.error().text("value"), "garbage");
}

TEST(RankByAge, RescoresSortsAndCuts) {
  // The expectations fit score = 2 - (2 - distance) * factor. For fresh, 2 - 2 * 1 = 0; for old, 2
  // - 2 * 0.5 = 1; for b, 2 - 1 * 1 = 1; for old_far, 2 - 0 = 2 at any age.
  std::vector<CandidateRow> rows{
      {{"fresh", 0.0f}, kInstant},     // similarity 1, factor 1: keeps 0
      {{"old_far", 2.0f}, kDayBefore}, // similarity 0: 2 whatever its age
      {{"old", 0.0f}, kDayBefore},     // similarity 1 halved: 1
      {{"b", 1.0f}, kInstant},         // similarity 0.5, factor 1: 1, ties with "old"
  };
  auto ranked = ORLITH_ASSERT_OK(rank_by_age(rows, std::string(kInstant), 24h, 3));
  // The tie at 1.0 is broken by id, "b" before "old", and the cut at 3 drops old_far.
  EXPECT_EQ(ranked, (std::vector<VectorSearchResult>{{"fresh", 0.0f}, {"b", 1.0f}, {"old", 1.0f}}));
}

TEST(RankByAge, WithoutInstantOrHalfLifeRowsStayAsTheyCame) {
  // When the instant or the half-life is missing, rows are neither rescored, sorted nor cut: all
  // three come back in input order despite top_k 1.
  std::vector<CandidateRow> rows{{{"z", 0.5f}, std::nullopt}, {{"a", 0.5f}, std::nullopt}, {{"m", 0.7f}, std::nullopt}};
  const std::vector<VectorSearchResult> as_read{{"z", 0.5f}, {"a", 0.5f}, {"m", 0.7f}};
  EXPECT_EQ(ORLITH_ASSERT_OK(rank_by_age(rows, std::nullopt, 24h, 1)), as_read);
  EXPECT_EQ(ORLITH_ASSERT_OK(rank_by_age(rows, std::string(kInstant), std::nullopt, 1)), as_read);
}

TEST(RankByAge, ABadValidFromEndsTheRanking) {
  // One unparsable valid_from fails the whole ranking with InvalidTimestamp rather than skipping
  // that row.
  std::vector<CandidateRow> rows{{{"a", 0.0f}, kInstant}, {{"b", 0.0f}, "not a time"}};
  auto r = rank_by_age(rows, std::string(kInstant), 24h, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::InvalidTimestamp);
}

class VectorSearch : public orlith::testing::VectorLedger {
 protected:
  // Searches the fixture's connection, defaulting to no instant, no half-life and model "m".
  Result<std::vector<VectorSearchResult>> search(std::vector<float> query, std::uint64_t top_k,
                                                 std::optional<std::string> as_of = std::nullopt,
                                                 std::optional<HalfLife> half_life = std::nullopt,
                                                 const char* model_name = "m") {
    return search_vector(conn_, model(model_name), query, top_k, as_of, half_life);
  }
};

// The checks run in this order: top_k 0, then a half-life without an instant, then model
// registration, then the query's dimension.
TEST_F(VectorSearch, ArgumentChecksInOrder) {
  register_model("m", 4);
  // top_k 0 answers before anything is looked at.
  EXPECT_TRUE(ORLITH_ASSERT_OK(search({1.0f}, 0, std::nullopt, 24h, "unregistered")).empty());

  auto no_instant = search({1.0f}, 5, std::nullopt, 24h, "unregistered");
  ASSERT_FALSE(no_instant);
  EXPECT_EQ(no_instant.error(), DbError::half_life_without_instant());

  auto unregistered = search({1.0f}, 5, std::nullopt, std::nullopt, "unregistered");
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error(), DbError::model_not_registered("unregistered", "embeddings_unregistered"));

  // A 3-value query against the 4-dimension model reports got 3 and expected 4.
  auto short_query = search({1.0f, 2.0f, 3.0f}, 5);
  ASSERT_FALSE(short_query);
  EXPECT_EQ(short_query.error(), DbError::dim_mismatch(3, 4, "m"));
}

TEST_F(VectorSearch, VisibilityByRetirementAndValidInterval) {
  register_model("m", 2);
  add_concept({.id = "same"});
  add_concept({.id = "diagonal"});
  add_concept({.id = "retired", .retired = true});
  add_concept({.id = "ended", .valid_to = "2023-01-01T00:00:00.000000Z"});
  add_concept({.id = "later", .valid_from = "2025-01-01T00:00:00.000000Z"});
  add_concept({.id = "opposite"});
  embed("m", "same", {1.0f, 0.0f});
  embed("m", "retired", {1.0f, 0.0f});
  embed("m", "diagonal", {1.0f, 1.0f});
  embed("m", "ended", {1.0f, 0.1f});
  embed("m", "later", {1.0f, 0.2f});
  embed("m", "opposite", {-1.0f, 0.0f});

  // Without an instant only "retired" is hidden. Results are ordered by cosine distance to {2, 0},
  // so the query's length does not matter: same 0, then ended, later, diagonal (about 0.29), and
  // opposite 2.
  auto all_live = ORLITH_ASSERT_OK(search({2.0f, 0.0f}, 10));
  EXPECT_EQ(ids(all_live), (std::vector<std::string>{"same", "ended", "later", "diagonal", "opposite"}));
  EXPECT_FLOAT_EQ(all_live.front().score, 0.0f);
  EXPECT_FLOAT_EQ(all_live.back().score, 2.0f);

  // At the instant, "ended" (valid_to 2023) and "later" (valid_from 2025) fall outside their
  // intervals.
  auto at_instant = ORLITH_ASSERT_OK(search({2.0f, 0.0f}, 10, std::string(kInstant)));
  EXPECT_EQ(ids(at_instant), (std::vector<std::string>{"same", "diagonal", "opposite"}));

  // The valid interval is half-open: a concept is visible at its valid_from, not at its valid_to.
  EXPECT_EQ(ids(ORLITH_ASSERT_OK(search({2.0f, 0.0f}, 10, std::string("2025-01-01T00:00:00.000000Z")))),
            (std::vector<std::string>{"same", "later", "diagonal", "opposite"}));
  EXPECT_EQ(ids(ORLITH_ASSERT_OK(search({2.0f, 0.0f}, 10, std::string("2023-01-01T00:00:00.000000Z")))),
            (std::vector<std::string>{"same", "diagonal", "opposite"}));

  // top_k 2 keeps the first two by distance, "ended" included because no instant is given.
  EXPECT_EQ(ids(ORLITH_ASSERT_OK(search({2.0f, 0.0f}, 2))), (std::vector<std::string>{"same", "ended"}));
}

TEST_F(VectorSearch, AStoredVectorWithoutADistanceIsSkippedNotFatal) {
  register_model("m", 2);
  for (const char* id : {"near", "nan", "inf", "far"}) add_concept({.id = id});
  embed("m", "near", {1.0f, 0.0f});
  // NaN and infinite components give these rows no distance, so the search drops them instead of
  // failing.
  embed("m", "nan", {std::numeric_limits<float>::quiet_NaN(), 0.0f});
  embed("m", "inf", {std::numeric_limits<float>::infinity(), 1.0f});
  embed("m", "far", {-1.0f, 0.0f});
  EXPECT_EQ(ids(ORLITH_ASSERT_OK(search({1.0f, 0.0f}, 10))), (std::vector<std::string>{"near", "far"}));
  EXPECT_EQ(ids(ORLITH_ASSERT_OK(search({1.0f, 0.0f}, 1))), (std::vector<std::string>{"near"}));
  // Three asked, two with a distance: widening brings both distance-less rows into the
  // index's answer, and they must not take the places of the two real hits.
  EXPECT_EQ(ids(ORLITH_ASSERT_OK(search({1.0f, 0.0f}, 3))), (std::vector<std::string>{"near", "far"}));
}

TEST_F(VectorSearch, TheReaderSeesEachChunkTheWriterCommitsAtTheNextSearch) {
  // The engine's shape: searches on a query-only reader, which keeps a copy of the
  // vectors, and writes through the chunked upsert on another connection.
  register_model("m", 3);
  for (const char* id : {"a", "b", "c", "d"}) add_concept({.id = id});
  using Rows = std::vector<vector::upsert::EmbeddingRow>;
  // The writer commits three rows before the reader is opened.
  ORLITH_ASSERT_OK(vector::upsert::upsert_embedding_chunk(
      conn_, model("m"), Rows{{"a", {1, 0, 0}}, {"b", {0, 1, 0}}, {"c", {0, 0, 1}}}));
  auto reader = ORLITH_ASSERT_OK(sqlite::Connection::open(dir_.file("ledger.db"), sqlite::OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(reader.configure_ledger({.query_only = true, .cache_size = std::nullopt}));
  const std::vector<float> query{1, 0.5f, 0};
  // The query {1, 0.5, 0} has "a" nearest and then "b"; "c" is orthogonal to it.
  auto nearest = [&] { return ids(ORLITH_ASSERT_OK(search_vector(reader, model("m"), query, 2, {}, {}))); };

  // Searching twice in a row gives the same answer.
  EXPECT_EQ(nearest(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(nearest(), (std::vector<std::string>{"a", "b"}));
  struct Step {
    const char* name;
    Rows chunk;
    std::vector<std::string> want;
  } steps[] = {
      {"a new nearest row", {{"d", {1, 0.5f, 0}}}, {"d", "a"}},
      {"a row rewritten in place", {{"c", {2, 1, 0}}}, {"c", "d"}},
      {"rows moved away", {{"c", {0, 0, 1}}, {"d", {0, 0, -1}}}, {"a", "b"}},
  };
  for (const auto& step : steps) {
    ORLITH_ASSERT_OK(vector::upsert::upsert_embedding_chunk(conn_, model("m"), step.chunk));
    EXPECT_EQ(nearest(), step.want) << step.name;
  }
}

// Records the k asked of vector_top_k by every run of the search statement.
std::vector<std::int64_t>* g_fetches = nullptr;
int record_fetch(unsigned, void*, void* stmt, void*) {
  // Expanded SQL has the bound parameters written in, so the k passed to vector_top_k appears as a
  // literal. The string must be freed with sqlite3_free, and a null result is simply ignored.
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql == nullptr) return 0;
  // Matches vector_top_k('<index>', x'<hex blob>', <k>) and captures k.
  static const std::regex kTopK(R"(vector_top_k\('[^']*', x'[0-9a-f]*', (\d+)\))");
  std::cmatch m;
  if (std::regex_search(sql, m, kTopK)) g_fetches->push_back(std::stoll(m[1].str()));
  sqlite3_free(sql);
  return 0;
}

TEST_F(VectorSearch, WidensPastHiddenRowsUpToTheTableSize) {
  register_model("m", 2);
  // One transaction wraps the 1000 inserts.
  ORLITH_ASSERT_OK(conn_.execute("BEGIN"));
  for (int i = 0; i < 1000; ++i) {
    const std::string id = fmt::format("c{:04}", i);
    // Only c0007 and c0900 are live; every other concept is retired.
    add_concept({.id = id, .retired = i != 7 && i != 900});
    // {1, i} moves further from the query {1, 0} as i grows, so c0900 lies deep in the index's
    // order.
    embed("m", id, {1.0f, static_cast<float>(i)});
  }
  ORLITH_ASSERT_OK(conn_.execute("COMMIT"));

  std::vector<std::int64_t> fetches;
  g_fetches = &fetches;
  sqlite3_trace_v2(conn_.handle(), SQLITE_TRACE_STMT, record_fetch, nullptr);
  auto hits = search({1.0f, 0.0f}, 5);
  sqlite3_trace_v2(conn_.handle(), 0, nullptr, nullptr);
  g_fetches = nullptr;

  EXPECT_EQ(ids(ORLITH_ASSERT_OK(std::move(hits))), (std::vector<std::string>{"c0007", "c0900"}));
  // Each fetch doubles k from top_k 5 while fewer than 5 visible hits are found: 5 through 640.
  // Then 1280 is capped at the table's 1000 rows. With no half-life there is no 50-row rerank
  // floor.
  EXPECT_EQ(fetches, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000}));
}

TEST_F(VectorSearch, HalfLifeRescoresByAgeAtTheInstant) {
  register_model("m", 2);
  // old_near is at distance 0 and one half-life old, giving 2 - 2 * 0.5 = 1. new_far is at
  // distance 1 with no age, giving 1. The tie goes to "new_far" by id. The twins score 2, and
  // "twin_a" wins the last place by id.
  add_concept({.id = "new_far", .valid_from = kInstant});
  add_concept({.id = "old_near", .valid_from = kDayBefore});
  add_concept({.id = "twin_a", .valid_from = kDayBefore});
  add_concept({.id = "twin_b", .valid_from = kDayBefore});
  embed("m", "old_near", {1.0f, 0.0f});  // distance 0, one half-life old: 1
  embed("m", "new_far", {0.0f, 1.0f});   // distance 1, no age: 1
  embed("m", "twin_b", {-1.0f, 0.0f});   // distance 2: 2 at any age
  embed("m", "twin_a", {-1.0f, 0.0f});

  auto hits = ORLITH_ASSERT_OK(search({1.0f, 0.0f}, 3, std::string(kInstant), 24h));
  EXPECT_EQ(hits, (std::vector<VectorSearchResult>{{"new_far", 1.0f}, {"old_near", 1.0f}, {"twin_a", 2.0f}}));

  // Without the half-life the same instant only filters: cosine distances come back.
  auto plain = ORLITH_ASSERT_OK(search({1.0f, 0.0f}, 2, std::string(kInstant)));
  EXPECT_EQ(plain, (std::vector<VectorSearchResult>{{"old_near", 0.0f}, {"new_far", 1.0f}}));
}

TEST_F(VectorSearch, EmptyTableAnswersEmpty) {
  register_model("m", 2);
  EXPECT_TRUE(ORLITH_ASSERT_OK(search({1.0f, 0.0f}, 5)).empty());
  // indexed_rows reports 0 for a registered model with no stored vectors.
  EXPECT_EQ(ORLITH_ASSERT_OK(indexed_rows(conn_, model("m"))), 0u);
}

}  // namespace
}  // namespace orlith::vector::search
