// Keyword and hybrid search: the quoting of free text, bm25 ranking with visibility and
// decay on a ledger file, reciprocal-rank fusion and the ranks each arm reports.
#include "vector/hybrid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "vector/rank_fusion.h"
#include "vector/vector_ledger.h"

namespace orlith::vector::hybrid {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInstant = "2024-06-01T00:00:00.000000Z";
constexpr const char* kDayBefore = "2024-05-31T00:00:00.000000Z";

TEST(EscapeFts5Query, KeepsOnlyQuotedLetterAndDigitRuns) {
  const std::pair<const char*, const char*> cases[] = {
      {"A&B 42!", R"("A" "B" "42")"},
      {"state-of-the-art", R"("state" "of" "the" "art")"},
      {"---", ""},
      {"", ""},
      {"naïve café", R"("naïve" "café")"},
      {"中文 検索", R"("中文" "検索")"},
      // Other numbers belong to a run; a combining accent and a symbol do not.
      {"x² ½cup ①", R"("x²" "½cup" "①")"},
      {"cafe\u0301 a€b", R"("cafe" "a" "b")"},
      // Vowel signs are letters (Alphabetic though not of a letter category); so are
      // letter numbers, and digits of every script count.
      {"किताब, ⅫⅣ; ٤٢·߁", R"("किताब" "ⅫⅣ" "٤٢" "߁")"},
      {"Zürich/東京", R"("Zürich" "東京")"},
      // Operators, column filters, prefix stars and quotes cannot survive.
      {R"(title:foo* OR "x" NEAR(a b))", R"("title" "foo" "OR" "x" "NEAR" "a" "b")"},
      {"say \"hi\"\"", R"("say" "hi")"},
      // A malformed byte separates runs; it is never copied into the query.
      {"ab\xff" "cd", R"("ab" "cd")"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(escape_fts5_query(text), want) << text;
}

TEST(RankIndex, OneBasedWithTheLaterPositionWinning) {
  const std::vector<std::string> ids{"a", "b", "a"};
  const auto index = rank_index(ids);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("a"), 3u);
  EXPECT_EQ(index.at("b"), 2u);
}

TEST(ReciprocalRankFusion, SumsContributionsAndOrdersTotally) {
  const std::vector<std::string> vec{"both", "v_only", "tie_b"};
  const std::vector<std::string> kw{"both", "tie_a", "k_only"};
  const auto fused = fusion::reciprocal_rank_fusion(vec, kw, 60);
  const std::vector<std::pair<std::string, double>> want{
      {"both", 2.0 / 61}, {"tie_a", 1.0 / 62}, {"v_only", 1.0 / 62}, {"k_only", 1.0 / 63}, {"tie_b", 1.0 / 63}};
  ASSERT_EQ(fused.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(fused[i].first, want[i].first) << i;
    EXPECT_DOUBLE_EQ(fused[i].second, want[i].second) << i;
  }
}

TEST(ReciprocalRankFusion, TheLargestKDoesNotWrap) {
  const std::vector<std::string> vec{"a", "b"};
  const std::vector<std::string> kw{"b"};
  const double one = 1.0 / 18446744073709551616.0;  // 1 / 2^64, the nearest a double gets
  const auto fused = fusion::reciprocal_rank_fusion(vec, kw, std::numeric_limits<std::uint64_t>::max());
  const std::vector<std::pair<std::string, double>> want{{"b", 2 * one}, {"a", one}};
  EXPECT_EQ(fused, want);
}

TEST(KeywordSearch, BlankQueryNeverTouchesTheDatabase) {
  // No ledger here at all: a statement would fail for want of concepts_fts.
  auto conn = ORLITH_ASSERT_OK(sqlite::Connection::open_memory());
  for (const char* blank : {"", "   ", "\t\n", "\xe3\x80\x80 \xc2\xa0"}) {
    EXPECT_TRUE(ORLITH_ASSERT_OK(keyword_search(conn, blank, 10, std::nullopt, 24h)).empty()) << blank;
  }
  EXPECT_TRUE(ORLITH_ASSERT_OK(keyword_search(conn, "word", 0, std::nullopt, 24h)).empty());
}

class Keyword : public orlith::testing::VectorLedger {
 protected:
  std::vector<std::string> ids(std::string_view query, std::optional<std::string> as_of = std::nullopt,
                               std::uint64_t top_k = 10) {
    std::vector<KeywordHit> hits = ORLITH_ASSERT_OK(keyword_search(conn_, query, top_k, as_of, std::nullopt));
    std::vector<std::string> out;
    for (auto& hit : hits) out.push_back(hit.concept_id);
    return out;
  }
};

TEST_F(Keyword, RanksVisibleConceptsWithTiesByIdentifier) {
  add_concept({.id = "zeta", .title = "graph", .content = "ledger"});
  add_concept({.id = "alpha", .title = "graph", .content = "ledger"});
  add_concept({.id = "strong", .title = "ledger ledger ledger", .content = "ledger ledger"});
  add_concept({.id = "retired", .retired = true, .title = "ledger"});
  add_concept({.id = "ended", .valid_to = "2023-01-01T00:00:00.000000Z", .title = "graph", .content = "ledger"});
  add_concept({.id = "unrelated", .title = "orchard"});

  EXPECT_EQ(ids("ledger"), (std::vector<std::string>{"strong", "alpha", "ended", "zeta"}));
  EXPECT_EQ(ids("ledger", std::string(kInstant)), (std::vector<std::string>{"strong", "alpha", "zeta"}));
  EXPECT_EQ(ids("ledger", std::nullopt, 2), (std::vector<std::string>{"strong", "alpha"}));
  EXPECT_EQ(ids("graph AND ledger"), (std::vector<std::string>{"alpha", "ended", "zeta"}));

  auto no_instant = keyword_search(conn_, "ledger", 5, std::nullopt, 24h);
  ASSERT_FALSE(no_instant);
  EXPECT_EQ(no_instant.error(), DbError::half_life_without_instant());

  auto unparsable = keyword_search(conn_, "ledger AND", 5, std::nullopt, std::nullopt);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind(), error::Kind::Engine);
}

TEST_F(Keyword, HalfLifeScalesNegativeRanksTowardsZero) {
  add_concept({.id = "old", .valid_from = kDayBefore, .title = "ledger"});
  add_concept({.id = "new", .valid_from = kInstant, .title = "ledger"});
  auto raw = ORLITH_ASSERT_OK(keyword_search(conn_, "ledger", 5, std::string(kInstant), std::nullopt));
  ASSERT_EQ(raw.size(), 2u);
  const double rank = raw[0].rank;
  ASSERT_LT(rank, 0.0);
  ASSERT_EQ(raw[1].rank, rank);

  // One half-life old: the old concept's rank is halved and it falls behind.
  auto decayed = ORLITH_ASSERT_OK(keyword_search(conn_, "ledger", 5, std::string(kInstant), 24h));
  EXPECT_EQ(decayed, (std::vector<KeywordHit>{{"new", rank}, {"old", rank * 0.5}}));
  EXPECT_EQ(ORLITH_ASSERT_OK(keyword_search(conn_, "ledger", 1, std::string(kInstant), 24h)).size(), 1u);
}

class Hybrid : public orlith::testing::VectorLedger {
 protected:
  void SetUp() override {
    VectorLedger::SetUp();
    register_model("m", 2);
    // "first" leads both arms; "near" is second by vector and absent by keyword;
    // "textual" is second by keyword and has no embedding.
    add_concept({.id = "first", .title = "orchard orchard orchard"});
    add_concept({.id = "near", .title = "nothing"});
    add_concept({.id = "textual", .title = "orchard"});
    embed("m", "first", {1.0f, 0.0f});
    embed("m", "near", {1.0f, 1.0f});
  }
  HybridSearch request(std::string text) {
    HybridSearch req(model("m"));
    req.query_text = std::move(text);
    req.query_vector = {1.0f, 0.0f};
    return req;
  }
};

TEST_F(Hybrid, FusesBothArmsWithTheirRanks) {
  auto hits = ORLITH_ASSERT_OK(request("orchard!").execute(conn_));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (HybridHit{"first", 2.0 / 61, 1, 1}));
  // "near" and "textual" both score 1/62: identifier order.
  EXPECT_EQ(hits[1], (HybridHit{"near", 1.0 / 62, 2, std::nullopt}));
  EXPECT_EQ(hits[2], (HybridHit{"textual", 1.0 / 62, std::nullopt, 2}));

