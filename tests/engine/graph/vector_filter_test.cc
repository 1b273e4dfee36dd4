// Filtered vector search: the byte-priced plan (its figures, saturation and the walk's
// own charge), the plan and escalation events, the post-filter with and without
// escalation, and the exact pre-filter across statement chunks.
#include "graph/vector_filter.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph/walk_ledger.h"
#include "util/log.h"
#include "vector/embedding.h"
#include "vector/registry.h"

namespace orlith::graph::vector_filter {
namespace {

using builder::TraversalBuilder;
using testing::kWalkNow;
using Strategy = VectorFilterStrategy;

// Used to drive the estimator's arithmetic into saturation.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// 64 MiB, 2^26 bytes, the budget these tests treat as the default.
constexpr std::uint64_t kDefaultBudget = 67108864;

TEST(CostEstimator, PricesBothPlans) {
  struct Case {
    const char* name;
    CostEstimator estimator;
    std::uint64_t top_k, candidates;
    CostEstimate want;
  };
  // Every case fits these rules: the walk costs 50 bytes per candidate, a row costs vector bytes
  // plus 54, post-filter reads k' rows and pre-filter one row per candidate. k' is top_k * corpus
  // / candidates rounded down, capped at the corpus but never below top_k, and equal to top_k with
  // no candidates. The cheaper plan wins, and a tie goes to PostFilter. First case: k' = 2 * 20 /
  // 4 = 10, post 200 + 10 * 58 = 780, pre 200 + 4 * 58 = 432.
  const std::vector<Case> cases = {
      // name, {budget, corpus, vector bytes}, top_k, candidates,
      //   {candidates, capped, post-filter bytes, pre-filter bytes, k', strategy}
      {"small candidate set: pre-filter", {kDefaultBudget, 20, 4}, 2, 4,
       {4, false, 780, 432, 10, Strategy::PreFilterCTE}},
      {"candidates are the corpus: post-filter", {kDefaultBudget, 20, 4}, 2, 20,
       {20, false, 1116, 2160, 2, Strategy::PostFilter}},
      {"no candidates", {kDefaultBudget, 20, 4}, 2, 0, {0, false, 116, 0, 2, Strategy::PreFilterCTE}},
      {"empty corpus", {kDefaultBudget, 0, 4}, 3, 5, {5, false, 424, 540, 3, Strategy::PostFilter}},
      {"k' capped at the corpus", {kDefaultBudget, 1000, 4}, 5, 1,
       {1, false, 58050, 108, 1000, Strategy::PreFilterCTE}},
      {"k' never below top_k, even past the corpus", {kDefaultBudget, 3, 4}, 10, 1,
       {1, false, 630, 108, 10, Strategy::PreFilterCTE}},
      {"saturating row cost, a tie", {kMax, 10, kMax}, 1, 1, {1, false, kMax, kMax, 10, Strategy::PostFilter}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ORLITH_ASSERT_OK(c.estimator.estimate(c.top_k, false, c.candidates)), c.want);
  }
  const CostEstimator small{kDefaultBudget, 20, 4};
  // The capped flag is passed straight through from the estimate's second argument.
  EXPECT_TRUE(ORLITH_ASSERT_OK(small.estimate(2, true, 4)).candidates_capped);
}

TEST(CostEstimator, WalkChargeIsRefusedPastTheBudget) {
  const CostEstimator defaults{kDefaultBudget, 10, 4};
  // 2,000,000 candidates at 50 bytes make 100,000,000, over the 67,108,864 budget; kMax candidates
  // saturate to kMax instead of wrapping.
  EXPECT_EQ(defaults.estimate(2, false, 2000000).error(), DbError::subgraph_too_large(100000000, kDefaultBudget));
  EXPECT_EQ(defaults.estimate(2, false, kMax).error(), DbError::subgraph_too_large(kMax, kDefaultBudget));
  const CostEstimator probe_cap_charge{500000, 10, 4};  // the default probe cap at 50 bytes each
  // 10000 * 50 = 500,000 equals the budget exactly and is accepted.
  EXPECT_TRUE(probe_cap_charge.estimate(2, false, 10000));
}

TEST(CostEstimator, DebugTexts) {
  EXPECT_EQ(debug_text(Strategy::PostFilter), "PostFilter");
  EXPECT_EQ(debug_text(Strategy::PreFilterCTE), "PreFilterCTE");
}

// h -> c1, c2, c3 (h has no embedding); ten outsiders not reached. Query [1, 0]:
// c1 is nearly on it, c2 at a right angle, c3 opposite.
class FilteredSearch : public testing::WalkLedger {
 protected:
  // Registers model "m" with 2 dimensions; h gets no embedding, so it can be a candidate but never
  // a hit.
  void SetUp() override {
    WalkLedger::SetUp();
    ORLITH_ASSERT_OK(vector::registry::register_model(conn_, model(), 2));
    add_concepts({"h", "c1", "c2", "c3"});
    for (const char* c : {"c1", "c2", "c3"}) link("h", c);
    embed("c1", {1.0f, 0.05f});
    embed("c2", {0.0f, 1.0f});
    embed("c3", {-1.0f, 0.0f});
  }

