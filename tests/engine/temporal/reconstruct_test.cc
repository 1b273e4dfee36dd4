// Reconstruction on ledger files: the hot-log reach and its refusals, cold folds after
// real archive sessions agreeing with what the hot log said before them, the detach on
// every path, snapshot anchors chosen and skipped, and reconstruction on a lineage.
#include "temporal/reconstruct.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "temporal/archive.h"
#include "temporal/cadence.h"
#include "temporal/replay.h"
#include "temporal/snapshot.h"
#include "archive_ledger.h"
#include "temporal/journal_fault.h"
#include "util/log.h"

namespace orlith::temporal::replay {
namespace {

using namespace ::orlith::testing;

std::vector<std::string> concept_ids(const MaterializedState& state) {
  std::vector<std::string> ids;
  for (const auto& [id, attrs] : state.concepts) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(ReconstructAt, EmptyLogAndInstantsBeforeHistoryPredateIt) {
  ArchiveLedger l;
  auto empty = ORLITH_ASSERT_OK(reconstruct(l.conn(), sec(5), std::nullopt, std::nullopt));
  MaterializedState expected = MaterializedState::empty(sec(5));
  expected.predates_recorded_history = true;
  EXPECT_EQ(empty, expected);

  abc_history(l);
  auto before = ORLITH_ASSERT_OK(reconstruct(l.conn(), sec(0), std::nullopt, std::nullopt));
  expected.timestamp = sec(0);
  EXPECT_EQ(before, expected);
}

TEST(ReconstructAt, ReachOfAnIntactLog) {
  ArchiveLedger l;
  abc_history(l);
  // Any file of non-zero size counts as an archive being there.
  {
    std::ofstream(l.cold_path()) << "x";
  }
  struct Case {
    std::string ts;
    bool archive;
    HotLogReach reach;
  };
  for (const Case& c : std::vector<Case>{
           {sec(0), false, HotLogReach::Empty},
           {sec(2), false, HotLogReach::Hot},
           {sec(3), false, HotLogReach::Hot},
           {sec(9), false, HotLogReach::Hot},
           {sec(0), true, HotLogReach::Cold},
           {sec(2), true, HotLogReach::Cold},
           {sec(3), true, HotLogReach::Hot},
       }) {
    OptionalPath path;
    if (c.archive) path = l.cold_path();
    EXPECT_EQ(ORLITH_ASSERT_OK(hot_log_reach(l.conn(), c.ts, path)), c.reach) << c.ts << " " << c.archive;
    // The question the as-of reads ask never looks at the archive file.
    EXPECT_TRUE(ORLITH_ASSERT_OK(hot_log_answers_for(l.conn(), c.ts))) << c.ts;
  }
}

TEST(ReconstructAt, MissingIntegrityRowMakesThePastCold) {
  ArchiveLedger l;
  abc_history(l);
  ORLITH_ASSERT_OK(l.conn().execute("DELETE FROM log_integrity"));
  EXPECT_EQ(ORLITH_ASSERT_OK(hot_log_reach_within(l.conn(), sec(0))), HotLogReach::Cold);
  EXPECT_EQ(ORLITH_ASSERT_OK(hot_log_reach_within(l.conn(), sec(2))), HotLogReach::Cold);
  EXPECT_EQ(ORLITH_ASSERT_OK(hot_log_reach_within(l.conn(), sec(3))), HotLogReach::Hot);
  EXPECT_FALSE(ORLITH_ASSERT_OK(hot_log_answers_for(l.conn(), sec(2))));
}

TEST(ReconstructAt, ArchiveHints) {
  ArchiveLedger l;
  EXPECT_EQ(archive_hint(l.conn()), "the hot log is empty");
  abc_history(l);
  // Rows 1 and 2 gone from a log of 6: 4 rows left, from seq_id 3.
  ORLITH_ASSERT_OK(l.conn().execute("DROP TRIGGER trg_txlog_guard_delete"));
  ORLITH_ASSERT_OK(l.conn().execute("DELETE FROM transaction_log WHERE seq_id <= 2"));
  EXPECT_EQ(archive_hint(l.conn()),
            "2 log rows have been archived out of this database; the hot log now begins at seq_id 3 (" + sec(1) + ")");
  ORLITH_ASSERT_OK(l.conn().execute("ALTER TABLE transaction_log RENAME TO moved"));
  EXPECT_EQ(archive_hint(l.conn()), "the hot log could not be inspected for an archive horizon");
}

// After an archive session the hot log alone no longer answers the past; with the
// archive attached every instant must read exactly as it did before the session.
TEST(ReconstructAt, ColdFoldAfterAnArchiveSessionAgreesWithTheHotLogBefore) {
  ArchiveLedger l;
  abc_history(l);
  l.retire_concept("c", sec(4), sec(4));
  std::vector<MaterializedState> before;
  for (int s = 0; s <= 5; ++s) before.push_back(ORLITH_ASSERT_OK(reconstruct(l.conn(), sec(s), std::nullopt, std::nullopt)));

  auto report = ORLITH_ASSERT_OK(archive::archive(l.conn(), sec(5), sec(6), l.cold_path()));
  ASSERT_GT(report.log_entries_archived, 0u);
  EXPECT_FALSE(ORLITH_ASSERT_OK(hot_log_answers_for(l.conn(), sec(2))));
  EXPECT_TRUE(ORLITH_ASSERT_OK(hot_log_answers_for(l.conn(), sec(4))));

  // An anchor taken before the session: the cold fold adds only what follows it.
  testing::TempDir snaps;
  l.save_snapshot(snaps.path(), before[1]);
  for (int s = 1; s <= 5; ++s) {
    auto after = ORLITH_ASSERT_OK(reconstruct(l.conn(), sec(s), l.cold_path(), std::nullopt));
    EXPECT_EQ(after, before[s]) << s;
    auto anchored = ORLITH_ASSERT_OK(reconstruct(l.conn(), sec(s), l.cold_path(), snaps.path()));
    EXPECT_EQ(anchored, before[s]) << s;
  }
  // Before all history, with the archive there: folded from both logs to nothing.
  auto genesis = ORLITH_ASSERT_OK(reconstruct(l.conn(), sec(0), l.cold_path(), std::nullopt));
  EXPECT_EQ(genesis, MaterializedState::empty(sec(0)));
  EXPECT_FALSE(genesis.predates_recorded_history);
  // Nothing stays attached.
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'cold'"), 0);
}

TEST(ReconstructAt, ColdReachWithoutAReadableArchiveIsRefused) {
  ArchiveLedger l;
  abc_history(l);
  ORLITH_ASSERT_OK(archive::archive(l.conn(), sec(5), sec(6), l.cold_path()));
  const std::string hint = archive_hint(l.conn());
  ASSERT_NE(hint.find("archived out of this database"), std::string::npos) << hint;
  testing::TempDir other;
  const std::string missing = other.file("gone.db");
  const std::string empty = other.file("empty.db");
  { std::ofstream touch(empty); }

  struct Case {
    OptionalPath path;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "state at " + sec(2) + " predates the hot log and no archive path was given; " + hint},
           {missing, "archive database file \"" + missing + "\" does not exist; " + hint},
           {empty, "archive database file \"" + empty + "\" is empty; " + hint},
       }) {
    for (bool on_lineage : {false, true}) {
      auto r = on_lineage ? reconstruct_on(l.conn(), sec(2), branch::BranchId("main"), c.path, std::nullopt)
                          : reconstruct(l.conn(), sec(2), c.path, std::nullopt);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), error::Kind::ReplayCorrupt);
      EXPECT_EQ(r.error().unsigned_field("seq"), 0u);
      ASSERT_NE(r.error().text("reason"), nullptr);
      EXPECT_EQ(*r.error().text("reason"), c.reason);
    }
  }
}