  auto top1 = request("orchard");
  top1.top_k = 1;
  EXPECT_EQ(ORLITH_ASSERT_OK(top1.execute(conn_)), (std::vector<HybridHit>{{"first", 2.0 / 61, 1, 1}}));
}

TEST_F(Hybrid, DepthsAndArmsThatFindNothing) {
  EXPECT_EQ(request("x").effective_depth(), 50u);
  auto zero_depth = request("orchard");
  zero_depth.depth = 0;
  EXPECT_EQ(zero_depth.effective_depth(), 0u);
  EXPECT_TRUE(ORLITH_ASSERT_OK(zero_depth.execute(conn_)).empty());

  // No letters or digits: the keyword arm is blank, the vector arm stands alone.
  auto punctuation = ORLITH_ASSERT_OK(request("?!-").execute(conn_));
  EXPECT_EQ(punctuation, (std::vector<HybridHit>{{"first", 1.0 / 61, 1, std::nullopt},
                                                 {"near", 1.0 / 62, 2, std::nullopt}}));

  // Raw text goes to the full-text engine unquoted.
  auto raw = request("orch*");
  raw.raw = true;
  EXPECT_EQ(ORLITH_ASSERT_OK(raw.execute(conn_)).front(), (HybridHit{"first", 2.0 / 61, 1, 1}));
}

TEST_F(Hybrid, TheVectorArmFailsFirst) {
  auto top0 = request("orchard");
  top0.top_k = 0;
  top0.model = model("unregistered");
  EXPECT_TRUE(ORLITH_ASSERT_OK(top0.execute(conn_)).empty());

  // An unparsable raw query would fail the keyword arm; the vector arm's error comes first.
  auto unregistered = request("orchard AND");
  unregistered.raw = true;
  unregistered.model = model("unregistered");
  auto r = unregistered.execute(conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::ModelNotRegistered);

  auto wrong_width = request("orchard");
  wrong_width.query_vector = {1.0f, 0.0f, 0.0f};
  auto w = wrong_width.execute(conn_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), DbError::dim_mismatch(3, 2, "m"));

  auto half_life = request("orchard");
  half_life.half_life = 24h;
  auto h = half_life.execute(conn_);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), DbError::half_life_without_instant());
}

}  // namespace
}  // namespace orlith::vector::hybrid
