// The chunked bulk writes: the size steering, the loop's stops and reports against a
// scripted actor, and the four writes against a real ledger.
#include "connection/bulk.h"

#include <gtest/gtest.h>

#include <array>

#include <string>
#include <vector>

#include "connection/database.h"
#include "connection/handle_ledger.h"
#include "test_support.h"

namespace orlith::connection {
namespace {

using testing::concept_row;
using testing::quiet;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(NextChunkSize, SteersTowardTheBudget) {
  struct Case {
    std::size_t current;
    nanoseconds elapsed;
    std::size_t ceiling;
    std::size_t want;
  };
  const Case cases[] = {
      {90, milliseconds(6), 90, 40},       // over budget: 90 % of what would have fit
      {40, milliseconds(1), 90, 50},       // under half: a quarter more
      {600, milliseconds(30), 600, 54},
      {70, nanoseconds(3'000'001), 70, 62},
      {70, milliseconds(1), 70, 70},       // growth clamped to the ceiling
      {30, milliseconds(1), 30, 30},       // a floor above the ceiling yields the ceiling
      {30, milliseconds(60), 30, 30},
      {0, nanoseconds(0), 90, 35},         // 0 counts as 1, grows to 2, raised to the floor
      {50, milliseconds(2), 90, 50},       // between half and the whole budget: kept
      {50, milliseconds(3), 90, 50},       // exactly the budget is not over it
      {90, milliseconds(10'000), 90, 35},  // far over: the floor
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_chunk_size(c.current, c.elapsed, CHUNK_BUDGET, CHUNK_FLOOR, c.ceiling), c.want)
        << c.current << " rows held " << c.elapsed.count() << " ns";
  }
  // A huge size does not overflow on growth or shrinkage.
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(next_chunk_size(huge, nanoseconds(1), CHUNK_BUDGET, 1, huge), huge);
  EXPECT_LT(next_chunk_size(huge, milliseconds(6), CHUNK_BUDGET, 1, huge), huge);
}

// A scripted actor: answers each chunk with its length held `held`, or fails chunk
// number `fail_at` (1-based).
struct Script {
  explicit Script(nanoseconds held = nanoseconds(0), std::size_t fail_at = 0) : held(held), fail_at(fail_at) {}
  nanoseconds held;
  std::size_t fail_at;
  std::vector<std::size_t> sizes;
  std::function<void()> during;  // runs while a chunk is "in flight"

  auto sender() {
    return [this](std::vector<int> chunk) -> Result<ChunkOutcome> {
      sizes.push_back(chunk.size());
      if (during) during();
      if (sizes.size() == fail_at) return std::unexpected(DbError::not_found("x"));
      return ChunkOutcome{chunk.size(), held};
    };
  }
};

TEST(RunChunked, ChunkSizesFollowTheHold) {
  struct Case {
    nanoseconds held;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {milliseconds(1), {90, 90, 20}},
      {milliseconds(6), {90, 40, 35, 35}},
  };
  for (const auto& c : cases) {
    Script script(c.held);
    std::vector<BulkProgress> seen;
    auto control = BulkControl().on_progress([&](BulkProgress p) { seen.push_back(p); });
    auto written = run_chunked(std::vector<int>(200), CHUNK_ROWS_EDGES, control, script.sender());
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, 200u);
    EXPECT_EQ(script.sizes, c.want);
    ASSERT_EQ(seen.size(), c.want.size());
    std::size_t sum = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      sum += c.want[i];
      EXPECT_EQ(seen[i], (BulkProgress{sum, 200, c.want[i], c.held}));
    }
  }
}

TEST(RunChunked, StopsReportWhatEarlierChunksCommitted) {
  CancelToken raised;
  raised.cancel();

  // An empty list sends nothing and reports nothing, even when cancelled.
  Script empty;
  int reports = 0;
  auto counting = BulkControl().cancel_with(raised).on_progress([&](BulkProgress) { ++reports; });
  EXPECT_EQ(run_chunked(std::vector<int>{}, 90, counting, empty.sender()), BulkResult(0u));
  EXPECT_TRUE(empty.sizes.empty());
  EXPECT_EQ(reports, 0);

  // Cancelled before the call: nothing sent.
  Script before;
  auto cancelled = run_chunked(std::vector<int>(5), 90, BulkControl().cancel_with(raised), before.sender());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), (error::BulkInterrupted{DbError::bulk_cancelled(), 0}));
  EXPECT_TRUE(before.sizes.empty());

  // Raised during the second chunk: the third is never sent.
  CancelToken token;
  Script midway(milliseconds(2));
  midway.during = [&] {
    if (midway.sizes.size() == 2) token.cancel();
  };
  auto stopped = run_chunked(std::vector<int>(100), 30, BulkControl().cancel_with(token), midway.sender());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), (error::BulkInterrupted{DbError::bulk_cancelled(), 60}));
  EXPECT_EQ(midway.sizes.size(), 2u);

  // Raised while the last chunk is in flight: the call completes.
  CancelToken late;
  Script last(milliseconds(2));
  last.during = [&] {
    if (last.sizes.size() == 2) late.cancel();
  };
  EXPECT_EQ(run_chunked(std::vector<int>(60), 30, BulkControl().cancel_with(late), last.sender()), BulkResult(60u));

  // The third chunk fails: written is the first two chunks'.
  Script failing(milliseconds(2), 3);
  auto failed = run_chunked(std::vector<int>(200), 40, BulkControl(), failing.sender());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (error::BulkInterrupted{DbError::not_found("x"), 80}));
}

