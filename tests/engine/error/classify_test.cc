// Classification of failed writes: each refusal and constraint failure met in each
// write context, and the look-ups that degrade instead of failing.
#include "error/classify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "schema/refusals.h"
#include "schema/test_ledger.h"
#include "test_support.h"

namespace orlith::error {
namespace {

using namespace ::orlith::testing;

// Concepts a and b on 'main', lineage b1, the open interval a -REL-> b.
sqlite::Connection seeded_ledger() {
  // The link is stamped at(2), after both concepts at(1), so every case starts from a ledger that
  // passes its own rules.
  auto conn = testing::fresh_ledger();
  ORLITH_ASSERT_OK(write_concept(conn, "a", at(1)));
  ORLITH_ASSERT_OK(write_concept(conn, "b", at(1)));
  ORLITH_ASSERT_OK(write_branch(conn, "b1"));
  ORLITH_ASSERT_OK(write_link(conn, LinkRow{.recorded_at = at(2)}));
  return conn;
}

// When the write wrongly succeeds, the test is failed here, and a default Error is returned so
// classification can still run.
sqlite::Error failure_of(sqlite::Result<void> result) {
  EXPECT_FALSE(result) << "the write was expected to fail";
  return result ? sqlite::Error{} : result.error();
}

using Write = std::function<sqlite::Result<void>(sqlite::Connection&)>;

Write sql(std::string text) {
  // text is captured by value, so the returned lambda does not depend on the caller's string.
  return [text](sqlite::Connection& conn) { return conn.execute(text); };
}

// The seeded a -REL-> b interval is still open, so a second open interval from at(3) is refused.
const Write kSecondOpen = [](sqlite::Connection& conn) {
  return write_link(conn, LinkRow{.valid_from = at(3), .recorded_at = at(4)});
};
// Moving a's stamp back makes the classifier read a's stored stamp to build the regression error.
const Write kStaleStamp = sql("UPDATE concepts SET recorded_at = '2024-01-01T00:00:01.000000Z' WHERE id = 'a'");
// a lives on 'main', so restating it on b1 crosses lineages.
const Write kRestateOnB1 = [](sqlite::Connection& conn) { return write_concept(conn, "a", at(9), "b1"); };
const Write kDeleteLinks = sql("DELETE FROM links");
// Only the target is missing, so the foreign key failure is traced to "ghost".
const Write kMissingTarget = [](sqlite::Connection& conn) {
  return write_link(conn, LinkRow{.target = "ghost", .valid_to = at(9)});
};
const Write kMissingSource = [](sqlite::Connection& conn) {
  return write_link(conn, LinkRow{.source = "ghost", .valid_to = at(9)});
};
// When both endpoints are missing, the source is the one reported.
const Write kMissingBoth = [](sqlite::Connection& conn) {
  return write_link(conn, LinkRow{.source = "ghost", .target = "phantom", .valid_to = at(9)});
};
const Write kUnknownLineage = [](sqlite::Connection& conn) {
  return write_link(conn, LinkRow{.valid_to = at(9), .branch = "nowhere"});
};
// 'ghost' has no concept row, so the annotation fails its foreign key; only a Reference context
// turns that into not_found.
const Write kAnnotateGhost = sql(
    "INSERT INTO analytics_annotations VALUES ('ghost', 'rank', '1', '2024-01-01T00:00:05.000000Z')");

struct ClassifyCase {
  const char* what;
  Write write;
  ErrorContext context;
  // The expected variant; nullopt means Engine carrying the write's own error.
  std::optional<DbError> expected;
};

TEST(Classify, ContextAndFailureGiveTheVariant) {
  const ErrorContext edge = ErrorContext::Edge{"a", "b", "REL"};
  const ErrorContext stale = ErrorContext::Concept{"a", "2024-01-01T00:00:01.000000Z", "main"};
  const ErrorContext on_b1 = ErrorContext::Concept{"a", "2024-01-01T00:00:09.000000Z", "b1"};
  const ErrorContext del = ErrorContext::Delete{"links"};
  // The same failure maps to a specific variant only in its matching context; in any other context
  // it stays Engine. In the "unreadable" cases the context names "zz", which does not exist, so
  // the found stamp degrades to "" and the old lineage to "?".
  const std::vector<ClassifyCase> cases = {
      {"single open, edge", kSecondOpen, edge, DbError::single_open_violation("a", "b", "REL")},
      {"single open, concept", kSecondOpen, stale, std::nullopt},
      {"stale stamp, concept", kStaleStamp, stale,
       DbError::recorded_at_regression("2024-01-01T00:00:01.000000Z", "2024-01-01T00:00:01.000000Z")},
      {"stale stamp, edge", kStaleStamp, edge, std::nullopt},
      {"stale stamp, concept row unreadable", kStaleStamp, ErrorContext::Concept{"zz", "2024-01-01T00:00:01.000000Z", "main"},
       DbError::recorded_at_regression("2024-01-01T00:00:01.000000Z", "")},
      {"cross lineage, concept", kRestateOnB1, on_b1, DbError::cross_lineage("a", "main", "b1")},
      {"cross lineage, concept row unreadable", kRestateOnB1, ErrorContext::Concept{"zz", "t", "b1"},
       DbError::cross_lineage("zz", "?", "b1")},
      {"physical delete, delete", kDeleteLinks, del, DbError::archive_violation("links")},
      {"physical delete, edge", kDeleteLinks, edge, std::nullopt},
      {"lineage change", sql("UPDATE concepts SET branch_id = 'b1', recorded_at = '2024-01-01T00:00:09.000000Z'"),
       on_b1, std::nullopt},
      {"lineage record update", sql("UPDATE branches SET created_at = created_at"), del, std::nullopt},
      {"lineage record delete", sql("DELETE FROM branches WHERE branch_id = 'b1'"), del, std::nullopt},
      {"missing target", kMissingTarget, ErrorContext::Edge{"a", "ghost", "REL"}, DbError::not_found("ghost")},
      {"missing source, target exists", kMissingSource, ErrorContext::Edge{"ghost", "b", "REL"},
       DbError::not_found("ghost")},
      {"both missing", kMissingBoth, ErrorContext::Edge{"ghost", "phantom", "REL"}, DbError::not_found("ghost")},
      // Both endpoints exist: the failing reference is the lineage, not a node.
      {"unknown lineage, endpoints exist", kUnknownLineage, edge, std::nullopt},
      {"foreign key, reference", kAnnotateGhost, ErrorContext::Reference{"ghost"}, DbError::not_found("ghost")},
      {"foreign key, concept", kAnnotateGhost, stale, std::nullopt},
      {"foreign key, delete", kAnnotateGhost, del, std::nullopt},
      {"check constraint, edge", [](sqlite::Connection& conn) {
         // A bare date with no time part fails the check on valid_from; no context turns that
         // failure into a specific variant.
         return write_link(conn, LinkRow{.valid_from = "2024-01-01", .valid_to = at(9)});
       }, edge, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets its own ledger, so one case's write cannot change another's look-ups.
    auto conn = seeded_ledger();
    sqlite::Error error = failure_of(c.write(conn));
    DbError got = classify(conn, error, c.context);
    // With no expected variant, the fallback is Engine wrapping the exact error the write
    // returned.
    DbError want = c.expected.value_or(DbError::engine(error));
    EXPECT_EQ(got, want) << c.what << ": got " << got.message();
  }
}

TEST(Classify, LineageRefusalsStayEngineWithTheTriggerText) {
  auto conn = seeded_ledger();
  auto error = failure_of(conn.execute("UPDATE branches SET created_at = created_at"));
  DbError got = classify(conn, error, ErrorContext::Delete{"branches"});
  EXPECT_EQ(got.kind(), Kind::Engine);
  // A lineage refusal keeps the Engine kind, with the trigger's own refusal text after "engine: ".
  EXPECT_EQ(got.message(), std::string("engine: ") + std::string(schema::refusals::BRANCH_APPEND_ONLY));
}

TEST(AbortKind, OnlyTriggerRaisesCount) {
  struct Case {
    sqlite::Error error;
    std::optional<AbortKind> kind;
  };
  const std::string single_open(schema::refusals::SINGLE_OPEN);
  // Only extended code 1811 (SQLITE_CONSTRAINT_TRIGGER) counts. The refusal text may sit anywhere
  // in the message, as the prefix and suffix case shows. The same text under 2067 or a plain error
  // code 1 yields nothing.
  const std::vector<Case> cases = {
      {{19, 1811, single_open}, AbortKind::SingleOpen},
      {{19, 1811, "prefix " + single_open + " suffix"}, AbortKind::SingleOpen},
      {{19, 1811, std::string(schema::refusals::BRANCH_APPEND_ONLY)}, AbortKind::BranchAppendOnly},
      {{19, 1811, "orlith: something else"}, std::nullopt},
      {{19, 2067, single_open}, std::nullopt},  // a UNIQUE failure quoting the text
      {{1, 1, single_open}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(abort_kind(c.error), c.kind) << c.error.message;
}

// A Reference context maps the foreign key failure to not_found without a look-up. An Edge context
// has to look up its endpoints, and when that look-up fails the result falls back to Engine.
TEST(Classify, FailedLookUpOfAForeignKeyIsEngine) {
  // No concepts table: the endpoint look-up itself fails.
  auto conn = ORLITH_ASSERT_OK(sqlite::Connection::open_memory());
  const sqlite::Error error{19, 787, "FOREIGN KEY constraint failed"};
  EXPECT_EQ(classify(conn, error, ErrorContext::Edge{"a", "b", "REL"}), DbError::engine(error));
  EXPECT_EQ(classify(conn, error, ErrorContext::Reference{"a"}), DbError::not_found("a"));
  // When the look-up fails, missing_endpoint reports no missing endpoint rather than an error.
  EXPECT_FALSE(missing_endpoint(conn, "a", "b"));
}

// a is written at(7) inside an open transaction, then at(6) is refused. The look-up reads at(7),
// the state just before the refused statement. Classifying leaves the transaction open, so the
// caller still decides whether to roll it back.
TEST(Classify, LookUpsSeeTheStateBeforeTheRefusedStatement) {
  auto conn = seeded_ledger();
  ORLITH_ASSERT_OK(conn.execute("BEGIN IMMEDIATE"));
  ORLITH_ASSERT_OK(write_concept(conn, "a", at(7)));
  auto error = failure_of(write_concept(conn, "a", at(6)));
  EXPECT_EQ(classify(conn, error, ErrorContext::Concept{"a", at(6), "main"}),
            DbError::recorded_at_regression(at(6), at(7)));
  EXPECT_TRUE(conn.in_transaction());
  ORLITH_ASSERT_OK(conn.execute("ROLLBACK"));
}

}  // namespace
}  // namespace orlith::error
