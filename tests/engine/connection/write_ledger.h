// A ledger file for the write-path tests: the schema laid by the migration ladder,
// concepts a to d on "main", the actor's state, and the actor's own single edge
// assertion (connection/single_edge.h) with the fixture's stamps.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "connection/actor_state.h"
#include "error/db_error.h"
#include "graph/edge.h"
#include "sqlite/connection.h"
#include "test_support.h"

namespace orlith::connection::testing {

inline constexpr const char* kOpen = "9999-12-31T23:59:59.999999Z";

// "2024-MM-01T00:00:00.000000Z".
std::string month(int m);
// The n-th stamp of a test: "2025-01-01T00:00:NN.000000Z".
std::string stamp(int n);

// a -KNOWS-> b over [from, to) on `branch` (none: the trunk).
graph::edge::EdgeAssertion edge(const std::string& from, const std::string& to = kOpen,
                                std::optional<std::string> branch = std::nullopt, std::string target = "b");

class WriteLedger : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Starts over on a fresh ledger file, with an empty actor state.
  void reopen();

  // Registers `name` forked from `parent` at `at`, as the fork body does, and makes the
  // state forget its lineage list as the fork turn does.
  void fork(const std::string& name, const std::string& at, const std::string& parent = "main");
  // The single assertion with the next stamp.
  Result<void> assert_edge(const graph::edge::EdgeAssertion& edge);
  Result<void> assert_edge(const graph::edge::EdgeAssertion& edge, const std::string& at);
  // The next stamp, taken as the actor takes one per command.
  std::string next_stamp() { return stamp(++stamps_); }

  // One line per `links` row, in key, start and stamp order:
  // "s>t from to weight properties recorded_at branch".
  std::vector<std::string> links();
  std::int64_t count(const std::string& sql);

  orlith::testing::TempDir dir_;
  sqlite::Connection conn_;
  ActorState state_;
  int stamps_ = 0;
  int files_ = 0;
};

}  // namespace orlith::connection::testing
