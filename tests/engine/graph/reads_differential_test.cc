// Every read of links against its reference statement (read_oracle.h) on random
// histories of several lineages: walk ids, subgraph edges and nodes, edges by read plan
// and lineage diffs, at the present and at past recorded instants around writes and
// fork points. The histories are what the write path leaves: strictly increasing stamps
// (a bulk's rows sharing one), forks of forks, inherited edges restated and retired on
// a fork, concepts retired and retitled.
//
// ORLITH_DIFFERENTIAL_READS sets how many reads are compared (default kDefaultReads);
// the test prints how many it compared and how many disagreed.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "branch/diff.h"
#include "graph/builder.h"
#include "graph/read_oracle.h"
#include "graph/subgraph_load.h"
#include "graph/walk_ledger.h"
#include "plan/edges_at.h"

namespace orlith::graph {
namespace {

using builder::TraversalBuilder;
using builder::WalkOutcome;
using testing::kOpenEnd;
using testing::kWalkEpoch;
using testing::kWalkNow;

constexpr int kDefaultReads = 6000;
// Disagreements described in full; the rest are counted.
constexpr int kDescribed = 12;

int reads_to_compare() {
  const char* set = std::getenv("ORLITH_DIFFERENTIAL_READS");
  return set ? std::max(1, std::atoi(set)) : kDefaultReads;
}

// "2024-01-01T00:00:00.000000Z" plus `micros`: the ledger clock of these histories.
std::string instant(std::int64_t micros) {
  const std::int64_t s = micros / 1'000'000;
  return fmt::format("2024-01-01T{:02}:{:02}:{:02}.{:06}Z", s / 3600, s / 60 % 60, s % 60, micros % 1'000'000);
}

constexpr int kNodes = 10;
constexpr std::array<const char*, 3> kStarts = {kWalkEpoch, "2022-01-01T00:00:00.000000Z",
                                                "2023-06-01T00:00:00.000000Z"};
// Closed ends; an interval takes one after its start. Only intervals from the epoch are
// ever left open, so no lineage holds two open intervals of one key.
constexpr std::array<const char*, 5> kEnds = {"2021-06-01T00:00:00.000000Z", "2022-01-01T00:00:00.000000Z",
                                              "2022-06-01T00:00:00.000000Z", "2024-06-01T00:00:00.000000Z",
                                              "2026-01-01T00:00:00.000000Z"};
constexpr std::array<double, 4> kWeights = {0.2, 0.7, 1.0, 2.5};
// The valid instants read, on and between the bounds above; none is the present.
constexpr std::array<const char*, 5> kValidReads = {kWalkEpoch, "2021-06-01T00:00:00.000000Z",
                                                    "2022-01-01T00:00:00.000000Z", "2023-12-01T00:00:00.000000Z",
                                                    "2024-06-01T00:00:00.000000Z"};

struct Written {
  std::string source, target, edge_type, valid_from, valid_to;
  double weight;
  std::string branch;
};

std::string describe(const TraversalBuilder& b) {
  return fmt::format("start {} depth {} min {} types [{}] valid {} recorded {} branch {} limit {} content {}",
                     b.start(), b.max_depth(), b.min_weight(), fmt::join(b.edge_types(), ","),
                     b.as_of_valid().value_or("now"), b.as_of_recorded().value_or("present"),
                     b.branch().value_or("-"), b.limit() ? fmt::format("{}", *b.limit()) : "-", b.content());
}

std::vector<testing::oracle::SubgraphEdge> edges_of(const subgraph::Subgraph& g) {
  std::vector<testing::oracle::SubgraphEdge> out;
  for (const auto& [source, list] : g.out_adjacency()) {
    for (const auto& e : list) {
      out.push_back({source, g.text(e.other), g.text(e.edge_type), g.text(e.valid_from), g.text(e.valid_to),
                     e.weight});
    }
  }
  return out;
}

std::vector<testing::oracle::SubgraphNode> nodes_of(const subgraph::Subgraph& g) {
  std::vector<testing::oracle::SubgraphNode> out;
  for (const auto& [id, n] : g.nodes()) {
    out.push_back({id, n.title, n.content, n.embedding_model, n.valid_from, n.valid_to});
  }
  return out;
}

class ReadsDifferential : public testing::WalkLedger {
 protected:
  // ---- Histories ----------------------------------------------------------------------