// An archive file that holds no log reads as an empty archive: one laid by no session
// (a database without tables), and one whose first session was killed at its commit,
// leaving a hot journal that the first read rolls back, emptying the file. The ledger
// gave up nothing, so every past instant reads as the hot log alone says.
TEST(ReconstructAt, AnArchiveWithoutALogReadsAsEmpty) {
  struct Case {
    const char* what;
    std::function<void(ArchiveLedger&)> leave;
  };
  const Case cases[] = {
      {"a database without tables",
       [](ArchiveLedger& l) {
         auto cold = ORLITH_ASSERT_OK(sqlite::Connection::open(l.cold_path(), sqlite::OpenMode::ReadWriteCreate));
         ORLITH_ASSERT_OK(cold.execute("PRAGMA user_version = 1"));
       }},
      {"a first session killed at the archive's commit",
       [](ArchiveLedger& l) {
         l.close();  // no connection may cross the fork
         const pid_t child = ::fork();
         ASSERT_NE(child, -1);
         if (child == 0) {
           JournalFault fault(l.cold_path(), JournalFault::Act::KillBeforeDelete);
           // As the writer opens it: the first session's attach creates the archive.
           auto conn = sqlite::Connection::open(l.path(), sqlite::OpenMode::ReadWriteCreate);
           if (conn && conn->configure_ledger({})) (void)archive::archive(*conn, sec(5), sec(12), l.cold_path());
           ::_exit(3);  // the fault never came
         }
         int status = 0;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
         l.reopen();
         ASSERT_TRUE(std::filesystem::exists(l.cold_path() + "-journal"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveLedger l;
    abc_history(l);
    l.fork("f", "main", sec(10));
    l.link_row("c", "a", sec(11), kOpenEnd, "f");
    const auto whole = ORLITH_ASSERT_OK(reconstruct(l.conn(), sec(2), std::nullopt, std::nullopt));
    const auto on_fork = ORLITH_ASSERT_OK(reconstruct_on(l.conn(), sec(2), branch::BranchId("f"), std::nullopt, std::nullopt));
    c.leave(l);
    ASSERT_TRUE(archive::archive_present(l.cold_path()));

    EXPECT_EQ(ORLITH_ASSERT_OK(reconstruct(l.conn(), sec(2), l.cold_path(), std::nullopt)), whole);
    EXPECT_EQ(ORLITH_ASSERT_OK(reconstruct_on(l.conn(), sec(2), branch::BranchId("f"), l.cold_path(), std::nullopt)),
              on_fork);
    // The next session lays the archive as if it were new.
    ORLITH_ASSERT_OK(archive::archive(l.conn(), sec(5), sec(12), l.cold_path()));
    EXPECT_EQ(ORLITH_ASSERT_OK(reconstruct(l.conn(), sec(2), l.cold_path(), std::nullopt)), whole);
  }
}

// A cold fold attaches the archive on a connection of its own, so nothing on the
// caller's connection reaches it: a transaction open there (which kept an archive
// attached to it locked, so its detach failed) neither changes the result nor leaves
// the archive attached.
TEST(ReconstructAt, ColdFoldsAttachOnAConnectionOfTheirOwn) {
  ArchiveLedger l;
  abc_history(l);
  ArchiveLedger fork_ledger;
  abc_history(fork_ledger);
  fork_ledger.fork("f", "main", sec(10));
  fork_ledger.link_row("c", "a", sec(11), kOpenEnd, "f");
  for (ArchiveLedger* ledger : {&l, &fork_ledger}) {
    const bool on_lineage = ledger == &fork_ledger;
    auto expected = ORLITH_ASSERT_OK(reconstruct(ledger->conn(), sec(2), std::nullopt, std::nullopt));
    ORLITH_ASSERT_OK(archive::archive(ledger->conn(), sec(5), sec(12), ledger->cold_path()));

    log::ScopedCapture capture;
    ORLITH_ASSERT_OK(ledger->conn().execute("BEGIN"));
    auto state = ORLITH_ASSERT_OK(
        on_lineage ? reconstruct_on(ledger->conn(), sec(2), branch::BranchId("f"), ledger->cold_path(), std::nullopt)
                   : reconstruct(ledger->conn(), sec(2), ledger->cold_path(), std::nullopt));
    EXPECT_EQ(ledger->count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'cold'"), 0);
    ORLITH_ASSERT_OK(ledger->conn().execute("COMMIT"));
    EXPECT_EQ(state.edges, expected.edges);
    EXPECT_TRUE(warnings(capture).empty());
  }
}

// A cold file written before lineages: its log has no branch_id, so its rows are the
// trunk's and join a lineage fold only where "main" is a member.
TEST(ReconstructAt, LegacyColdLogFoldsAsTheTrunk) {
  ArchiveLedger l;
  l.concept_row("a", sec(5));
  l.concept_row("b", sec(5));
  ORLITH_ASSERT_OK(l.conn().execute("INSERT INTO branches VALUES ('solo', NULL, NULL, '" + sec(5) + "')"));
  l.fork("f", "main", sec(8));
  l.link_row("b", "a", sec(9), kOpenEnd, "f");
  {
    auto cold = ORLITH_ASSERT_OK(sqlite::Connection::open(l.cold_path(), sqlite::OpenMode::ReadWriteCreate));
    ORLITH_ASSERT_OK(cold.execute(
        "CREATE TABLE transaction_log (seq_id INTEGER PRIMARY KEY, table_name TEXT, entity_id TEXT, "
        "operation TEXT, payload TEXT, recorded_at TEXT)"));
    const std::string payload = R"({"v":2,"source_id":"a","target_id":"b","edge_type":"REL","valid_from":")" +
                                std::string(kValidFrom) + R"(","valid_to":")" + kOpenEnd + R"(","weight":1.0})";
    const std::array<sqlite::Value, 2> p{payload, sec(3)};
    ORLITH_ASSERT_OK(cold.execute("INSERT INTO transaction_log VALUES (-1, 'links', 'k', 'I', ?1, ?2)", p));
  }

  auto whole = ORLITH_ASSERT_OK(reconstruct(l.conn(), sec(9), l.cold_path(), std::nullopt));
  EXPECT_EQ(whole.edges, (std::vector<EdgeBelief>{rel("b", "a", kOpenEnd, "f")}));  // sec(9) is hot's newest
  auto past = ORLITH_ASSERT_OK(reconstruct(l.conn(), sec(8), l.cold_path(), std::nullopt));
  EXPECT_EQ(past.edges, (std::vector<EdgeBelief>{rel("a", "b")}));

  struct Case {
    std::string branch;
    std::vector<EdgeBelief> edges;
  };
  for (const Case& c : std::vector<Case>{{"main", {rel("a", "b")}}, {"f", {rel("a", "b")}}, {"solo", {}}}) {
    auto state = ORLITH_ASSERT_OK(reconstruct_on(l.conn(), sec(8), branch::BranchId(c.branch), l.cold_path(), std::nullopt));
    EXPECT_EQ(state.edges, c.edges) << c.branch;
  }
}

class SnapshotAnchors : public ::testing::Test {
 protected:
  void SetUp() override {
    abc_history(l_);
    dir_ = scratch_.path() / "snaps";
  }

  // A snapshot at `seq` taken at `ts`, holding a concept that no log row mentions, so a
  // result holding it shows which file anchored it.
  void save(std::int64_t seq, const std::string& ts, const std::string& marker) {
    MaterializedState state = MaterializedState::empty(ts);
    state.seq_anchor = seq;
    state.concepts.emplace(marker, NodeAttributes{marker, marker, "", std::nullopt});
    l_.save_snapshot(dir_, state);
  }
  std::filesystem::path file(std::int64_t seq) const { return dir_ / snapshot::file_name(seq); }

  ArchiveLedger l_;
  testing::TempDir scratch_;
  std::filesystem::path dir_;
};

TEST_F(SnapshotAnchors, NewestUsableAnchorIsChosenAndOthersSkipped) {
  save(100, sec(40), "s100");  // taken after the instant: dropped without a word
  save(80, sec(2), "s80");     // another format version
  save(70, sec(2), "s70");     // damaged
  save(3, sec(2), "s3");
  save(50, sec(2), "s50");
  {
    std::fstream f(file(80), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4);
    f.put(3);
  }
  { std::ofstream(file(70), std::ios::app | std::ios::binary) << "tail"; }
  { std::ofstream(dir_ / "42.snap.tmp") << "x"; }
  { std::ofstream(dir_ / "notes.txt") << "x"; }

  log::ScopedCapture capture;
  auto state = ORLITH_ASSERT_OK(reconstruct(l_.conn(), sec(2), std::nullopt, dir_));
  EXPECT_EQ(concept_ids(state), (std::vector<std::string>{"s50"}));  // log rows up to 50 are the anchor's
  EXPECT_EQ(state.seq_anchor, 50);
  EXPECT_EQ(state.timestamp, sec(2));
  auto lines = warnings(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("skipping snapshot \"" + file(80).string() + "\": snapshot is format v3", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("skipping unreadable snapshot \"" + file(70).string() + "\": ", 0), 0u) << lines[1];
}

// A snapshot taken after the instant is passed over on its provenance: its payload is
// neither checked nor decompressed, so damage there costs no warning until an instant
// it could anchor.
TEST_F(SnapshotAnchors, LaterSnapshotsAreNotReadPastTheirProvenance) {
  save(100, sec(40), "s100");
  save(90, sec(30), "s90");
  save(50, sec(3), "s50");
  for (std::int64_t seq : {100, 90}) {
    std::fstream f(file(seq), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1, std::ios::end);
    f.put('\x7f');
  }
  log::ScopedCapture capture;
  auto state = ORLITH_ASSERT_OK(reconstruct(l_.conn(), sec(3), std::nullopt, dir_));
  EXPECT_EQ(concept_ids(state), (std::vector<std::string>{"s50"}));
  EXPECT_TRUE(warnings(capture).empty());

  auto later = ORLITH_ASSERT_OK(reconstruct(l_.conn(), sec(45), std::nullopt, dir_));
  EXPECT_EQ(concept_ids(later), (std::vector<std::string>{"s50"}));
  auto lines = warnings(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("skipping unreadable snapshot \"" + file(100).string() + "\": ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("skipping unreadable snapshot \"" + file(90).string() + "\": ", 0), 0u) << lines[1];
}

TEST_F(SnapshotAnchors, AnchorTakesOnlyTheLogAfterIt) {
  // Anchored at seq 4 (a, b, c and a>b folded): the log adds b>c and the closing of a>b.
  auto at4 = ORLITH_ASSERT_OK(fold(l_.conn(), sec(1), HOT_FOLD));
  at4.timestamp = sec(1);
  ASSERT_EQ(at4.seq_anchor, 4);
  l_.save_snapshot(dir_, at4);
  auto from_anchor = ORLITH_ASSERT_OK(reconstruct(l_.conn(), sec(9), std::nullopt, dir_));
  auto from_genesis = ORLITH_ASSERT_OK(reconstruct(l_.conn(), sec(9), std::nullopt, std::nullopt));
  EXPECT_EQ(from_anchor, from_genesis);
  EXPECT_EQ(from_anchor.edges, (std::vector<EdgeBelief>{rel("a", "b", sec(30)), rel("b", "c")}));
}

// A log whose stamps run against its seq_ids, as two writers left it when each took its
// stamp before the write lock: b>c committed after a>b, stamped before it. An anchor
// taken between the two stamps holds b>c and reaches seq 5, so a fold from it alone
// would never see a>b. Through the hot log, and through the archive once a>b's first
// version has moved there.
TEST(AnchorsOnALogOutOfOrder, ReadsThroughTheAnchorAreNoDifferent) {
  struct Case {
    const char* name;
    bool archived;
  };
  for (const Case& c : {Case{"hot", false}, Case{"cold", true}}) {
    SCOPED_TRACE(c.name);
    ArchiveLedger l;
    testing::TempDir scratch;
    const std::filesystem::path dir = scratch.path() / "snaps";
    for (const char* id : {"a", "b", "c"}) l.concept_row(id, sec(1));
    l.link_row("a", "b", sec(30));  // seq 4
    l.link_row("b", "c", sec(10));  // seq 5
    l.link_row("a", "b", sec(50), sec(55));  // seq 6: a>b closed
    auto written = ORLITH_ASSERT_OK(snapshot::write_snapshot(l.conn(), dir, sec(20), std::nullopt));
    ASSERT_EQ(snapshot::seq_from_filename(written), 5);
    OptionalPath cold;
    if (c.archived) {
      ORLITH_ASSERT_OK(archive::archive(l.conn(), sec(45), sec(56), l.cold_path()));
      ASSERT_EQ(l.cold_count("SELECT COUNT(*) FROM transaction_log WHERE seq_id = 4"), 1);
      cold = l.cold_path();
    }
    for (const std::string& at : {sec(40), sec(59)}) {
      auto through = ORLITH_ASSERT_OK(reconstruct(l.conn(), at, cold, dir));
      auto folded = ORLITH_ASSERT_OK(reconstruct(l.conn(), at, cold, std::nullopt));
      EXPECT_EQ(through.edges, folded.edges) << at;
      EXPECT_EQ(through.concepts, folded.concepts) << at;
    }
    auto at40 = ORLITH_ASSERT_OK(reconstruct(l.conn(), sec(40), cold, dir));
    EXPECT_EQ(at40.edges, (std::vector<EdgeBelief>{rel("a", "b"), rel("b", "c")}));
    // Before the row it misses, the anchor still serves.
    auto at25 = ORLITH_ASSERT_OK(reconstruct(l.conn(), sec(25), cold, dir));
    EXPECT_EQ(at25.seq_anchor, 5);
    EXPECT_EQ(at25.edges, (std::vector<EdgeBelief>{rel("b", "c")}));
  }
}

TEST_F(SnapshotAnchors, MissingDirectoryAndEmptyReachAreSilent) {
  save(50, sec(0), "s50");
  log::ScopedCapture capture;
  auto none = ORLITH_ASSERT_OK(reconstruct(l_.conn(), sec(9), std::nullopt, scratch_.path() / "nowhere"));
  EXPECT_EQ(none, ORLITH_ASSERT_OK(reconstruct(l_.conn(), sec(9), std::nullopt, std::nullopt)));
  // An anchor found for an instant before the log is dropped with the rest.
  auto early = ORLITH_ASSERT_OK(reconstruct(l_.conn(), sec(0), std::nullopt, dir_));
  EXPECT_TRUE(early.predates_recorded_history);
  EXPECT_TRUE(early.concepts.empty());
  EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(SnapshotAnchors, OnTheOnlyLineageReconstructOnIsReconstruct) {
  save(4, sec(1), "s4");
  auto on = ORLITH_ASSERT_OK(reconstruct_on(l_.conn(), sec(9), branch::BranchId("main"), std::nullopt, dir_));
  EXPECT_EQ(on, ORLITH_ASSERT_OK(reconstruct(l_.conn(), sec(9), std::nullopt, dir_)));
  EXPECT_EQ(on.concepts.count("s4"), 1u);
}

// main: a>b and a>c from second 1; f forks at 10; main then adds a>d and closes a>b;
// f restates a>c with another end and adds concept x with x>a; "solo" is a second root.
class ReconstructOn : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"a", "b", "c", "d"}) l_.concept_row(id, sec(1));
    l_.link_row("a", "b", sec(1));
    l_.link_row("a", "c", sec(1));
    l_.fork("f", "main", sec(10));
    l_.link_row("a", "d", sec(12));
    l_.link_row("a", "b", sec(13), sec(40));
    l_.link_row("a", "c", sec(14), sec(50), "f");
    l_.concept_row("x", sec(15), "f");
    l_.link_row("x", "a", sec(15), kOpenEnd, "f");
    ORLITH_ASSERT_OK(l_.conn().execute("INSERT INTO branches VALUES ('solo', NULL, NULL, '" + sec(16) + "')"));
    l_.concept_row("s", sec(17), "solo");
  }
  MaterializedState on(const std::string& branch, const std::string& ts) {
    return ORLITH_ASSERT_OK(reconstruct_on(l_.conn(), ts, branch::BranchId(branch), std::nullopt, std::nullopt));
  }
  ArchiveLedger l_;
};

