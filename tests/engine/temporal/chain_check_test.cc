// Snapshot chain checks: the comparison of two states (what disagrees, in which
// order, where the samples are cut), the choice of the two newest snapshots, and the
// link and full checks on a ledger file with good and tampered snapshots.
#include "temporal/chain_check.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "archive_ledger.h"
#include "temporal/archive.h"
#include "temporal/cadence.h"
#include "temporal/replay.h"
#include "temporal/snapshot.h"
#include "util/log.h"

namespace orlith::temporal::replay {
namespace {

using namespace ::orlith::testing;

// Adds or replaces concept `id` with content "body", keeping its id field equal to the map key.
void put(MaterializedState& state, const std::string& id, const std::string& title = "t",
         std::optional<std::string> model = std::nullopt) {
  state.concepts[id] = NodeAttributes{id, title, "body", std::move(model)};
}

// The anchors differ (7 against 9), yet the check does not diverge. The anchors are reported, not
// compared.
TEST(ChainCheckCompare, IdenticalStatesAgreeAndDuplicateEdgesCountOnce) {
  MaterializedState composed = MaterializedState::empty(sec(5));
  composed.seq_anchor = 7;
  put(composed, "a");
  put(composed, "b", "t", "m");
  composed.edges = {rel("a", "b"), rel("a", "b"), rel("b", "a", sec(9))};
  MaterializedState folded = composed;
  folded.seq_anchor = 9;
  folded.concepts["a"].id = "something else";  // the id field is not compared

  // The first argument comes back as check.at.
  const ChainCheck check = ChainCheck::compare(sec(5), composed, folded);
  EXPECT_FALSE(check.diverged());
  EXPECT_FALSE(check.truncated);
  EXPECT_EQ(check.at, sec(5));
  EXPECT_EQ(check.composed_anchor, 7);
  EXPECT_EQ(check.folded_anchor, 9);
  EXPECT_EQ(check.composed_concepts, 2u);
  EXPECT_EQ(check.folded_concepts, 2u);
  // Three edges are listed, but the two identical a>b beliefs count as one, so 2.
  EXPECT_EQ(check.composed_edges, 2u);
  EXPECT_EQ(check.folded_edges, 2u);
}

TEST(ChainCheckCompare, ConceptsDisagreeByPresenceAndText) {
  MaterializedState composed = MaterializedState::empty(sec(5));
  MaterializedState folded = MaterializedState::empty(sec(5));
  struct Case {
    std::string id;
    std::optional<NodeAttributes> composed, folded;
    bool disagrees;
  };
  const NodeAttributes base{"x", "title", "body", std::nullopt};
  auto with = [&](auto change) {
    NodeAttributes a = base;
    change(a);
    return a;
  };
  // Every case shares the NodeAttributes id "x", which is not compared, so only presence, title,
  // content and model decide.
  const std::vector<Case> cases{
      {"same", base, base, false},
      {"only-folded", std::nullopt, base, true},
      {"only-composed", base, std::nullopt, true},
      {"title", base, with([](auto& a) { a.title = "other"; }), true},
      {"content", base, with([](auto& a) { a.content = "other"; }), true},
      {"model-absent-present", base, with([](auto& a) { a.embedding_model = "m"; }), true},
      {"model-differs", with([](auto& a) { a.embedding_model = "m"; }), with([](auto& a) { a.embedding_model = "n"; }),
       true},
      {"model-same", with([](auto& a) { a.embedding_model = "m"; }), with([](auto& a) { a.embedding_model = "m"; }),
       false},
      {"A-upper-sorts-first", std::nullopt, base, true},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.composed) composed.concepts[c.id] = *c.composed;
    if (c.folded) folded.concepts[c.id] = *c.folded;
    if (c.disagrees) expected.push_back(c.id);
  }
  // A std::string sort is byte order, so this list matches compare's ordering:
  // "A-upper-sorts-first" leads because 'A' sorts before any lowercase letter.
  std::sort(expected.begin(), expected.end());