TEST(BulkWrites, TheFourKindsReachTheLedger) {
  testing::TempDir dir;
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("b.db"), quiet()));
  std::vector<ConceptUpsert> concepts;
  for (int i = 0; i < 150; ++i) {
    concepts.push_back(concept_row("c" + std::to_string(1000 + i), "2024-01-01T00:00:00Z"));
  }
  std::vector<BulkProgress> seen;
  auto control = BulkControl().on_progress([&](BulkProgress p) { seen.push_back(p); });
  EXPECT_EQ(db.write_concepts_with(concepts, control), BulkResult(150u));
  ASSERT_GE(seen.size(), 3u);  // at most 70 a chunk
  EXPECT_EQ(seen.back().written, 150u);
  EXPECT_EQ(seen.front().rows, 70u);

  std::vector<graph::edge::EdgeAssertion> edges;
  for (int i = 0; i + 1 < 150; ++i) {
    auto e = graph::edge::EdgeAssertion::make("c" + std::to_string(1000 + i), "c" + std::to_string(1001 + i), "NEXT");
    e.valid_from = "2024-02-01T00:00:00Z";
    edges.push_back(std::move(e));
  }
  EXPECT_EQ(db.bulk_import_with(edges), BulkResult(149u));

  auto model = ORLITH_ASSERT_OK(vector::model::ModelName::make("mini"));
  ORLITH_ASSERT_OK(db.register_model(model, 2));
  std::vector<vector::upsert::EmbeddingRow> vectors;
  for (int i = 0; i < 40; ++i) vectors.push_back({"c" + std::to_string(1000 + i), {1.0f, float(i)}});
  EXPECT_EQ(db.upsert_embeddings_with(model, vectors), BulkResult(40u));

  std::vector<Annotation> notes{{"c1000", "kcore.shell", "2"}, {"c1001", "kcore.shell", "3"}};
  EXPECT_EQ(db.write_analytics_annotations_with(notes), BulkResult(2u));

  {
    auto r = ORLITH_ASSERT_OK(db.lease_reader());
    EXPECT_EQ(ORLITH_ASSERT_OK(r->query_int64("SELECT COUNT(*) FROM concepts")), 150);
    EXPECT_EQ(ORLITH_ASSERT_OK(r->query_int64("SELECT COUNT(*) FROM links_current")), 149);
    EXPECT_EQ(ORLITH_ASSERT_OK(r->query_int64("SELECT COUNT(*) FROM embeddings_mini")), 40);
    EXPECT_EQ(ORLITH_ASSERT_OK(r->query_int64("SELECT COUNT(*) FROM analytics_annotations")), 2);
    // One stamp per chunk: the 150 concepts share at least three and at most five.
    auto stamps = ORLITH_ASSERT_OK(r->query_int64("SELECT COUNT(DISTINCT recorded_at) FROM concepts"));
    EXPECT_GE(stamps, 3);
    EXPECT_LE(stamps, 5);
  }
  ORLITH_ASSERT_OK(std::move(db).close());
}

