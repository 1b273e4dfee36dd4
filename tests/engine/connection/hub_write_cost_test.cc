// The cost of one edge write at a hub: on a file never analysed, writing one more link
// from a node with 16,000 links out runs as many virtual-machine steps as writing one
// from a node with one, on the trunk and on a fork, and as many as after analyze().
// Steps are counted per statement the writer runs, trigger programs included (they run
// inside the insert that fires them).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "connection/edge_batch.h"
#include "connection/low_bodies.h"
#include "connection/write_ledger.h"

namespace orlith::connection {
namespace {

using graph::edge::EdgeAssertion;
using testing::month;

constexpr int kHubDegree = 16'000;
// Two writes that take the same plans differ by a few dozen steps (a longer identifier,
// a deeper b-tree page); a plan that reads a node's every link differs by thousands.
constexpr std::int64_t kSameCost = 100;

// Sums SQLITE_STMTSTATUS_VM_STEP of every statement the connection finishes from now
// on. A statement's count runs on until it is taken, so the counts of the statements
// already prepared are taken (and dropped) first.
class StepCount {
 public:
  explicit StepCount(sqlite::Connection& conn) : db_(conn.handle()) {
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(db_, stmt)) {
      sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    }
    sqlite3_trace_v2(db_, SQLITE_TRACE_PROFILE, &StepCount::finished, this);
  }
  ~StepCount() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StepCount(const StepCount&) = delete;
  StepCount& operator=(const StepCount&) = delete;

  std::int64_t take() { return std::exchange(steps_, 0); }

 private:
  static int finished(unsigned, void* self, void* stmt, void*) {
    static_cast<StepCount*>(self)->steps_ +=
        sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_VM_STEP, 1);
    return 0;
  }

  sqlite3* db_;
  std::int64_t steps_ = 0;
};

enum class Road { Single, Batch };

struct Write {
  const char* name;
  Road road;
  const char* lineage;
};

// The ledger: "hub" with kHubDegree links to t00000..., "leaf" with one, and spare
// targets s00... that no link names yet. With `fork_first`, lineage "f" is forked before
// the hub's links are written, so the trunk rows the fork must look past are the hub's.
class HubWrites : public testing::WriteLedger, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    WriteLedger::SetUp();
    lay_concepts();
    if (GetParam()) fork("f", next_stamp());
    write_hub(kHubDegree);
    ORLITH_ASSERT_OK(assert_edge(link("leaf", "t00000", "main")));
  }

  void lay_concepts() {
    const std::array<sqlite::Value, 1> at{testing::stamp(0)};
    ORLITH_ASSERT_OK(conn_.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 15999) "
        "INSERT INTO concepts (id, title, valid_from, recorded_at) "
        "SELECT printf('t%05d', i), 't', ?1, ?1 FROM n "
        "UNION ALL SELECT printf('s%02d', i), 's', ?1, ?1 FROM n WHERE i < 40 "
        "UNION ALL VALUES ('hub', 'hub', ?1, ?1), ('leaf', 'leaf', ?1, ?1)",
        at));
  }

  void write_hub(int degree) {
    std::vector<EdgeAssertion> hub;
    for (int i = 0; i < degree; ++i) hub.push_back(link("hub", fmt::format("t{:05}", i), "main"));
    ORLITH_ASSERT_OK(write_edges_atomic(state_, conn_, hub, next_stamp()));
  }

  static EdgeAssertion link(std::string source, std::string target, const char* lineage) {
    auto e = EdgeAssertion::make(std::move(source), std::move(target), "KNOWS");
    e.valid_from = month(1);
    if (std::string_view(lineage) != "main") e.branch = lineage;
    return e;
  }

  // The steps of writing `source` -> the next spare target by `write`.
  std::int64_t cost(const Write& write, const std::string& source) {
    const EdgeAssertion e = link(source, fmt::format("s{:02}", spare_++), write.lineage);
    StepCount steps(conn_);
    if (write.road == Road::Single) {
      ORLITH_ASSERT_OK(assert_edge(e));
    } else {
      ORLITH_ASSERT_OK(write_edges_atomic(state_, conn_, std::span(&e, 1), next_stamp()));
    }
    return steps.take();
  }

  std::vector<Write> writes() const {
    std::vector<Write> all = {{"assert_edge on the trunk", Road::Single, "main"},
                              {"batch row on the trunk", Road::Batch, "main"}};
    if (GetParam()) {
      all.push_back({"assert_edge on the fork", Road::Single, "f"});
      all.push_back({"batch row on the fork", Road::Batch, "f"});
    }
    return all;
  }

  int spare_ = 0;
};

TEST_P(HubWrites, AWriteFromAHubCostsWhatOneFromALeafCosts) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM links_current WHERE source_id = 'hub'"), kHubDegree);
  std::vector<std::int64_t> unanalysed;
  for (const Write& write : writes()) {
    SCOPED_TRACE(write.name);
    const std::int64_t leaf = cost(write, "leaf");
    const std::int64_t hub = cost(write, "hub");
    EXPECT_LE(hub, leaf + kSameCost) << "leaf " << leaf;
    unanalysed.push_back(hub);
  }

  // analyze() as the handle runs it.
  ORLITH_ASSERT_OK(run_statistics(conn_, false));
  const std::vector<Write> all = writes();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    const std::int64_t analysed = cost(all[i], "hub");
    EXPECT_LE(unanalysed[i], analysed + kSameCost) << "analysed " << analysed;
    EXPECT_LE(analysed, unanalysed[i] + kSameCost) << "unanalysed " << unanalysed[i];
  }
}

// Statistics counted while every node had a link or two say that a node's links are as
// few as an edge key's rows; a hub that grows later must still be written to at a
// leaf's cost, without analyze() running again.
class HubAfterEarlyAnalysis : public HubWrites {
 protected:
  // Large enough that reading every link of the hub per write costs thousands of steps
  // more than a leaf's write, small enough that the hub is written in a moment when it
  // does.
  static constexpr int kLateHubDegree = 2'000;

  void SetUp() override {
    WriteLedger::SetUp();
    lay_concepts();
    ORLITH_ASSERT_OK(assert_edge(link("leaf", "t00000", "main")));
    ORLITH_ASSERT_OK(assert_edge(link("a", "b", "main")));
    ORLITH_ASSERT_OK(assert_edge(link("b", "c", "main")));
    if (GetParam()) fork("f", next_stamp());
    ORLITH_ASSERT_OK(run_statistics(conn_, false));
    write_hub(kLateHubDegree);
  }
};

TEST_P(HubAfterEarlyAnalysis, AWriteFromAHubCostsWhatOneFromALeafCosts) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM links_current WHERE source_id = 'hub'"), kLateHubDegree);
  for (const Write& write : writes()) {
    SCOPED_TRACE(write.name);
    const std::int64_t leaf = cost(write, "leaf");
    const std::int64_t hub = cost(write, "hub");
    EXPECT_LE(hub, leaf + kSameCost) << "leaf " << leaf;
  }
}

INSTANTIATE_TEST_SUITE_P(Lineages, HubAfterEarlyAnalysis, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ForkedBeforeTheHub" : "OneLineage"; });

INSTANTIATE_TEST_SUITE_P(Lineages, HubWrites, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ForkedBeforeTheHub" : "OneLineage"; });

}  // namespace
}  // namespace orlith::connection