TEST_F(ReconstructOn, EachLineageSeesItsOwnAndItsAncestorsWithinTheirCutoffs) {
  struct Case {
    std::string branch;
    std::string ts;
    std::vector<std::string> concepts;
    std::vector<EdgeBelief> edges;
  };
  for (const Case& c : std::vector<Case>{
           {"main", sec(20), {"a", "b", "c", "d"}, {rel("a", "b", sec(40)), rel("a", "c"), rel("a", "d")}},
           {"f", sec(20), {"a", "b", "c", "d", "x"},
            {rel("a", "b"), rel("a", "c", sec(50), "f"), rel("x", "a", kOpenEnd, "f")}},
           {"f", sec(11), {"a", "b", "c", "d"}, {rel("a", "b"), rel("a", "c")}},
           {"solo", sec(20), {"s"}, {}},
       }) {
    auto state = on(c.branch, c.ts);
    EXPECT_EQ(concept_ids(state), c.concepts) << c.branch << " " << c.ts;
    EXPECT_EQ(state.edges, c.edges) << c.branch << " " << c.ts;
    EXPECT_EQ(state.timestamp, c.ts);
    EXPECT_FALSE(state.predates_recorded_history);
  }
  auto before = on("f", sec(0));
  EXPECT_TRUE(before.predates_recorded_history);
  EXPECT_TRUE(before.edges.empty());
}

