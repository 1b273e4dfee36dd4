// A ledger file for the search tests: the schema laid by the migration ladder, with
// writers of concepts (any valid interval, retired or live) and of stored embeddings.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sqlite/connection.h"
#include "test_support.h"
#include "vector/model.h"

namespace orlith::testing {

inline constexpr const char* kEpoch = "2020-01-01T00:00:00.000000Z";

struct ConceptRow {
  std::string id;
  std::string valid_from = kEpoch;
  std::string valid_to = kOpenEnd;
  bool retired = false;
  std::string title = "title";
  std::string content = "";
};

class VectorLedger : public ::testing::Test {
 protected:
  void SetUp() override;

  static vector::model::ModelName model(const char* name);
  void register_model(const char* name, std::uint64_t dim);
  void add_concept(const ConceptRow& row);
  // Stores `values` as the concept's embedding in the model's table, bypassing the
  // chunked upsert so the searches are tested on their own.
  void embed(const char* model_name, const std::string& id, const std::vector<float>& values);
  std::int64_t count(const std::string& sql);

  TempDir dir_;
  sqlite::Connection conn_;
};

}  // namespace orlith::testing
