// A small ledger for the schema, integrity and classification tests: an in-memory
// database with foreign keys on and the version-18 baseline laid, plus writers of
// concept, link and lineage rows through plain SQL, as the write path issues them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sqlite/connection.h"
#include "test_support.h"

namespace orlith::testing {

inline constexpr std::string_view kLaidAt = "2024-01-01T00:00:00.000000Z";

// "2024-01-01T00:00:SS.000000Z" for a second between 0 and 59.
std::string at(int second);

sqlite::Connection fresh_ledger();

// A connection to the file at `path` (created when missing) set up as a ledger's writer,
// nothing laid on it.
sqlite::Connection writer(const std::string& path);

sqlite::Result<void> write_concept(sqlite::Connection& conn, std::string_view id, std::string_view stamp,
                                   std::string_view branch = "main", std::string_view title = "title",
                                   std::string_view content = "content");

struct LinkRow {
  std::string source = "a";
  std::string target = "b";
  std::string edge_type = "REL";
  std::string valid_from = "2024-01-01T00:00:00.000000Z";
  std::string recorded_at = "2024-01-01T00:00:01.000000Z";
  std::string valid_to = kOpenEnd;
  double weight = 1.0;
  std::string properties = "{}";
  std::string branch = "main";
};

sqlite::Result<void> write_link(sqlite::Connection& conn, const LinkRow& row);

// A lineage record forked from 'main'.
sqlite::Result<void> write_branch(sqlite::Connection& conn, std::string_view branch,
                                  std::string_view forked_at = "2024-01-01T00:00:00.500000Z",
                                  std::string_view created_at = "2024-01-01T00:00:00.500000Z");

// The message of a failed result, or "" when it succeeded.
template <class R>
std::string failure_text(const R& result) {
  return result ? std::string() : result.error().message;
}

}  // namespace orlith::testing