  void new_history(int h) {
    open_ledger(fmt::format("history{}.db", h));
    clock_ = 0;
    stamps_.clear();
    forks_.clear();
    rows_.clear();
    parents_ = {{"main", ""}};
    retired_ = 0;
    for (int i = 0; i < kNodes; ++i) {
      add({.id = node(i), .content = i % 3 == 0 ? "" : fmt::format("text of {}", i), .recorded_at = next_stamp()});
    }
  }

  static std::string node(int i) { return fmt::format("n{}", i); }

  std::string next_stamp() {
    clock_ += 1000;
    stamps_.push_back(clock_);
    return instant(clock_);
  }

  template <class T, std::size_t N>
  const T& any(const std::array<T, N>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng_)];
  }
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string any_lineage() {
    auto it = parents_.begin();
    std::advance(it, below(static_cast<int>(parents_.size())));
    return it->first;
  }

  // The lineage and its ancestors, by the parents recorded at fork time.
  std::vector<std::string> ancestry(std::string lineage) const {
    std::vector<std::string> out;
    for (; !lineage.empty(); lineage = parents_.at(lineage)) out.push_back(lineage);
    return out;
  }

  std::string end_after(const std::string& start) {
    while (true) {
      const std::string end = any(kEnds);
      if (end > start) return end;
    }
  }

  void write(Written w, const std::string& at) {
    link({.source = w.source, .target = w.target, .edge_type = w.edge_type, .weight = w.weight,
          .valid_from = w.valid_from, .valid_to = w.valid_to, .recorded_at = at, .branch = w.branch});
    rows_.push_back(std::move(w));
  }