  const ChainCheck check = ChainCheck::compare(sec(5), composed, folded);
  EXPECT_TRUE(check.diverged());
  EXPECT_EQ(check.concept_disagreements, expected);
  EXPECT_EQ(check.concept_disagreements.front(), "A-upper-sorts-first");
  EXPECT_TRUE(check.edge_disagreements.empty());
  EXPECT_FALSE(check.truncated);
  // Seven cases put a value on the composed side and eight on the folded side ("only-folded" and
  // "A-upper-sorts-first" have no composed value; "only-composed" has no folded one).
  EXPECT_EQ(check.composed_concepts, 7u);
  EXPECT_EQ(check.folded_concepts, 8u);
}

// Only the end of a>b changes. Its key, source|target|REL|valid_from|lineage|end, differs in the
// last field, so it is listed once for each side, with the sec(3) key first in the expected order.
TEST(ChainCheckCompare, AChangedEndShowsOnceForEachSide) {
  MaterializedState composed = MaterializedState::empty(sec(5));
  MaterializedState folded = MaterializedState::empty(sec(5));
  composed.edges = {rel("a", "b"), rel("c", "d")};
  folded.edges = {rel("a", "b", sec(3)), rel("c", "d")};

  const ChainCheck check = ChainCheck::compare(sec(5), composed, folded);
  const std::string key = fmt::format("a|b|REL|{}|main|", kValidFrom);
  EXPECT_EQ(check.edge_disagreements, (std::vector<std::string>{key + sec(3), key + kOpenEnd}));
  EXPECT_TRUE(check.concept_disagreements.empty());
  EXPECT_EQ(check.composed_edges, 2u);
  EXPECT_EQ(check.folded_edges, 2u);
}

// The cases sit on either side of a sample cap of 32. Thirty-two of either kind leave truncated
// false, while 33 concepts or 40 edges set it.
TEST(ChainCheckCompare, ListsAreCutToTheirFirstSampleInByteOrder) {
  struct Case {
    int concepts;
    int edges;
    bool truncated;
  };
  for (const Case& c : {Case{32, 0, false}, Case{33, 0, true}, Case{0, 32, false}, Case{0, 40, true}}) {
    MaterializedState composed = MaterializedState::empty(sec(5));
    MaterializedState folded = MaterializedState::empty(sec(5));
    // Written in descending order, so the sample can only be right if it was sorted.
    for (int i = c.concepts - 1; i >= 0; --i) put(folded, fmt::format("c{:02}", i));
    // These edges exist only in composed, just as the concepts above exist only in folded, so
    // every one disagrees.
    for (int i = c.edges - 1; i >= 0; --i) composed.edges.push_back(rel(fmt::format("s{:02}", i), "t"));

    const ChainCheck check = ChainCheck::compare(sec(5), composed, folded);
    const SCOPED_TRACE(fmt::format("{} concepts, {} edges", c.concepts, c.edges));
    EXPECT_EQ(check.truncated, c.truncated);
    // The listed sample has at most 32 entries. With 33 concepts it is c00 through c31, so its
    // last entry is c31.
    const int concepts_listed = std::min(c.concepts, 32);
    const int edges_listed = std::min(c.edges, 32);
    EXPECT_EQ(check.concept_disagreements.size(), static_cast<std::size_t>(concepts_listed));
    EXPECT_EQ(check.edge_disagreements.size(), static_cast<std::size_t>(edges_listed));
    if (concepts_listed > 0) {
      EXPECT_EQ(check.concept_disagreements.back(), fmt::format("c{:02}", concepts_listed - 1));
    }
    if (edges_listed > 0) {
      // An edge key begins with its source text and a "|", so the last sampled edge is s31 when 40
      // were written.
      EXPECT_TRUE(check.edge_disagreements.back().starts_with(fmt::format("s{:02}|", edges_listed - 1)));
    }
    EXPECT_TRUE(std::is_sorted(check.edge_disagreements.begin(), check.edge_disagreements.end()));
    // The counts are the full sizes, not the samples'.
    EXPECT_EQ(check.folded_concepts, static_cast<std::uint64_t>(c.concepts));
    EXPECT_EQ(check.composed_edges, static_cast<std::uint64_t>(c.edges));
  }
}

class ChainOnLedger : public ::testing::Test {
 protected:
  // Each test starts from the ledger abc_history writes and a snapshot directory that does not yet
  // exist.
  void SetUp() override {
    abc_history(l_);
    dir_ = scratch_.path() / "snaps";
  }