  static vector::model::ModelName model() { return ORLITH_ASSERT_OK(vector::model::ModelName::make("m")); }

  void embed(const std::string& id, std::vector<float> v) {
    // Encodes v for 2 dimensions under "m" and writes the row directly into that model's table.
    auto bytes = ORLITH_ASSERT_OK(vector::embedding::EmbeddingCodec::encode(v, 2, "m"));
    const std::array<sqlite::Value, 2> params{id, std::move(bytes)};
    ORLITH_ASSERT_OK(conn_.execute("INSERT INTO embeddings_m (concept_id, embedding) VALUES (?1, ?2)", params));
  }
  void outsiders(std::vector<float> v) {
    // Ten unlinked concepts o0 to o9, all sharing v: they enlarge the corpus but are never walk
    // candidates.
    for (int i = 0; i < 10; ++i) {
      const std::string id = fmt::format("o{}", i);
      add({.id = id});
      embed(id, v);
    }
  }

  // By default the walk goes one hop from h with minimum weight 0.0 and the query is [1, 0]; a
  // nullopt strategy lets the estimate choose the plan.
  FilteredVectorSearch request(std::uint64_t top_k, std::optional<Strategy> strategy = std::nullopt,
                               TraversalBuilder walk = TraversalBuilder("h", 1, 0.0)) {
    return FilteredVectorSearch{.builder = std::move(walk), .model = model(), .query = {1.0f, 0.0f},
                                .top_k = top_k, .byte_budget = kDefaultBudget, .probe_cap = 10000,
                                .strategy = strategy};
  }

  static std::vector<std::string> ids(const std::vector<VectorSearchResult>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.concept_id);
    return out;
  }

  // Deleted for temporaries, so the returned pointer cannot point into a vector that has already
  // been destroyed.
  static const log::Event* event(std::vector<log::Event>&&, std::string_view) = delete;
  static const log::Event* event(const std::vector<log::Event>& events, std::string_view message) {
    for (const auto& e : events) {
      if (e.message == message) return &e;
    }
    return nullptr;
  }
};

using Ids = std::vector<std::string>;

TEST_F(FilteredSearch, CheaperPlanIsChosenAndLogged) {
  outsiders({1.0f, 0.0f});
  log::ScopedCapture capture;
  auto [hits, estimate] = ORLITH_ASSERT_OK(request(2).execute_explained(conn_, kWalkNow));
  // Four candidates (h included) in a corpus of 13: k' = 6, rows of 8 + 54 bytes.
  EXPECT_EQ(estimate, (CostEstimate{4, false, 200 + 6 * 62, 200 + 4 * 62, 6, Strategy::PreFilterCTE}));
  EXPECT_EQ(ids(hits), (Ids{"c1", "c2"}));

  const auto events = capture.events();
  const log::Event* plan = event(events, "filtered vector search plan");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->level, log::Level::Debug);
  EXPECT_EQ(plan->target, "orlith::graph::vector_filter");
  // Every logged figure appears as text, in this order.
  const std::vector<log::Field> want = {{"message", "filtered vector search plan"},
                                        {"strategy", "PreFilterCTE"},
                                        {"candidates", "4"},
                                        {"capped", "false"},
                                        {"k_prime", "6"},
                                        {"post_filter_bytes", "572"},
                                        {"pre_filter_bytes", "448"}};
  EXPECT_EQ(plan->fields, want);
}

