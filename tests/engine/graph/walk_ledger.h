// A ledger file for the walk, subgraph-load and filtered-search tests: the schema laid
// by the migration ladder, with plain-SQL writers of concepts, links and lineages as
// the write path issues them (so the triggers keep links_current and the log).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sqlite/connection.h"
#include "test_support.h"

namespace orlith::testing {

inline constexpr const char* kWalkEpoch = "2020-01-01T00:00:00.000000Z";
// The caller's present in these tests.
inline constexpr const char* kWalkNow = "2025-06-01T00:00:00.000000Z";

// "2024-01-01T00:00:SS.000000Z": the recorded instant of the n-th write.
std::string stamp(int second);

struct WalkConcept {
  std::string id;
  std::string title = "t";
  std::string content = "";
  std::string valid_from = kWalkEpoch;
  std::string valid_to = kOpenEnd;
  std::string recorded_at = "2024-01-01T00:00:00.000000Z";
  std::string branch = "main";
};

struct WalkLink {
  std::string source;
  std::string target;
  std::string edge_type = "REL";
  double weight = 1.0;
  std::string valid_from = kWalkEpoch;
  std::string valid_to = kOpenEnd;
  std::string recorded_at = "2024-01-01T00:00:01.000000Z";
  std::string branch = "main";
};

class WalkLedger : public ::testing::Test {
 protected:
  void SetUp() override;
  // Opens a new ledger file `name` in the test's directory as `conn_`, schema laid.
  void open_ledger(const std::string& name);

  void add(const WalkConcept& c);
  // Live concepts with the default fields, one per identifier.
  void add_concepts(std::initializer_list<const char*> ids);
  void link(const WalkLink& l);
  void link(const char* source, const char* target, double weight = 1.0, const char* type = "REL");
  // A later version of a concept (the update trigger logs it).
  void retire(const std::string& id, const std::string& recorded_at);
  void retitle(const std::string& id, const std::string& title, const std::string& recorded_at);
  void fork(const std::string& id, const std::string& parent, const std::string& at);
  // As an archive session leaves the log: rows before its newest stamp are gone.
  void mark_log_gap();

  TempDir dir_;
  sqlite::Connection conn_;
};

}  // namespace orlith::testing
