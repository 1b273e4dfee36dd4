// The propagation macros: the value of a success, the error of a failure returned
// unchanged or converted once, and each expression evaluated exactly once.
#include "error/try.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error/db_error.h"
#include "sqlite/error.h"

namespace orlith::error {
namespace {

// A step that records that it ran and fails when told to.
struct Steps {
  std::vector<std::string> ran;

  Result<int> number(int value, bool fail) {
    ran.push_back("number " + std::to_string(value));
    if (fail) return std::unexpected(DbError::half_life_without_instant());
    return value;
  }
  sqlite::Result<void> statement(bool fail) {
    ran.emplace_back("statement");
    if (fail) return std::unexpected(sqlite::Error::misuse("no such table: t"));
    return {};
  }

  // Two steps and a sum; the second step is a SQLite one.
  Result<int> sum(bool fail_first, bool fail_statement, bool fail_second) {
    ORLITH_ASSIGN_OR_RETURN(const int first, number(1, fail_first));
    ORLITH_TRY(statement(fail_statement));
    ORLITH_ASSIGN_OR_RETURN(int second, number(2, fail_second));
    return first + second;
  }
};

TEST(Try, PassesTheFirstFailureUpAndRunsNothingAfterIt) {
  struct Case {
    const char* name;
    bool fail_first, fail_statement, fail_second;
    std::vector<std::string> ran;
    std::optional<Kind> kind;  // none: success, with the sum 3
  } cases[] = {
      {"all succeed", false, false, false, {"number 1", "statement", "number 2"}, std::nullopt},
      {"first fails", true, false, false, {"number 1"}, Kind::HalfLifeWithoutInstant},
      {"statement fails", false, true, false, {"number 1", "statement"}, Kind::Engine},
      {"last fails", false, false, true, {"number 1", "statement", "number 2"}, Kind::HalfLifeWithoutInstant},
  };
  for (const Case& c : cases) {
    Steps steps;
    const Result<int> got = steps.sum(c.fail_first, c.fail_statement, c.fail_second);
    EXPECT_EQ(steps.ran, c.ran) << c.name;
    if (!c.kind) {
      EXPECT_EQ(got, 3) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), *c.kind) << c.name;
  }
}

TEST(Try, ASqliteErrorArrivesAsItsEngineError) {
  Steps steps;
  const Result<int> got = steps.sum(false, true, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), DbError(sqlite::Error::misuse("no such table: t")));
}

TEST(Try, StandsAsTheBodyOfAnUnbracedIf) {
  Steps steps;
  const auto guarded = [&](bool run) -> sqlite::Result<int> {
    if (run)
      ORLITH_TRY(steps.statement(true));
    else
      return 7;
    return 0;
  };
  EXPECT_EQ(guarded(false), 7);
  EXPECT_EQ(guarded(true).error().message, sqlite::Error::misuse("no such table: t").message);
  EXPECT_EQ(steps.ran, std::vector<std::string>{"statement"});
}

}  // namespace
}  // namespace orlith::error