  // What the log says at `ts`, saved as a snapshot.
  MaterializedState save_folded(const std::string& ts) {
    // Folded straight from the log, with neither an archive nor snapshots to start from.
    auto state = ORLITH_ASSERT_OK(reconstruct(l_.conn(), ts, std::nullopt, std::nullopt));
    l_.save_snapshot(dir_, state);
    return state;
  }
  // A state no log row explains: one concept named `marker`, at anchor `seq`.
  void save_marker(std::int64_t seq, const std::string& ts, const std::string& marker) {
    // The anchor and contents are set by hand, so the saved file can claim any seq and hold any
    // concept.
    MaterializedState state = MaterializedState::empty(ts);
    state.seq_anchor = seq;
    put(state, marker);
    l_.save_snapshot(dir_, state);
  }
  std::filesystem::path file(std::int64_t seq) const { return dir_ / snapshot::file_name(seq); }
  // Lineages are read without an archive; two_newest_snapshots filters its candidates with them.
  snapshot::LedgerLineages lineages() { return ORLITH_ASSERT_OK(snapshot::LedgerLineages::read(l_.conn(), std::nullopt)); }

  ArchiveLedger l_;
  testing::TempDir scratch_;
  std::filesystem::path dir_;
};

TEST_F(ChainOnLedger, NoLinkWithoutTwoSnapshotsAndNoWordAboutIt) {
  log::ScopedCapture capture;
  // dir_ has not been created yet at this point.
  EXPECT_FALSE(two_newest_snapshots(dir_, lineages()));  // missing
  std::filesystem::create_directories(dir_);
  EXPECT_FALSE(two_newest_snapshots(dir_, lineages()));  // empty
  save_folded(sec(2));
  { std::ofstream(dir_ / "notes.txt") << "x"; }
  // The stray text file is not a snapshot, so one snapshot is still too few.
  EXPECT_FALSE(two_newest_snapshots(dir_, lineages()));  // one snapshot
  EXPECT_FALSE(ORLITH_ASSERT_OK(verify_last_link(l_.conn(), dir_, std::nullopt)));
  EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(ChainOnLedger, ASecondFileOfOneAnchorIsPassedOver) {
  save_marker(5, sec(2), "five");
  // Two files now hold anchor 5, and the second one is passed over, so no pair forms. Once anchor
  // 3 exists, the pair is (3, 5), with the older anchor first.
  std::filesystem::copy_file(file(5), file(7));  // holds anchor 5 under the name of 7
  EXPECT_FALSE(two_newest_snapshots(dir_, lineages()));
  save_marker(3, sec(1), "three");
  auto pair = two_newest_snapshots(dir_, lineages());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first.seq_anchor, 3);
  EXPECT_EQ(pair->second.seq_anchor, 5);
}

TEST_F(ChainOnLedger, AnUnreadableNewestFileIsSkippedWithAWarning) {
  save_marker(9, sec(3), "nine");
  save_marker(7, sec(2), "seven");
  save_marker(5, sec(1), "five");
  { std::ofstream(file(9), std::ios::app | std::ios::binary) << "tail"; }

  log::ScopedCapture capture;
  auto pair = two_newest_snapshots(dir_, lineages());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first.seq_anchor, 5);
  EXPECT_EQ(pair->second.seq_anchor, 7);
  auto lines = warnings(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("skipping snapshot \"" + file(9).string() + "\" for the link check: ")) << lines[0];
  EXPECT_EQ(capture.events()[0].target, "orlith::temporal::replay");
}

