// The values the connection tests build: instants by month and by stamp, the edge
// a -KNOWS-> b, and the one ConceptUpsert builder.
#pragma once

#include <optional>
#include <string>

#include "connection/concept_upsert.h"
#include "graph/edge.h"
#include "test_support.h"

namespace orlith::connection::testing {

// The engine tests' shared helpers, reachable as testing:: from the connection tests.
using ::orlith::testing::kOpenEnd;
using ::orlith::testing::TempDir;

// "2024-MM-01T00:00:00.000000Z".
std::string month(int m);
// The n-th stamp of a test: "2025-01-01T00:00:NN.000000Z".
std::string stamp(int n);

// a -KNOWS-> `target` over [from, to) on `branch` (none: the trunk).
graph::edge::EdgeAssertion edge(const std::string& from, const std::string& to = kOpenEnd,
                                std::optional<std::string> branch = std::nullopt, std::string target = "b");

// Concept `id` valid from `valid_from` to the open end, on `branch` (none: the trunk),
// with `title` and `content`; not retired and without an embedding model.
ConceptUpsert concept_row(std::string id, std::string valid_from, std::optional<std::string> branch = std::nullopt,
                          std::string title = {}, std::string content = {});

}  // namespace orlith::connection::testing
