// Lineage diffs on a ledger file: what a fork changed against its parent and back,
// what does not count as a difference, and the lineage refusals.
#include "branch/diff.h"

#include <gtest/gtest.h>

#include <array>

#include "../temporal/archive_ledger.h"

namespace orlith::branch {
namespace {

using testing::ArchiveLedger;
using testing::sec;

using ::orlith::testing::kOpenEnd;
constexpr char kFrom[] = "2020-01-01T00:00:00.000000Z";
constexpr char kLater[] = "2022-01-01T00:00:00.000000Z";

void link(ArchiveLedger& l, const char* s, const char* t, const std::string& stamp, const char* to, double weight,
          const char* properties, const char* branch) {
  const std::array<sqlite::Value, 7> p{std::string(s), std::string(t), stamp, std::string(to),
                                       weight, std::string(properties), std::string(branch)};
  ORLITH_ASSERT_OK(l.conn().execute(
      "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, valid_to, weight, properties, "
      "branch_id) VALUES (?1, ?2, 'REL', '2020-01-01T00:00:00.000000Z', ?3, ?4, ?5, ?6, ?7)",
      p));
}

Divergence row(const char* s, const char* t, const char* to, double weight, const char* branch) {
  return {s, t, "REL", kFrom, to, weight, branch};
}

std::vector<Divergence> run(ArchiveLedger& l, const char* a, const char* b) {
  return ORLITH_ASSERT_OK(diff(l.conn(), BranchId(a), BranchId(b)));
}

TEST(Diff, OneLineageRunsNoStatement) {
  ArchiveLedger l;
  for (const char* id : {"a", "b"}) l.concept_row(id, sec(1));
  link(l, "a", "b", sec(2), kOpenEnd, 1.0, "{}", "main");
  // A diff statement would fail on the renamed table; none runs.
  ORLITH_ASSERT_OK(l.conn().execute("ALTER TABLE links_current RENAME TO elsewhere"));
  EXPECT_TRUE(run(l, "main", "main").empty());
}

// main before the fork at 10: a>b, a>c and b>c. Then f closes a>b, restates a>c with
// other properties only and b>c with another weight; main adds a>d.
TEST(Diff, ForkAgainstItsParentAndBack) {
  ArchiveLedger l;
  for (const char* id : {"a", "b", "c", "d"}) l.concept_row(id, sec(1));
  link(l, "a", "b", sec(2), kOpenEnd, 1.0, "{}", "main");
  link(l, "a", "c", sec(2), kOpenEnd, 1.0, R"({"k":1})", "main");
  link(l, "b", "c", sec(2), kOpenEnd, 1.0, "{}", "main");
  l.fork("f", "main", sec(10));
  link(l, "a", "b", sec(11), kLater, 1.0, "{}", "f");
  link(l, "a", "c", sec(11), kOpenEnd, 1.0, R"({"k":2})", "f");
  link(l, "b", "c", sec(11), kOpenEnd, 2.0, "{}", "f");
  link(l, "a", "d", sec(12), kOpenEnd, 1.0, "{}", "main");

  EXPECT_EQ(run(l, "f", "main"),
            (std::vector<Divergence>{row("a", "b", kLater, 1.0, "f"), row("b", "c", kOpenEnd, 2.0, "f")}));
  EXPECT_EQ(run(l, "main", "f"),
            (std::vector<Divergence>{row("a", "b", kOpenEnd, 1.0, "main"), row("a", "d", kOpenEnd, 1.0, "main"),
                                     row("b", "c", kOpenEnd, 1.0, "main")}));
  EXPECT_TRUE(run(l, "f", "f").empty());
  EXPECT_TRUE(run(l, "main", "main").empty());

  // A grandchild inherits f's view as it stood at its fork, reporting f as the writer.
  l.fork("g", "f", sec(13));
  EXPECT_EQ(run(l, "g", "main"),
            (std::vector<Divergence>{row("a", "b", kLater, 1.0, "f"), row("b", "c", kOpenEnd, 2.0, "f")}));
  EXPECT_TRUE(run(l, "g", "f").empty());
}

TEST(Diff, UnknownLineagesAreNamedAFirst) {
  ArchiveLedger l;
  l.fork("f", "main", sec(10));
  struct Case {
    const char* a;
    const char* b;
    const char* named;
  };
  for (const Case& c : std::vector<Case>{{"x", "y", "x"}, {"main", "y", "y"}, {"x", "f", "x"}}) {
    auto r = diff(l.conn(), BranchId(c.a), BranchId(c.b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DbError::unknown_branch(c.named)) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace orlith::branch