TEST(BulkWrites, ValidationAndFailedChunksStopTheCall) {
  testing::TempDir dir;
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("v.db"), quiet()));
  // An invalid row wins over a raised token, and nothing is sent.
  CancelToken raised;
  raised.cancel();
  auto rows = std::vector<ConceptUpsert>{concept_row("ok", "2024-01-01T00:00:00Z"),
                                         concept_row("bad|id", "2024-01-01T00:00:00Z")};
  auto refused = db.write_concepts_with(rows, BulkControl().cancel_with(raised));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.kind(), error::Kind::InvalidId);
  EXPECT_EQ(refused.error().written, 0u);
  auto cancelled =
      db.write_concepts_with({concept_row("ok", "2024-01-01T00:00:00Z")}, BulkControl().cancel_with(raised));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().error.kind(), error::Kind::BulkCancelled);
  EXPECT_EQ(ORLITH_ASSERT_OK(ORLITH_ASSERT_OK(db.lease_reader())->query_int64("SELECT COUNT(*) FROM concepts")), 0);

  // An annotation naming no concept fails its chunk; the earlier chunk stays.
  std::vector<Annotation> notes;
  ORLITH_ASSERT_OK(db.upsert_concept(concept_row("a", "2024-01-01T00:00:00Z")));
  for (int i = 0; i < 600; ++i) notes.push_back({"a", "l" + std::to_string(i), "1"});
  notes.push_back({"ghost", "l", "1"});
  auto failed = db.write_analytics_annotations_with(notes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error, DbError::not_found("ghost"));
  EXPECT_EQ(failed.error().written, 600u);
  EXPECT_EQ(ORLITH_ASSERT_OK(
                ORLITH_ASSERT_OK(db.lease_reader())->query_int64("SELECT COUNT(*) FROM analytics_annotations")),
            600);
  ORLITH_ASSERT_OK(std::move(db).close());
}

// A repeated edge in one chunk shares the chunk's stamp with the first: the chunk is
// refused naming both intervals. In a later chunk it carries a later stamp and is a
// newer belief of the same interval, as from a second call.
TEST(BulkWrites, ARepeatedEdgeIsRefusedInItsChunkAndRestatedAcrossChunks) {
  const auto next = [](int i) {
    auto e = graph::edge::EdgeAssertion::make("n" + std::to_string(i), "n" + std::to_string(i + 1), "NEXT");
    e.valid_from = "2024-02-01T00:00:00.000000Z";
    e.valid_to = "2024-03-01T00:00:00.000000Z";
    return e;
  };
  const auto with = [](graph::edge::EdgeAssertion e, double weight, std::string properties) {
    e.weight = weight;
    e.properties = std::move(properties);
    return e;
  };
  const struct {
    const char* name;
    graph::edge::EdgeAssertion repeat;
  } repeats[] = {
      {"the same row", next(0)},
      {"another weight", with(next(0), 0.5, "{}")},
      {"other properties", with(next(0), 1.0, R"({"src":"x"})")},
  };
  const std::size_t first_chunk = 90;  // the edges' start size, also their ceiling
  for (const auto& r : repeats) {
    for (const std::size_t at : {std::size_t{5}, first_chunk}) {
      const std::string name = std::string(r.name) + " at " + std::to_string(at);
      testing::TempDir dir;
      auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("r.db"), quiet()));
      std::vector<ConceptUpsert> nodes;
      for (int i = 0; i <= 100; ++i) nodes.push_back(concept_row("n" + std::to_string(i), "2024-01-01T00:00:00Z"));
      ASSERT_EQ(db.write_concepts_with(nodes), BulkResult(nodes.size())) << name;
      std::vector<graph::edge::EdgeAssertion> edges;
      for (int i = 0; i < 100; ++i) edges.push_back(next(i));
      edges[at] = r.repeat;

      auto written = db.bulk_import_with(edges);
      std::optional<ReaderPool::Lease> reader(ORLITH_ASSERT_OK(db.lease_reader()));
      if (at < first_chunk) {
        ASSERT_FALSE(written) << name;
        EXPECT_EQ(written.error().error, DbError::overlapping_interval(error::Overlap::make(
                                             "n0", "n1", "NEXT", {next(0).valid_from, next(0).valid_to},
                                             {next(0).valid_from, next(0).valid_to}, true)))
            << name << ": " << written.error().error.message();
        EXPECT_EQ(written.error().written, 0u) << name;
        EXPECT_EQ(ORLITH_ASSERT_OK((*reader)->query_int64("SELECT COUNT(*) FROM links")), 0) << name;
      } else {
        EXPECT_EQ(written, BulkResult(100u)) << name;
        EXPECT_EQ(ORLITH_ASSERT_OK((*reader)->query_int64("SELECT COUNT(*) FROM links WHERE source_id = 'n0'")), 2)
            << name;
        // The later chunk's belief is the current one.
        const std::array<sqlite::Value, 2> current{r.repeat.weight, r.repeat.properties};
        EXPECT_EQ(ORLITH_ASSERT_OK((*reader)->query_int64(
                      "SELECT weight = ?1 AND properties = ?2 FROM links_current WHERE source_id = 'n0'", current)),
                  1)
            << name;
      }
      reader.reset();
      ORLITH_ASSERT_OK(std::move(db).close());
    }
  }
}

}  // namespace
}  // namespace orlith::connection
