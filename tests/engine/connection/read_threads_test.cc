// Reads of several threads on one handle while writes commit: a read after a write
// that returned sees it, whatever other threads are walking; and a walk, a walk with its
// hydration and a subgraph load each answer for one committed state of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connection/handle_ledger.h"
#include "vector/registry.h"
#include "vector/search.h"

namespace orlith::connection {
namespace {

using graph::builder::TraversalBuilder;
using testing::concept_row;

constexpr const char* kFrom = "2024-01-01T00:00:00Z";
constexpr const char* kNow = "2025-01-01T00:00:00.000000Z";

std::string chain_node(int i) { return "n" + std::to_string(i); }

graph::edge::EdgeAssertion link(const std::string& from, const std::string& to, const char* type) {
  auto e = graph::edge::EdgeAssertion::make(from, to, type);
  e.valid_from = kFrom;
  return e;
}

class ReadThreads : public testing::HandleLedger {
 protected:
  void SetUp() override { open("t.db", "2024-06-01T00:00:00Z"); }

  // The nodes of walk `walk` from `start` as a set, on a reader leased for it.
  std::set<std::string> walked(const TraversalBuilder& walk) {
    auto ids = db_->with_reader([&](sqlite::Connection& r) { return walk.execute_ids_explained(r, kNow); });
    if (!ids) return {"error: " + ids.error().message()};
    return {ids->ids.begin(), ids->ids.end()};
  }
  std::set<std::string> hydrated(const TraversalBuilder& walk) {
    auto nodes = db_->with_reader([&](sqlite::Connection& r) { return walk.execute(r, kNow); });
    if (!nodes) return {"error: " + nodes.error().message()};
    std::set<std::string> ids;
    for (const auto& node : *nodes) ids.insert(node.id);
    return ids;
  }
  std::set<std::string> loaded(const TraversalBuilder& walk) {
    auto graph = db_->load_subgraph_with(walk, std::uint64_t{1} << 40, kNow);
    if (!graph) return {"error: " + graph.error().message()};
    std::set<std::string> ids;
    for (const auto& [id, _] : graph->nodes()) ids.insert(std::string(id));
    return ids;
  }
};

// The case that found the shared reader frozen: one thread walks and loads a long chain
// in a loop while another writes and at once reads what it wrote.
TEST_F(ReadThreads, AReadAfterACommittedWriteSeesItWhileOthersWalk) {
  constexpr int kChain = 3000;
  constexpr int kRounds = 25;
  std::vector<ConceptUpsert> chain;
  std::vector<graph::edge::EdgeAssertion> links;
  for (int i = 0; i < kChain; ++i) {
    chain.push_back(concept_row(chain_node(i), kFrom));
    if (i > 0) links.push_back(link(chain_node(i - 1), chain_node(i), "NEXT"));
  }
  ASSERT_TRUE(db_->write_concepts_with(chain));
  ASSERT_TRUE(db_->bulk_import_with(links));
  const auto model = ORLITH_ASSERT_OK(vector::model::ModelName::make("m"));
  ORLITH_ASSERT_OK(db_->register_model(model, 2));

  std::atomic<bool> done{false};
  std::atomic<int> long_walks{0};
  std::thread walker([&] {
    const TraversalBuilder whole(chain_node(0), kChain, 0.0);
    while (!done.load()) {
      if (walked(whole).size() == kChain && loaded(whole).size() == kChain) ++long_walks;
    }
  });

  std::vector<std::string> misses;
  for (int i = 0; i < kRounds; ++i) {
    const std::string node = "new" + std::to_string(i);
    ORLITH_ASSERT_OK(db_->upsert_concept(concept_row(node, kFrom)));
    if (walked(TraversalBuilder(node, 0, 0.0)) != std::set<std::string>{node}) misses.push_back("walk " + node);

    const auto named = ORLITH_ASSERT_OK(vector::model::ModelName::make("m" + std::to_string(i)));
    ORLITH_ASSERT_OK(db_->register_model(named, 3));
    auto dim = db_->with_reader([&](sqlite::Connection& r) { return vector::registry::declared_dimension(r, named); });
    if (!dim || *dim != 3) misses.push_back("dimension " + named.str());
    auto models = db_->with_reader(vector::registry::registered_models);
    if (!models || std::find(models->begin(), models->end(), named) == models->end()) {
      misses.push_back("registry " + named.str());
    }

    ASSERT_TRUE(db_->upsert_embeddings_with(model, {{node, {1.0f, static_cast<float>(i)}}}));
    const std::vector<float> query{1.0f, static_cast<float>(i)};
    auto hits = db_->with_reader([&](sqlite::Connection& r) {
      return vector::search::search_vector(r, model, query, 1, std::nullopt, std::nullopt);
    });
    if (!hits || hits->empty() || hits->front().concept_id != node) misses.push_back("search " + node);
  }
  done.store(true);
  walker.join();
  EXPECT_EQ(misses, std::vector<std::string>{});
  EXPECT_GT(long_walks.load(), 0);
}

// A writer moves the one live concept among a1..a4 along, retiring the one before in the
// same commit; every read from s must find s with exactly one of them, as every
// committed state holds. A walk whose hydration read a later state than its walk would
// find the concept it reached retired, and answer s alone.
TEST_F(ReadThreads, AReadRacingAWriterAnswersForOneCommittedState) {
  constexpr int kSpokes = 4;
  auto spoke = [](int i) { return "a" + std::to_string(i % kSpokes); };
  ORLITH_ASSERT_OK(db_->upsert_concept(concept_row("s", kFrom)));
  for (int i = 0; i < kSpokes; ++i) {
    auto row = concept_row(spoke(i), kFrom);
    row.retired = i != 0;
    ORLITH_ASSERT_OK(db_->upsert_concept(row));
    ORLITH_ASSERT_OK(db_->assert_edge(link("s", spoke(i), "TO")));
  }

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; !done.load(); ++i) {
      auto gone = concept_row(spoke(i - 1), kFrom);
      gone.retired = true;
      ASSERT_TRUE(db_->write_concepts_with({concept_row(spoke(i), kFrom), gone}));
    }
  });

  struct Read {
    const char* name;
    std::function<std::set<std::string>(const TraversalBuilder&)> run;
  };
  const std::vector<Read> reads = {
      {"walk", [&](const TraversalBuilder& w) { return walked(w); }},
      {"walk with hydration", [&](const TraversalBuilder& w) { return hydrated(w); }},
      {"subgraph load", [&](const TraversalBuilder& w) { return loaded(w); }},
  };
  const TraversalBuilder from_s("s", 1, 0.0);
  for (const auto& read : reads) {
    int mixed = 0;
    std::set<std::string> example;
    for (int i = 0; i < 1500; ++i) {
      auto got = read.run(from_s);
      const bool one_state = got.size() == 2 && got.contains("s");
      if (!one_state && mixed++ == 0) example = got;
    }
    EXPECT_EQ(mixed, 0) << read.name << ", for one: " << ::testing::PrintToString(example);
  }
  done.store(true);
  writer.join();
}

}  // namespace
}  // namespace orlith::connection
