// The chunked rebuild of links_current across handles: an archive session, lineage
// archiving or rehydration committed through another handle on the same file between
// the build's steps abandons the build, as one through the building handle does, and
// so does another handle's build, which lays the one shadow table afresh.
#include "connection/shadow_driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connection/handle_ledger.h"
#include "integrity/audit.h"
#include "util/timestamp.h"

namespace orlith::connection {
namespace {

namespace shadow = integrity::shadow;
using testing::concept_row;
using testing::quiet;

constexpr int kSources = 300;  // two fills: 256 sources, then 44
const std::string kLongAgo = "2020-01-01T00:00:00.000000Z";
const std::string kEnded = "2021-01-01T00:00:00.000000Z";

// Every row of links_current, one line each, in key order.
std::string current_rows(Database& db) {
  auto reader = ORLITH_ASSERT_OK(db.lease_reader());
  auto rows = ORLITH_ASSERT_OK(reader->query_value(
      "SELECT group_concat(line, '\n') FROM (SELECT source_id || ' ' || target_id || ' ' || valid_to || ' ' || "
      "recorded_at || ' ' || branch_id AS line FROM links_current ORDER BY 1)"));
  return rows && std::holds_alternative<std::string>(*rows) ? std::get<std::string>(*rows) : std::string();
}

// Two handles on one file, sharing one clock. Through `a`: concept x, retired and
// archived; then an edge s<n> -> t for each of kSources sources, its interval already
// ended (an archive session takes it), and lineage "side" with an edge of its own.
struct TwoHandles {
  ::orlith::testing::TempDir dir;
  std::shared_ptr<util::clock::FakeClock> clock =
      std::make_shared<util::clock::FakeClock>(ORLITH_ASSERT_OK(util::timestamp::parse("2024-01-01T00:00:00Z")));
  Database a = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("k.db"), quiet().with_clock(clock)));
  Database b = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("k.db"), quiet().with_clock(clock)));

  TwoHandles() {
    auto x = concept_row("x", kLongAgo);
    x.valid_to = kEnded;
    x.retired = true;
    ORLITH_ASSERT_OK(a.upsert_concept(x));
    EXPECT_EQ(ORLITH_ASSERT_OK(a.archive(clock->peek())).concepts_archived, 1u);

    std::vector<ConceptUpsert> nodes;
    for (const char* id : {"t", "u", "v"}) nodes.push_back(concept_row(id, kLongAgo));
    for (int n = 0; n < kSources; ++n) nodes.push_back(concept_row(fmt::format("s{:03}", n), kLongAgo));
    EXPECT_EQ(a.write_concepts_with(std::move(nodes)).value_or(0), static_cast<std::size_t>(kSources + 3));
    std::vector<graph::edge::EdgeAssertion> edges;
    for (int n = 0; n < kSources; ++n) {
      auto e = graph::edge::EdgeAssertion::make(fmt::format("s{:03}", n), "t", "KNOWS");
      e.valid_from = kLongAgo;
      e.valid_to = kEnded;
      edges.push_back(std::move(e));
    }
    ORLITH_ASSERT_OK(a.write_bulk_atomic(std::move(edges)));
    ORLITH_ASSERT_OK(a.fork("side", "main"));
    auto side = graph::edge::EdgeAssertion::make("u", "v", "KNOWS");
    side.valid_from = kLongAgo;
    ORLITH_ASSERT_OK(a.assert_edge(side.on_branch("side")));
  }

  ~TwoHandles() {
    EXPECT_TRUE(std::move(b).close().has_value());
    EXPECT_TRUE(std::move(a).close().has_value());
  }
};

TEST(ChunkedRebuild, AnotherHandlesSessionBetweenStepsAbandonsTheBuild) {
  using Session = std::function<void(TwoHandles&)>;
  const Session archive = [](TwoHandles& h) {
    EXPECT_EQ(ORLITH_ASSERT_OK(h.b.archive(h.clock->peek())).links_archived, static_cast<std::uint64_t>(kSources));
  };
  struct Case {
    const char* what;
    std::vector<Session> sessions;
    const char* counted;
  };
  const Case cases[] = {
      // The copied intervals leave the ledger: swapped in, they would be ghosts.
      {"archive session", {archive}, "1"},
      {"two archive sessions", {archive, [](TwoHandles& h) { ORLITH_ASSERT_OK(h.b.archive(h.clock->peek())); }}, "2"},
      {"lineage archiving", {[](TwoHandles& h) { ORLITH_ASSERT_OK(h.b.archive_branch("side")); }}, "1"},
      {"rehydration",
       {[](TwoHandles& h) {
         EXPECT_EQ(ORLITH_ASSERT_OK(h.b.rehydrate({"x"})).concepts_rehydrated, 1u);
       }},
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoHandles h;
    auto begun = std::get<shadow::Begun>(ORLITH_ASSERT_OK(h.a.shadow_step(shadow::Begin{})));
    auto first =
        std::get<shadow::Filled>(ORLITH_ASSERT_OK(h.a.shadow_step(shadow::Fill{std::nullopt, std::nullopt})));
    ASSERT_EQ(first.next, "s255");
    for (const Session& session : c.sessions) session(h);
    std::optional<std::string> cursor = first.next;
    while (cursor) {
      cursor = std::get<shadow::Filled>(ORLITH_ASSERT_OK(h.a.shadow_step(shadow::Fill{cursor, std::nullopt}))).next;
    }
    const std::string before = current_rows(h.a);

    auto swapped = h.a.shadow_step(begun.to_swap());
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().kind(), error::Kind::RebuildInterrupted);
    EXPECT_EQ(swapped.error().message(),
              std::string("chunked rebuild abandoned: ") + c.counted +
                  " archive session(s) committed during the shadow build; their deletions are invisible to a "
                  "catch-up keyed on recorded_at. Re-run rebuild_current_chunked.");
    EXPECT_EQ(current_rows(h.a), before);
    EXPECT_EQ(ORLITH_ASSERT_OK(h.a.with_reader(integrity::audit::audit_current)), 0u);
    EXPECT_EQ(ORLITH_ASSERT_OK(ORLITH_ASSERT_OK(h.a.lease_reader())->query_int64(
                  "SELECT COUNT(*) FROM sqlite_master WHERE name = 'links_current_shadow'")),
              0);
    // Run again, the rebuild finds nothing moving and swaps.
    EXPECT_EQ(ORLITH_ASSERT_OK(h.a.rebuild_current_chunked()).drift_after, 0u);
    EXPECT_EQ(current_rows(h.a), before);
  }
}