TEST_F(FilteredSearch, SaturatedShortPostFilterEscalates) {
  outsiders({1.0f, 0.0f});  // the index's nearest rows are all outside the walk
  log::ScopedCapture capture;
  // The ten outsiders lie exactly on the query, so the six nearest rows hold no candidate and the
  // post-filter keeps 0 of the 2 wanted; the escalated pre-filter still returns c1 and c2.
  auto [hits, estimate] = ORLITH_ASSERT_OK(request(2, Strategy::PostFilter).execute_explained(conn_, kWalkNow));
  EXPECT_EQ(estimate.strategy, Strategy::PostFilter);
  EXPECT_EQ(ids(hits), (Ids{"c1", "c2"}));
  const auto events = capture.events();
  EXPECT_EQ(*event(events, "filtered vector search plan")->field("strategy"), "PostFilter");
  const log::Event* escalation = event(events, "post-filter saturated and short; escalating to PreFilterCTE");
  ASSERT_NE(escalation, nullptr);
  EXPECT_EQ(*escalation->field("got"), "0");
  EXPECT_EQ(*escalation->field("want"), "2");
  EXPECT_EQ(*escalation->field("k_prime"), "6");
}

TEST_F(FilteredSearch, PostFilterWithoutEscalation) {
  struct Case {
    const char* name;
    std::uint64_t top_k;
    Ids want;
  };
  // Outsiders at 45 degrees sit between c1 and c2, so the nearest rows are c1 first, then
  // outsiders.
  outsiders({0.7f, 0.7f});
  // top_k 1: k' = 3 nearest are c1 and two outsiders; c1 is enough.
  // top_k 20: k' = 20 exceeds the 13 rows, so the short answer is all there is.
  for (const auto& c : {Case{"enough kept", 1, {"c1"}}, Case{"index exhausted", 20, {"c1", "c2", "c3"}}}) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    // In both cases the search stays on PostFilter: top_k 1 is met, and top_k 20 has already read
    // every row.
    auto [hits, estimate] = ORLITH_ASSERT_OK(request(c.top_k, Strategy::PostFilter).execute_explained(conn_, kWalkNow));
    EXPECT_EQ(ids(hits), c.want);
    const auto events = capture.events();
    EXPECT_EQ(event(events, "post-filter saturated and short; escalating to PreFilterCTE"), nullptr);
  }
}

TEST_F(FilteredSearch, EmptyAnswers) {
  // top_k 0: nothing runs, not even the model check.
  auto none = request(0);
  none.model = ORLITH_ASSERT_OK(vector::model::ModelName::make("unregistered"));
  // With top_k 0 the unregistered model is not refused, and the estimate is the default one, whose
  // strategy is PreFilterCTE.
  auto [hits, estimate] = ORLITH_ASSERT_OK(none.execute_explained(conn_, kWalkNow));
  EXPECT_TRUE(hits.empty());
  EXPECT_EQ(estimate, CostEstimate{});
  EXPECT_EQ(estimate.strategy, Strategy::PreFilterCTE);

  // A walk that reaches nothing still prices and logs its plan.
  log::ScopedCapture capture;
  auto [nothing, priced] = ORLITH_ASSERT_OK(request(2, std::nullopt, TraversalBuilder("nobody", 1, 0.0))
                                                .execute_explained(conn_, kWalkNow));
  EXPECT_TRUE(nothing.empty());
  // No candidates: the post-filter still prices k' = 2 rows, 2 * 62 = 124, while the pre-filter
  // costs 0 and is chosen.
  EXPECT_EQ(priced, (CostEstimate{0, false, 2 * 62, 0, 2, Strategy::PreFilterCTE}));
  const auto events = capture.events();
  EXPECT_NE(event(events, "filtered vector search plan"), nullptr);
}