TEST_F(ReconstructOn, UnknownLineageIsRefusedBeforeAnyFold) {
  // The log is made unreadable: a fold would fail with Engine, the lookup comes first.
  ORLITH_ASSERT_OK(l_.conn().execute("ALTER TABLE transaction_log RENAME TO moved"));
  auto r = reconstruct_on(l_.conn(), sec(20), branch::BranchId("nope"), std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError::unknown_branch("nope"));
}

TEST_F(ReconstructOn, ColdFoldOnALineageAgreesWithTheHotOneBefore) {
  std::vector<MaterializedState> before;
  for (const char* b : {"main", "f"}) before.push_back(on(b, sec(14)));
  // A second version of a>d with no fork point between: the first one's log row moves.
  l_.link_row("a", "d", sec(18), sec(60));
  auto report = ORLITH_ASSERT_OK(archive::archive(l_.conn(), sec(19), sec(20), l_.cold_path()));
  ASSERT_GT(report.log_entries_archived, 0u);
  ASSERT_FALSE(ORLITH_ASSERT_OK(hot_log_answers_for(l_.conn(), sec(14))));
  int i = 0;
  for (const char* b : {"main", "f"}) {
    auto after = ORLITH_ASSERT_OK(reconstruct_on(l_.conn(), sec(14), branch::BranchId(b), l_.cold_path(), std::nullopt));
    EXPECT_EQ(after, before[i++]) << b;
  }
}

}  // namespace
}  // namespace orlith::temporal::replay