TEST_F(ChainOnLedger, AFaithfulLinkAgrees) {
  save_folded(sec(1));
  const MaterializedState newer = save_folded(sec(3));
  auto check = ORLITH_ASSERT_OK(verify_last_link(l_.conn(), dir_, std::nullopt));
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->diverged());
  EXPECT_EQ(check->at, sec(3));
  // Both sides report anchor 6, the one stored in the newer snapshot folded at sec(3).
  EXPECT_EQ(check->composed_anchor, 6);
  EXPECT_EQ(check->folded_anchor, 6);
  EXPECT_EQ(check->composed_concepts, 3u);
  EXPECT_EQ(check->composed_edges, newer.edges.size());
}

TEST_F(ChainOnLedger, ANewestSnapshotThatIsNotItsFoldDiverges) {
  save_folded(sec(1));
  // The newest file says a>b is still open and holds a concept no row wrote.
  MaterializedState wrong = ORLITH_ASSERT_OK(reconstruct(l_.conn(), sec(2), std::nullopt, std::nullopt));
  wrong.timestamp = sec(3);
  wrong.seq_anchor = 6;
  put(wrong, "ghost");
  l_.save_snapshot(dir_, wrong);

  auto check = ORLITH_ASSERT_OK(verify_last_link(l_.conn(), dir_, std::nullopt));
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->diverged());
  EXPECT_EQ(check->concept_disagreements, std::vector<std::string>{"ghost"});
  const std::string key = fmt::format("a|b|REL|{}|main|", kValidFrom);
  EXPECT_EQ(check->edge_disagreements, (std::vector<std::string>{key + sec(30), key + kOpenEnd}));
  // Composed is the file's side (three concepts plus "ghost") and folded is the rederived side
  // (three).
  EXPECT_EQ(check->composed_concepts, 4u);
  EXPECT_EQ(check->folded_concepts, 3u);
}

TEST_F(ChainOnLedger, ARederivationThatNeedsTheArchiveFailsWithoutOne) {
  save_folded(sec(1));
  save_folded(sec(2));
  // Rows were removed from the hot log, so before its newest stamp only the archive
  // can answer.
  ORLITH_ASSERT_OK(l_.conn().execute("UPDATE log_integrity SET rows_removed = 1 WHERE id = 1"));
  // With no archive path given, the rederivation cannot read the removed rows and fails as
  // ReplayCorrupt.
  auto check = verify_last_link(l_.conn(), dir_, std::nullopt);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().kind(), error::Kind::ReplayCorrupt);
}

TEST_F(ChainOnLedger, FullCheckWithoutSnapshotsFoldsBothSidesFromTheStart) {
  // Since dir_ is empty, both sides fold from the log's start, land on the same anchor, and report
  // `at` as the requested instant.
  auto check = ORLITH_ASSERT_OK(verify_snapshot_chain(l_.conn(), sec(9), l_.cold_path(), dir_));
  EXPECT_FALSE(check.diverged());
  EXPECT_EQ(check.at, sec(9));
  EXPECT_EQ(check.composed_anchor, check.folded_anchor);
  EXPECT_EQ(check.composed_concepts, 3u);
}

TEST_F(ChainOnLedger, FullCheckFindsAnInheritedDefect) {
  // The link between 2 and 3 is faithful to a bad anchor 1; only the full fold sees it.
  save_marker(4, sec(1), "ghost");
  auto at3 = ORLITH_ASSERT_OK(reconstruct(l_.conn(), sec(3), std::nullopt, dir_));
  l_.save_snapshot(dir_, at3);
  EXPECT_FALSE(ORLITH_ASSERT_OK(verify_last_link(l_.conn(), dir_, std::nullopt))->diverged());

  auto check = ORLITH_ASSERT_OK(verify_snapshot_chain(l_.conn(), sec(9), l_.cold_path(), dir_));
  EXPECT_TRUE(check.diverged());
  EXPECT_EQ(check.concept_disagreements, (std::vector<std::string>{"a", "b", "c", "ghost"}));
}