TEST_F(FilteredSearch, ProbeCapAndRefusals) {
  auto capped = request(5);
  capped.probe_cap = 2;  // walk rows (h,0) and (c1,1)
  // Only two walk rows are read, so candidates is 2 and flagged as capped; of h and c1 only c1 has
  // a vector.
  auto [hits, estimate] = ORLITH_ASSERT_OK(capped.execute_explained(conn_, kWalkNow));
  EXPECT_TRUE(estimate.candidates_capped);
  EXPECT_EQ(estimate.candidates, 2u);
  EXPECT_EQ(ids(hits), Ids{"c1"});

  auto tight = request(2, Strategy::PostFilter);
  tight.byte_budget = 199;
  // Four candidates at 50 bytes make 200, one byte over the budget, so the search is refused even
  // with PostFilter forced.
  EXPECT_EQ(tight.execute_explained(conn_, kWalkNow).error(), DbError::subgraph_too_large(200, 199));

  auto wrong_dim = request(2);
  // A one-value query against the model's 2 dimensions.
  wrong_dim.query = {1.0f};
  EXPECT_EQ(wrong_dim.execute_explained(conn_, kWalkNow).error().kind(), error::Kind::DimMismatch);
  auto unknown = request(2);
  unknown.model = ORLITH_ASSERT_OK(vector::model::ModelName::make("other"));
  EXPECT_EQ(unknown.execute_explained(conn_, kWalkNow).error().kind(), error::Kind::ModelNotRegistered);
  EXPECT_EQ(request(2, std::nullopt, TraversalBuilder("h", 1, 0.0).branch("nope"))
                .execute_explained(conn_, kWalkNow)
                .error()
                .kind(),
            error::Kind::UnknownBranch);
}

TEST_F(FilteredSearch, PreFilterHonoursTheValidInstantAndRetirement) {
  add({.id = "gone", .valid_to = "2021-01-01T00:00:00.000000Z"});
  embed("gone", {1.0f, 0.0f});
  add({.id = "ret"});
  embed("ret", {1.0f, 0.0f});
  retire("ret", testing::stamp(3));
  const Ids all = {"c1", "c2", "c3", "gone", "ret"};
  // run_pre_filter takes the candidate ids directly. Results come nearest first, so gone, lying
  // exactly on the query, leads; the retired ret is left out.
  EXPECT_EQ(ids(ORLITH_ASSERT_OK(request(5).run_pre_filter(all, conn_))), (Ids{"gone", "c1", "c2", "c3"}));
  // At the 2022 valid instant, gone's 2021 end excludes it.
  const auto at = request(5, std::nullopt, TraversalBuilder("h", 1, 0.0).as_of_valid("2022-01-01T00:00:00.000000Z"));
  EXPECT_EQ(ids(ORLITH_ASSERT_OK(at.run_pre_filter(all, conn_))), (Ids{"c1", "c2", "c3"}));
}

TEST_F(FilteredSearch, PreFilterSkipsStoredVectorsWithoutADistance) {
  add({.id = "nan"});
  embed("nan", {std::numeric_limits<float>::quiet_NaN(), 0.0f});
  // A NaN component leaves no distance, so that row is dropped rather than ranked.
  EXPECT_EQ(ids(ORLITH_ASSERT_OK(request(1).run_pre_filter(Ids{"c3", "nan"}, conn_))), (Ids{"c3"}));
}

TEST_F(FilteredSearch, PreFilterMergesChunksAndCutsToTopK) {
  // n1000 lies on the query; it and a_twin fill the third statement of 500, 500 and 2.
  std::vector<std::string> candidates;
  auto tx = ORLITH_ASSERT_OK(sqlite::ImmediateTransaction::begin(conn_));
  for (int i = 0; i <= 1000; ++i) {
    candidates.push_back(fmt::format("n{:04}", i));
    add({.id = candidates.back()});
    // n_i lies at [1, (1000 - i) / 100]: n1000 sits on the query, and n0999 at [1, 0.01] is at the
    // same distance as a_twin.
    embed(candidates.back(), {1.0f, static_cast<float>(1000 - i) / 100.0f});
  }
  // Two equal distances fall back to the identifier.
  add({.id = "a_twin"});
  embed("a_twin", {1.0f, 0.01f});
  candidates.push_back("a_twin");
  ORLITH_ASSERT_OK(tx.commit());
  // The top three come from merging all chunks, and the tie between a_twin and n0999 goes to the
  // smaller identifier.
  EXPECT_EQ(ids(ORLITH_ASSERT_OK(request(3).run_pre_filter(candidates, conn_))), (Ids{"n1000", "a_twin", "n0999"}));
}

}  // namespace
}  // namespace orlith::graph::vector_filter