TEST(ChunkedRebuild, AnotherHandlesBuildBetweenStepsAbandonsTheBuild) {
  // Handle a's build has laid the shadow table and filled a chunk when handle b's build
  // lays the table afresh. Before b's swap, a's next fill would have copied its chunk
  // into b's table (b's fills then meet the rows as a key conflict); after it, a's fill
  // finds no shadow table at all. Either way a's build ends as interrupted, and no build
  // swaps in a table another one wrote into.
  for (const bool before_b_swaps : {true, false}) {
    SCOPED_TRACE(before_b_swaps ? "a fills before b swaps" : "a fills after b swapped");
    TwoHandles h;
    const std::string before = current_rows(h.a);
    auto a_begun = std::get<shadow::Begun>(ORLITH_ASSERT_OK(h.a.shadow_step(shadow::Begin{})));
    auto a_fill = [&](std::optional<std::string> cursor) {
      return h.a.shadow_step(shadow::Fill{std::move(cursor), a_begun.schema_cookie});
    };
    auto first = std::get<shadow::Filled>(ORLITH_ASSERT_OK(a_fill(std::nullopt)));

    auto b_begun = std::get<shadow::Begun>(ORLITH_ASSERT_OK(h.b.shadow_step(shadow::Begin{})));
    auto b_first = std::get<shadow::Filled>(
        ORLITH_ASSERT_OK(h.b.shadow_step(shadow::Fill{std::nullopt, b_begun.schema_cookie})));
    if (before_b_swaps) {
      auto a_next = a_fill(first.next);
      ASSERT_FALSE(a_next);
      EXPECT_EQ(a_next.error().kind(), error::Kind::RebuildInterrupted);
      // a took the table with it, so b's build ends too; run again, it swaps.
      auto b_next = h.b.shadow_step(shadow::Fill{b_first.next, b_begun.schema_cookie});
      ASSERT_FALSE(b_next);
      EXPECT_EQ(b_next.error().kind(), error::Kind::RebuildInterrupted);
      EXPECT_EQ(ORLITH_ASSERT_OK(h.b.rebuild_current_chunked()).rows_rebuilt, static_cast<std::uint64_t>(kSources + 1));
    } else {
      std::optional<std::string> b_cursor = b_first.next;
      while (b_cursor) {
        b_cursor = std::get<shadow::Filled>(
                       ORLITH_ASSERT_OK(h.b.shadow_step(shadow::Fill{b_cursor, b_begun.schema_cookie})))
                       .next;
      }
      EXPECT_EQ(std::get<shadow::Swapped>(ORLITH_ASSERT_OK(h.b.shadow_step(b_begun.to_swap()))).rows,
                static_cast<std::uint64_t>(kSources + 1));
      auto a_next = a_fill(first.next);
      ASSERT_FALSE(a_next);
      EXPECT_EQ(a_next.error().kind(), error::Kind::RebuildInterrupted);
    }
    auto a_swap = h.a.shadow_step(a_begun.to_swap());
    ASSERT_FALSE(a_swap);
    EXPECT_EQ(a_swap.error().kind(), error::Kind::RebuildInterrupted);
    EXPECT_EQ(current_rows(h.a), before);
    EXPECT_EQ(ORLITH_ASSERT_OK(h.a.with_reader(integrity::audit::audit_current)), 0u);
    EXPECT_EQ(ORLITH_ASSERT_OK(ORLITH_ASSERT_OK(h.a.lease_reader())->query_int64(
                  "SELECT COUNT(*) FROM sqlite_master WHERE name = 'links_current_shadow'")),
              0);
  }
}

}  // namespace
}  // namespace orlith::connection