TEST_F(ChainOnLedger, FullCheckReadsThePresentArchiveOnBothSides) {
  save_folded(sec(1));
  // After this archive call the hot log no longer answers sec(2), as the assertion below confirms.
  // Both sides must then read the archive, and they still agree, with anchor 5.
  ORLITH_ASSERT_OK(archive::archive(l_.conn(), sec(5), sec(6), l_.cold_path()));
  ASSERT_FALSE(ORLITH_ASSERT_OK(hot_log_answers_for(l_.conn(), sec(2))));
  auto check = ORLITH_ASSERT_OK(verify_snapshot_chain(l_.conn(), sec(2), l_.cold_path(), dir_));
  EXPECT_FALSE(check.diverged());
  EXPECT_EQ(check.composed_concepts, 3u);
  EXPECT_EQ(check.composed_edges, 2u);
  EXPECT_EQ(check.composed_anchor, 5);
}

// A check that needs the archive names the path where none lies, and what lies there:
// nothing, or a link to nothing. The log gap mark says rows left the hot log.
TEST_F(ChainOnLedger, AChecksNeedOfAMissingArchiveNamesItsPath) {
  save_folded(sec(1));
  save_folded(sec(2));
  ORLITH_ASSERT_OK(l_.conn().execute("UPDATE log_integrity SET rows_removed = 1 WHERE id = 1"));
  // The expected error carries code 0 and a message naming the path plus archive_hint. Both checks
  // must return it exactly.
  const DbError missing = DbError::replay_corrupt(
      0, "archive database file \"" + l_.cold_path() + "\" does not exist; " + archive_hint(l_.conn()));
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling);
    // A symlink whose target does not exist makes std::filesystem::exists false, so it counts as
    // missing in the same way as no file.
    if (dangling) std::filesystem::create_symlink(l_.cold_path() + ".gone", l_.cold_path());
    auto full = verify_snapshot_chain(l_.conn(), sec(2), l_.cold_path(), dir_);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), missing);
    auto link = verify_last_link(l_.conn(), dir_, l_.cold_path());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), missing);
  }
}

// A ledger that never moved anything out needs no archive: with nothing at its archive
// path, snapshots are measured, written and found as without one, and both checks run.
TEST_F(ChainOnLedger, ALedgerThatNeverArchivedNeedsNothingAtItsArchivePath) {
  // Nothing lies at the archive path, yet reading lineages with that path gives the same bound as
  // reading them without it.
  const OptionalPath archive = l_.cold_path();
  ASSERT_FALSE(std::filesystem::exists(l_.cold_path()));
  EXPECT_EQ(ORLITH_ASSERT_OK(snapshot::LedgerLineages::read(l_.conn(), archive)).bound(), lineages().bound());
  ORLITH_ASSERT_OK(snapshot::write_snapshot(l_.conn(), dir_, sec(1), archive));
  ORLITH_ASSERT_OK(snapshot::write_snapshot(l_.conn(), dir_, sec(3), archive));
  // The two snapshots written through the absent archive path can still be found as an anchor for
  // sec(3).
  ASSERT_TRUE(snapshot_anchor(l_.conn(), dir_, sec(3), archive));
  EXPECT_FALSE(ORLITH_ASSERT_OK(verify_last_link(l_.conn(), dir_, archive))->diverged());
  EXPECT_FALSE(ORLITH_ASSERT_OK(verify_snapshot_chain(l_.conn(), sec(2), l_.cold_path(), dir_)).diverged());
}

}  // namespace
}  // namespace orlith::temporal::replay
