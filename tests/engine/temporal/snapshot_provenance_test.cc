// Which snapshots may anchor a fold of a ledger: only its own, of its lineages as they
// live now. A snapshot of another ledger sharing the directory (or of an earlier ledger
// at the same path) and one written before snapshots named their ledger never anchor.
#include "temporal/snapshot_provenance.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temporal/archive_ledger.h"
#include "temporal/cadence.h"
#include "temporal/reconstruct.h"
#include "temporal/snapshot.h"
#include "temporal/snapshot_bytes.h"
#include "temporal/snapshot_codec.h"
#include "util/log.h"

namespace orlith::temporal::snapshot {
namespace {

using replay::MaterializedState;
using replay::NodeAttributes;
using namespace ::orlith::testing;

std::string trunk_created(ArchiveLedger& l) { return l.text("SELECT created_at FROM branches WHERE branch_id = 'main'"); }

// Two ledgers whose snapshot directories are one ("x.db" and "x.sqlite" both use
// "x_snapshots"; a ledger created again at a deleted one's path finds its files): the
// other ledger's snapshot is skipped with a warning, and the fold starts from the log.
TEST(ForeignSnapshots, AnotherLedgersSnapshotNeverAnchors) {
  testing::TempDir shared;
  const auto dir = shared.path() / "x_snapshots";
  ArchiveLedger other;
  other.concept_row("old", sec(1));
  other.concept_row("older", sec(2));
  const auto file = ORLITH_ASSERT_OK(write_snapshot(other.conn(), dir, sec(5), std::nullopt));

  ArchiveLedger l;
  l.concept_row("new", sec(1));
  log::ScopedCapture capture;
  const MaterializedState state = ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(9), std::nullopt, dir));
  EXPECT_EQ(state, ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(9), std::nullopt, std::nullopt)));
  EXPECT_EQ(state.concepts.count("old"), 0u);
  EXPECT_EQ(warnings(capture), std::vector<std::string>{"skipping snapshot \"" + file.string() +
                                                        "\": it was folded from another ledger (its trunk was "
                                                        "created at " + trunk_created(other) +
                                                        ", this ledger's at " + trunk_created(l) + ")"});
}

// f is forked at 10. Each case writes one file and asks whether it anchors l's folds.
TEST(ForeignSnapshots, WhatAFileMustSayToAnchor) {
  testing::TempDir scratch;
  ArchiveLedger l;
  l.concept_row("a", sec(1));
  l.fork("f", "main", sec(10));
  const std::string ledger = trunk_created(l);
  const auto lineages = ORLITH_ASSERT_OK(LedgerLineages::read(l.conn(), std::nullopt));

  const std::string path = scratch.file(file_name(1));

  struct Case {
    const char* name;
    std::optional<Provenance> provenance;  // none: a file of format 4
    std::optional<error::Kind> refused;    // none: it anchors
    std::string reason;
    bool outdated = false;
    std::string instant = sec(20);  // the state's
  };
  const Provenance own = lineages.at(sec(20));
  const std::vector<Case> cases = {
      {"this ledger's", own, std::nullopt, ""},
      {"before the fork: f is not among its lineages", lineages.at(sec(9)), std::nullopt, "", false, sec(9)},
      {"another ledger's", Provenance{"2001-01-01T00:00:00.000000Z", sec(20), own.lineages},
       error::Kind::SnapshotIncompatible,
       "it was folded from another ledger (its trunk was created at 2001-01-01T00:00:00.000000Z, this ledger's at " +
           ledger + ")"},
      {"format 4", std::nullopt, error::Kind::SnapshotIncompatible,
       "it was written before snapshots named their ledger, so it cannot show that it was folded from this one"},
      {"a lineage archived since", Provenance{ledger, sec(20), {{"f", sec(10)}, {"g", sec(11)}}},
       error::Kind::SnapshotIncompatible,
       "the lineages it was folded from are no longer the ones that live (a lineage was archived since)", true},
      {"f of an earlier creation", Provenance{ledger, sec(20), {{"f", sec(3)}}}, error::Kind::SnapshotIncompatible,
       "the lineages it was folded from are no longer the ones that live (a lineage was archived since)", true},
      {"another instant than its state's", lineages.at(sec(19)), error::Kind::SnapshotCorrupt,
       "its provenance names the instant " + sec(19) + " but it holds the state at " + sec(20)},
  };
  for (const Case& c : cases) {
    MaterializedState state = MaterializedState::empty(c.instant);
    state.seq_anchor = 1;
    state.concepts.emplace("a", NodeAttributes{"a", "title a", "body", std::nullopt});
    if (c.provenance) {
      ORLITH_ASSERT_OK(save_snapshot(scratch.path(), state, *c.provenance));
    } else {
      testing::write_file(path, testing::file_around(encode_state(state)));
    }
    auto anchor = load_anchor(path, lineages);
    if (!c.refused) {
      ASSERT_TRUE(anchor) << c.name << ": " << anchor.error().error.message();
      EXPECT_EQ(*anchor, state) << c.name;
      continue;
    }
    ASSERT_FALSE(anchor) << c.name;
    EXPECT_EQ(anchor.error().error.kind(), *c.refused) << c.name;
    EXPECT_EQ(*anchor.error().error.text("path"), path) << c.name;
    EXPECT_EQ(*anchor.error().error.text("reason"), c.reason) << c.name;
    EXPECT_EQ(anchor.error().outdated, c.outdated) << c.name;
  }
}

}  // namespace
}  // namespace orlith::temporal::snapshot