  // New intervals on one lineage; a bulk writes two or three under one stamp.
  void new_links(const std::string& lineage) {
    const std::string at = next_stamp();
    const int count = below(6) == 0 ? 2 + below(2) : 1;
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
      Written w{node(below(kNodes)), node(below(kNodes)), below(4) == 0 ? "Y" : "X", any(kStarts), "", any(kWeights),
                lineage};
      const std::string key = w.source + w.target + w.edge_type + w.valid_from;
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      keys.push_back(key);
      w.valid_to = w.valid_from == kWalkEpoch && below(3) != 0 ? kOpenEnd : end_after(w.valid_from);
      write(std::move(w), at);
    }
  }

  // Another version of an interval `lineage` inherits or holds: a new weight, a new
  // end, or reopened; written on `lineage` under the same key and start.
  void rewrite(const std::string& lineage) {
    const auto line = ancestry(lineage);
    std::vector<const Written*> seen;
    for (const auto& w : rows_) {
      if (std::find(line.begin(), line.end(), w.branch) != line.end()) seen.push_back(&w);
    }
    if (seen.empty()) return new_links(lineage);
    Written w = *seen[below(static_cast<int>(seen.size()))];
    w.branch = lineage;
    switch (below(3)) {
      case 0: w.weight = any(kWeights); break;
      case 1: w.valid_to = end_after(w.valid_from); break;
      default: w.valid_to = w.valid_from == kWalkEpoch ? kOpenEnd : end_after(w.valid_from); break;
    }
    write(std::move(w), next_stamp());
  }

  void touch_concept() {
    const std::string id = node(below(kNodes));
    if (retired_ < 2 && below(2) == 0) {
      retire(id, next_stamp());
      ++retired_;
    } else {
      retitle(id, fmt::format("title {}", clock_), next_stamp());
    }
  }

  void fork_one() {
    const std::string name = fmt::format("f{}", parents_.size());
    const std::string parent = any_lineage();
    const std::string at = next_stamp();
    fork(name, parent, at);
    parents_[name] = parent;
    forks_.push_back(clock_);
  }

  void grow(int ops, bool forking) {
    for (int i = 0; i < ops; ++i) {
      const int pick = below(20);
      if (forking && (forks_.empty() || (pick == 0 && parents_.size() < 6))) {
        fork_one();
      } else if (pick < 9) {
        new_links(forking ? any_lineage() : "main");
      } else if (pick < 17) {
        rewrite(forking ? any_lineage() : "main");
      } else {
        touch_concept();
      }
    }
  }

  // ---- Reads --------------------------------------------------------------------------

  // A recorded instant around the history: at, just before or just after a write or a
  // fork (the stamps lie whole milliseconds apart), before the first write, or none,
  // the present belief.
  std::optional<std::string> any_recorded() {
    const int pick = below(12);
    if (pick < 5) return std::nullopt;
    if (pick == 5) return instant(0);
    const auto& pool = pick < 8 && !forks_.empty() ? forks_ : stamps_;
    return instant(pool[below(static_cast<int>(pool.size()))] + below(3) - 1);
  }

  TraversalBuilder any_walk() {
    const std::array<std::uint64_t, 5> depths = {0, 1, 2, 3, 6};
    const std::array<double, 3> floors = {0.0, 0.7, -std::numeric_limits<double>::infinity()};
    auto b = TraversalBuilder(below(15) == 0 ? std::string("nobody") : node(below(kNodes)), any(depths), any(floors));
    switch (below(8)) {
      case 0: b = std::move(b).edge_types({"X"}); break;
      case 1: b = std::move(b).edge_types({"Y", "X"}); break;
      case 2: b = std::move(b).edge_types({"Z"}); break;
      default: break;
    }
    if (below(5) < 3) b = std::move(b).as_of_valid(any(kValidReads));
    if (auto at = any_recorded()) b = std::move(b).as_of_recorded(*at);
    if (below(4) != 0) b = std::move(b).branch(any_lineage());
    if (below(7) == 0) b = std::move(b).limit(std::array<std::uint64_t, 5>{0, 1, 3, 8, 20}[below(5)]);
    if (below(2) == 0) b = std::move(b).content(true);
    return b;
  }

  void disagree(const std::string& what) {
    if (++disagreements_ <= kDescribed) ADD_FAILURE() << what;
  }

  void compare_walk(const TraversalBuilder& b, const testing::oracle::Walk& want) {
    const auto got = ORLITH_ASSERT_OK(b.execute_ids_explained(conn_, kWalkNow));
    ++walks_;
    const bool truncated = got.outcome == WalkOutcome::Truncated;
    // Which rows a limit cuts follows each read's own row order.
    if (truncated != want.truncated || (!want.truncated && got.ids != want.ids)) {
      disagree(fmt::format("walk {}: got [{}]{}, want [{}]{}", describe(b), fmt::join(got.ids, " "),
                           truncated ? " truncated" : "", fmt::join(want.ids, " "),
                           want.truncated ? " truncated" : ""));
    }
  }

  void compare_subgraph(const TraversalBuilder& b) {
    const auto got = ORLITH_ASSERT_OK(subgraph::load_subgraph_with(conn_, b, kWalkNow, 1u << 30));
    const auto want = testing::oracle::subgraph(conn_, b, kWalkNow);
    ++subgraphs_;
    const auto got_edges = edges_of(got);
    auto describe_edges = [](const std::vector<testing::oracle::SubgraphEdge>& edges) {
      std::vector<std::string> out;
      for (const auto& e : edges) {
        out.push_back(fmt::format("{}>{}:{}@{} [{}, {})", e.source, e.target, e.edge_type, e.weight, e.valid_from,
                                  e.valid_to));
      }
      return fmt::format("{}", fmt::join(out, " "));
    };
    if (got_edges != want.edges) {
      disagree(fmt::format("subgraph edges {}:\n  got  {}\n  want {}", describe(b), describe_edges(got_edges),
                           describe_edges(want.edges)));
    } else if (nodes_of(got) != want.nodes) {
      disagree(fmt::format("subgraph nodes {}", describe(b)));
    }
  }

  void compare_edges(const std::optional<std::string>& lineage, const std::string& valid,
                     const std::optional<std::string>& recorded, std::optional<std::uint64_t> limit) {
    auto got = ORLITH_ASSERT_OK(plan::edges_at(conn_, lineage, valid, recorded, limit));
    auto want = testing::oracle::edges_at(conn_, lineage, valid, recorded, std::nullopt);
    ++edge_lists_;
    // The order, and under a limit the choice of rows, are the database's.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    const bool agree = limit ? got.size() == std::min<std::uint64_t>(*limit, want.size()) &&
                                   std::includes(want.begin(), want.end(), got.begin(), got.end())
                             : got == want;
    if (!agree) {
      disagree(fmt::format("edges on {} valid {} recorded {} limit {}: got {} rows, want {}", lineage.value_or("-"),
                           valid, recorded.value_or("present"), limit ? fmt::format("{}", *limit) : "-", got.size(),
                           want.size()));
    }
  }

  void compare_diff(const std::string& a, const std::string& b) {
    const auto got = ORLITH_ASSERT_OK(branch::diff(conn_, branch::BranchId(a), branch::BranchId(b)));
    const auto want = testing::oracle::diff(conn_, a, b);
    ++diffs_;
    if (got != want) disagree(fmt::format("diff {} {}: got {} rows, want {}", a, b, got.size(), want.size()));
  }

  // One read of each kind on the same lineage and instants.
  void compare_reads(int count) {
    for (int i = 0; i < count; ++i) {
      const TraversalBuilder b = any_walk();
      const auto walked = testing::oracle::walk(conn_, b, kWalkNow);
      compare_walk(b, walked);
      // A load cut by its limit holds the rows the walk reached first, in its own order.
      if (!walked.truncated) compare_subgraph(b);
      std::optional<std::uint64_t> limit;
      if (below(6) == 0) limit = below(5);
      compare_edges(b.branch(), b.as_of_valid().value_or(kWalkNow), b.as_of_recorded(), limit);
      if (parents_.size() > 1) compare_diff(any_lineage(), any_lineage());
    }
  }

  int reads() const { return walks_ + subgraphs_ + edge_lists_ + diffs_; }

  std::mt19937 rng_{20'240'601};
  std::int64_t clock_ = 0;
  std::vector<std::int64_t> stamps_;  // every write's and fork's stamp, in order
  std::vector<std::int64_t> forks_;   // the fork instants
  std::vector<Written> rows_;
  std::map<std::string, std::string> parents_;  // lineage -> parent ("" for main)
  int retired_ = 0;

  int walks_ = 0, subgraphs_ = 0, edge_lists_ = 0, diffs_ = 0;
  int disagreements_ = 0;
};

TEST_F(ReadsDifferential, EveryReadAnswersAsItsReferenceStatement) {
  const int wanted = reads_to_compare();
  int histories = 0;
  while (reads() < wanted) {
    new_history(histories++);
    // One lineage first: the reads need no lineage filter, and past instants reach back
    // to the first write.
    grow(25, false);
    compare_reads(6);
    grow(60, true);
    compare_reads(24);
  }
  fmt::print("reads compared: {} ({} walks, {} subgraph loads, {} edge lists, {} diffs) on {} histories; "
             "disagreements: {}\n",
             reads(), walks_, subgraphs_, edge_lists_, diffs_, histories, disagreements_);
  EXPECT_EQ(disagreements_, 0);
}

}  // namespace
}  // namespace orlith::graph
