// Whether a ledger may trust what lies at its archive path. Once it has moved log rows
// out, an archive that does not hold them (no tables, a log short of rows, an empty
// file, a directory, a FIFO, the ledger file itself) is refused by every way in and
// never read as an empty past or claimed as a fresh archive, and the refusal says which
// rows it lacks; a ledger that moved only concepts out refuses such an archive to
// rehydration and sessions; a ledger that never moved anything reads an archive without
// a log as empty. An archive found whole is remembered and not counted again until it
// changes or its ledger moves more rows out.
#include "temporal/archive_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "temporal/archive.h"
#include "temporal/archive_cold.h"
#include "temporal/archive_ledger.h"
#include "temporal/chain_check.h"
#include "temporal/lineage_archive.h"
#include "temporal/reconstruct.h"
#include "temporal/rehydrate.h"
#include "temporal/snapshot_file.h"
#include "work_counter.h"

namespace orlith::temporal::archive {
namespace {

using namespace ::orlith::testing;
namespace fs = std::filesystem;

constexpr std::string_view kEnded = "2021-01-01T00:00:00.000000Z";

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// What lies at `path`, as a refused way in must leave it: its kind, and the bytes of a
// regular file that is no link to another.
std::string state_of(const std::string& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return "missing";
  if (status.type() == fs::file_type::symlink) return "link to " + fs::read_symlink(path).string();
  if (status.type() != fs::file_type::regular) return "kind " + std::to_string(static_cast<int>(status.type()));
  if (fs::hard_link_count(path) > 1) return "hard link";
  std::ifstream in(path, std::ios::binary);
  return "file " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything of the ledger that a session or a rehydration would change.
std::string ledger_rows(ArchiveLedger& l) {
  return l.text("SELECT group_concat(seq_id, ' ') FROM transaction_log") + "|" +
         l.text("SELECT group_concat(source_id || target_id || recorded_at, ' ') FROM links") + "|" +
         l.text("SELECT group_concat(id || recorded_at, ' ') FROM concepts") + "|" +
         l.text("SELECT group_concat(branch_id, ' ') FROM branches");
}

template <class T>
Result<void> discard(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The ways into the archive, each answering its failure (none: it succeeded). Past
// reads ask at second 2, before the newest stamp, where only the archive answers.
struct Way {
  const char* name;
  std::function<Result<void>(ArchiveLedger&, const fs::path& snapshots)> run;
};
const Way kWays[] = {
    {"reconstruct",
     [](ArchiveLedger& l, const fs::path&) {
       return discard(replay::reconstruct(l.conn(), sec(2), l.cold_path(), std::nullopt));
     }},
    {"reconstruct on a lineage",
     [](ArchiveLedger& l, const fs::path&) {
       return discard(replay::reconstruct_on(l.conn(), sec(2), branch::BranchId("b1"), l.cold_path(), std::nullopt));
     }},
    {"verify_snapshot_chain",
     [](ArchiveLedger& l, const fs::path& snapshots) {
       return discard(replay::verify_snapshot_chain(l.conn(), sec(2), l.cold_path(), snapshots));
     }},
    {"verify_last_link",
     [](ArchiveLedger& l, const fs::path& snapshots) {
       return discard(replay::verify_last_link(l.conn(), snapshots, l.cold_path()));
     }},
    {"archive", [](ArchiveLedger& l, const fs::path&) { return discard(archive(l.conn(), sec(40), sec(41), l.cold_path())); }},
    {"archive_branch",
     [](ArchiveLedger& l, const fs::path&) { return discard(archive_branch(l.conn(), "b1", sec(41), l.cold_path())); }},
    {"rehydrate",
     [](ArchiveLedger& l, const fs::path&) {
       const std::vector<std::string> ids{"k"};
       return discard(rehydrate(l.conn(), ids, l.cold_path(), sec(42)));
     }},
};

// What can lie at the archive path in place of the archive; `good` is the real one,
// set aside.
struct StandIn {
  const char* what;
  std::function<void(ArchiveLedger& l, const std::string& good)> lay;
};
const StandIn kNoTables{"a database without tables", [](ArchiveLedger& l, const std::string&) {
  auto cold = ORLITH_ASSERT_OK(sqlite::Connection::open(l.cold_path(), sqlite::OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(cold.execute("PRAGMA user_version = 1"));
}};
const StandIn kZeroBytes{"a zero-byte file", [](ArchiveLedger& l, const std::string&) {
  std::ofstream(l.cold_path()).close();
}};
const StandIn kMissing{"nothing", [](ArchiveLedger&, const std::string&) {}};
const StandIn kDirectory{"a directory", [](ArchiveLedger& l, const std::string&) {
  fs::create_directory(l.cold_path());
}};
const StandIn kFifo{"a FIFO", [](ArchiveLedger& l, const std::string&) {
  ASSERT_EQ(::mkfifo(l.cold_path().c_str(), 0600), 0);
}};
const StandIn kSymlink{"a symbolic link to the ledger", [](ArchiveLedger& l, const std::string&) {
  fs::create_symlink(l.path(), l.cold_path());
}};
const StandIn kDanglingLink{"a symbolic link to nothing", [](ArchiveLedger& l, const std::string&) {
  fs::create_symlink(l.cold_path() + ".gone", l.cold_path());
}};
const StandIn kHardLink{"a hard link to the ledger", [](ArchiveLedger& l, const std::string&) {
  fs::create_hard_link(l.path(), l.cold_path());
}};

void clear(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Concepts a, b, c and the a-b-c links (log rows 1 to 6); concept k, retired (7, 8);
// lineage b1 with concept d (9); snapshots at seconds 1 and 2, a chain link. The session
// at second 20 moves two log rows out (4, a-b's first version, and 7, k's first row) and
// k itself; then the archive is set aside as `good`.
class ArchiveTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    abc_history(l);
    l.concept_row("k", sec(4));
    l.retire_concept("k", sec(5), kEnded);
    l.fork("b1", "main", sec(6));
    l.concept_row("d", sec(7), "b1");
    for (int second : {1, 2}) {
      l.save_snapshot(snapshots.path(),
                      ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(second), std::nullopt, std::nullopt)));
    }
    past = ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(2), std::nullopt, std::nullopt));
    past_on_b1 =
        ORLITH_ASSERT_OK(replay::reconstruct_on(l.conn(), sec(2), branch::BranchId("b1"), std::nullopt, std::nullopt));
    const auto moved = ORLITH_ASSERT_OK(archive(l.conn(), sec(20), sec(21), l.cold_path()));
    ASSERT_EQ(moved.log_entries_archived, 2u);
    ASSERT_EQ(moved.concepts_archived, 1u);
    hint = replay::archive_hint(l.conn());
    ASSERT_EQ(hint, "2 log rows have been archived out of this database; the hot log now begins at seq_id 1 (" +
                        sec(1) + ")");
    fs::rename(l.cold_path(), good);
  }

  std::string refusal(std::string_view what) const {
    return "archive database file " + quoted(l.cold_path()) + " " + std::string(what) + "; " + hint;
  }

  ArchiveLedger l;
  TempDir aside;
  TempDir snapshots;
  const std::string good = aside.file("good.db");
  replay::MaterializedState past;
  replay::MaterializedState past_on_b1;
  std::string hint;
};

// The log rows 4 and 7 that the session moved out, as a refusal names them missing.
const std::string kRow4 = "seq_id 4 (recorded between " + sec(1) + " and " + sec(2) + ")";
const std::string kRow7 = "seq_id 7 (recorded between " + sec(3) + " and " + sec(5) + ")";

TEST_F(ArchiveTrust, WhatDoesNotHoldTheMovedRowsIsRefusedOnEveryWayIn) {
  struct Case {
    StandIn stand_in;
    std::string what;
  };
  const std::vector<Case> cases = {
      {kNoTables,
       "holds no log, but this ledger moved 2 log rows out into its archive; it lacks " + kRow4 + ", " + kRow7 +
           "; putting back the archive file that holds them restores the past"},
      {{"a log short of a moved row",
        [](ArchiveLedger& l, const std::string& good) {
          fs::copy_file(good, l.cold_path());
          auto cold = ORLITH_ASSERT_OK(sqlite::Connection::open(l.cold_path(), sqlite::OpenMode::ReadWrite));
          ORLITH_ASSERT_OK(cold.execute("DELETE FROM transaction_log WHERE seq_id = 4"));
        }},
       "holds 1 of the 2 log rows this ledger moved out into its archive; it lacks " + kRow4 +
           "; putting back the archive file that holds them as well as the rows this one holds restores the past"},
      {kZeroBytes, "is empty"},
      {kMissing, "does not exist"},
      {kDanglingLink, "does not exist"},
      {kDirectory, "is a directory, not a file"},
      {kFifo, "is a FIFO, not a regular file"},
      {kSymlink, "is the ledger file " + quoted(l.path()) + " itself"},
      {kHardLink, "is the ledger file " + quoted(l.path()) + " itself"},
  };
  const std::string rows = ledger_rows(l);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stand_in.what);
    c.stand_in.lay(l, good);
    const std::string laid = state_of(l.cold_path());
    const DbError refused = DbError::replay_corrupt(0, refusal(c.what));
    for (const Way& way : kWays) {
      auto r = way.run(l, snapshots.path());
      ASSERT_FALSE(r) << way.name;
      EXPECT_EQ(r.error(), refused) << way.name;
    }
    // Nothing was claimed: the past is refused as before, and neither what lies at the
    // path nor the ledger's rows changed.
    auto again = replay::reconstruct(l.conn(), sec(2), l.cold_path(), std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), refused);
    EXPECT_EQ(state_of(l.cold_path()), laid);
    EXPECT_EQ(ledger_rows(l), rows);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'cold'"), 0);
    clear(l.cold_path());
  }

  // The archive put back, every way in reads and writes as before.
  fs::rename(good, l.cold_path());
  EXPECT_EQ(ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(2), l.cold_path(), std::nullopt)), past);
  EXPECT_EQ(
      ORLITH_ASSERT_OK(replay::reconstruct_on(l.conn(), sec(2), branch::BranchId("b1"), l.cold_path(), std::nullopt)),
      past_on_b1);
  EXPECT_FALSE(
      ORLITH_ASSERT_OK(replay::verify_snapshot_chain(l.conn(), sec(2), l.cold_path(), snapshots.path())).diverged());
  EXPECT_FALSE(ORLITH_ASSERT_OK(replay::verify_last_link(l.conn(), snapshots.path(), l.cold_path()))->diverged());
  EXPECT_EQ(ORLITH_ASSERT_OK(archive(l.conn(), sec(40), sec(41), l.cold_path())).log_entries_archived, 0u);
  EXPECT_EQ(ORLITH_ASSERT_OK(archive_branch(l.conn(), "b1", sec(41), l.cold_path())).log_entries_archived, 1u);
  const std::vector<std::string> ids{"k"};
  EXPECT_EQ(ORLITH_ASSERT_OK(rehydrate(l.conn(), ids, l.cold_path(), sec(42))).concepts_rehydrated, 1u);
  EXPECT_EQ(ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(2), l.cold_path(), std::nullopt)), past);
}

// A move cut short between its two commits leaves its rows in both files: they are
// still hot, so the archive owes none of them, and it is read.
TEST_F(ArchiveTrust, RowsStillHotAreNotOwedByTheArchive) {
  fs::rename(good, l.cold_path());
  auto cold = ORLITH_ASSERT_OK(sqlite::Connection::open(l.cold_path(), sqlite::OpenMode::ReadWrite));
  ORLITH_ASSERT_OK(
      cold.execute("ATTACH DATABASE ?1 AS hot", std::array<sqlite::Value, 1>{sqlite::Value(l.path())}));
  ORLITH_ASSERT_OK(cold.execute(
      "INSERT INTO transaction_log (seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id) "
      "SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id FROM hot.transaction_log "
      "WHERE seq_id IN (5, 6)"));
  ORLITH_ASSERT_OK(cold.execute("DELETE FROM transaction_log WHERE seq_id = 4"));
  cold = sqlite::Connection();
  // Three rows, but only one of the two the ledger gave up.
  auto r = replay::reconstruct(l.conn(), sec(2), l.cold_path(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError::replay_corrupt(
                           0, refusal("holds 1 of the 2 log rows this ledger moved out into its archive; it lacks " +
                                      kRow4 +
                                      "; putting back the archive file that holds them as well as the rows this one "
                                      "holds restores the past")));
}

// A ledger that lost part of its archive: log rows 1 (concept a's first), 4 to 12 (a-b's
// versions before the newest) and 14 (concept d, the newest row, with lineage b1) were
// moved out; 2, 3 and 13 stay hot. A refusal lists the runs of rows neither file holds,
// the first three, each bounded by the stamps of the rows present on either side.
TEST(ArchiveTrustGaps, TheRefusalNamesTheRowsNeitherFileHolds) {
  ArchiveLedger l;
  l.concept_row("a", sec(1));
  l.concept_row("b", sec(1));
  ORLITH_ASSERT_OK(
      l.conn().execute("UPDATE concepts SET content = 'again', recorded_at = ?1 WHERE id = 'a'",
                       std::array<sqlite::Value, 1>{sec(2)}));
  for (int second = 3; second <= 12; ++second) l.link_row("a", "b", sec(second));
  ASSERT_EQ(ORLITH_ASSERT_OK(archive(l.conn(), sec(30), sec(31), l.cold_path())).log_entries_archived, 10u);
  l.fork("b1", "main", sec(32));
  l.concept_row("d", sec(33), "b1");
  ASSERT_EQ(ORLITH_ASSERT_OK(archive_branch(l.conn(), "b1", sec(34), l.cold_path())).log_entries_archived, 1u);
  const std::string hint = replay::archive_hint(l.conn());
  TempDir aside;
  const std::string good = aside.file("good.db");
  fs::rename(l.cold_path(), good);

  const std::string first = "seq_id 1 (recorded no later than " + sec(1) + ")";
  const std::string row4 = "seq_id 4 (recorded between " + sec(2) + " and " + sec(4) + ")";
  const std::string row6 = "seq_id 6 (recorded between " + sec(4) + " and " + sec(6) + ")";
  const std::string put_back = "; putting back the archive file that holds them as well as the rows this one holds "
                               "restores the past; ";
  struct Case {
    const char* deleted;  // from the archive's log
    std::string message;  // after the archive's path
  };
  const Case cases[] = {
      {"1", "holds 10 of the 11 log rows this ledger moved out into its archive; it lacks " + first + put_back},
      {"5, 6, 7", "holds 8 of the 11 log rows this ledger moved out into its archive; it lacks seq_id 5..7 "
                  "(recorded between " + sec(3) + " and " + sec(7) + ")" + put_back},
      {"14", "holds 10 of the 11 log rows this ledger moved out into its archive; it lacks seq_id 14 (recorded no "
             "earlier than " + sec(12) + ")" + put_back},
      {"1, 4, 5, 6, 7, 8, 9, 10, 11, 12",
       "holds 1 of the 11 log rows this ledger moved out into its archive; it lacks " + first +
           ", seq_id 4..12 (recorded between " + sec(2) + " and " + sec(12) + ")" + put_back},
      {"1, 4, 6, 8", "holds 7 of the 11 log rows this ledger moved out into its archive; it lacks " + first +
                         ", " + row4 + ", " + row6 + " and 1 more range" + put_back},
      {"1, 4, 6, 8, 10, 12", "holds 5 of the 11 log rows this ledger moved out into its archive; it lacks " + first +
                                 ", " + row4 + ", " + row6 + " and 3 more ranges" + put_back},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deleted);
    fs::copy_file(good, l.cold_path(), fs::copy_options::overwrite_existing);
    {
      auto cold = ORLITH_ASSERT_OK(sqlite::Connection::open(l.cold_path(), sqlite::OpenMode::ReadWrite));
      ORLITH_ASSERT_OK(cold.execute(fmt::format("DELETE FROM transaction_log WHERE seq_id IN ({})", c.deleted)));
    }
    const DbError refused =
        DbError::replay_corrupt(0, "archive database file " + quoted(l.cold_path()) + " " + c.message + hint);
    auto read = replay::reconstruct(l.conn(), sec(5), l.cold_path(), std::nullopt);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), refused);
    auto session = archive(l.conn(), sec(40), sec(41), l.cold_path());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), refused);
  }

  // An archive without a log lacks every moved row.
  clear(l.cold_path());
  kNoTables.lay(l, good);
  auto read = replay::reconstruct(l.conn(), sec(5), l.cold_path(), std::nullopt);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            DbError::replay_corrupt(0, "archive database file " + quoted(l.cold_path()) +
                                           " holds no log, but this ledger moved 11 log rows out into its archive; "
                                           "it lacks " + first + ", seq_id 4..12 (recorded between " + sec(2) +
                                           " and " + sec(12) + "), seq_id 14 (recorded no earlier than " + sec(12) +
                                           "); putting back the archive file that holds them restores the past; " +
                                           hint));
}

// A ledger that never moved a log row out needs nothing from its archive: a file
// without a log reads as an empty archive, a session lays one where there is none or
// an empty file, and only what no session can write into (or the ledger itself) is
// refused.
TEST(ArchiveTrustNeverArchived, AnArchiveWithoutALogReadsAsEmpty) {
  struct Case {
    StandIn stand_in;
    std::optional<std::string> session_refusal;  // none: the session lays the archive
  };
  const Case cases[] = {
      {kNoTables, std::nullopt},
      {kZeroBytes, std::nullopt},
      {kMissing, std::nullopt},
      {kDirectory, "is a directory, not a file"},
      {kFifo, "is a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stand_in.what);
    ArchiveLedger l;
    abc_history(l);
    l.concept_row("k", sec(4));
    l.retire_concept("k", sec(5), kEnded);
    const auto whole = ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(2), std::nullopt, std::nullopt));
    const std::string hint = replay::archive_hint(l.conn());
    c.stand_in.lay(l, "");

    EXPECT_EQ(ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(2), l.cold_path(), std::nullopt)), whole);
    TempDir snapshots;
    EXPECT_FALSE(
        ORLITH_ASSERT_OK(replay::verify_snapshot_chain(l.conn(), sec(2), l.cold_path(), snapshots.path())).diverged());
    const std::vector<std::string> ids{"k"};
    EXPECT_EQ(ORLITH_ASSERT_OK(rehydrate(l.conn(), ids, l.cold_path(), sec(42))), RehydrateReport{});

    auto session = archive(l.conn(), sec(20), sec(21), l.cold_path());
    if (c.session_refusal) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error(), DbError::replay_corrupt(0, "archive database file " + quoted(l.cold_path()) + " " +
                                                                *c.session_refusal + "; " + hint));
      continue;
    }
    EXPECT_EQ(ORLITH_ASSERT_OK(std::move(session)).log_entries_archived, 2u);
    EXPECT_EQ(ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(2), l.cold_path(), std::nullopt)), whole);
  }
}

// The ledger file itself is no archive even for a ledger that never archived: read as
// one, it would give every row twice.
TEST(ArchiveTrustNeverArchived, TheLedgerFileItselfIsRefused) {
  for (const StandIn& link : {kSymlink, kHardLink}) {
    SCOPED_TRACE(link.what);
    ArchiveLedger l;
    abc_history(l);
    link.lay(l, "");
    const DbError refused = DbError::replay_corrupt(0, "archive database file " + quoted(l.cold_path()) +
                                                           " is the ledger file " + quoted(l.path()) + " itself; " +
                                                           replay::archive_hint(l.conn()));
    auto read = replay::reconstruct(l.conn(), sec(2), l.cold_path(), std::nullopt);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), refused);
    auto session = archive(l.conn(), sec(20), sec(21), l.cold_path());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), refused);
  }
}

// A session that moved only concept k out, no log row: k's first row stays hot, lineage
// b1 having been forked between k's two rows. The hot log still names k, which no hot
// concept row holds, so the ledger knows it moved something out: rehydration and
// sessions refuse a path that holds no archive, as they do once log rows moved out, and
// write nothing. Past reads, which the hot log answers alone, are not refused.
TEST(ArchiveTrustConceptsOnly, RehydrationAndSessionsRefuseWhatHoldsNoArchive) {
  ArchiveLedger l;
  l.concept_row("k", sec(4));
  l.fork("b1", "main", sec(5));
  l.retire_concept("k", sec(6), kEnded);
  const auto moved = ORLITH_ASSERT_OK(archive(l.conn(), sec(20), sec(21), l.cold_path()));
  ASSERT_EQ(std::pair(moved.concepts_archived, moved.log_entries_archived), std::pair(1ul, 0ul));
  const auto past = ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(4), std::nullopt, std::nullopt));
  ASSERT_EQ(past.concepts.count("k"), 1u);
  const std::string hint = replay::archive_hint(l.conn());
  TempDir aside;
  const std::string good = aside.file("good.db");
  fs::rename(l.cold_path(), good);

  const std::vector<std::string> ids{"k"};
  const std::pair<StandIn, std::string> cases[] = {
      {kMissing, "does not exist"},
      {kDanglingLink, "does not exist"},
      {kZeroBytes, "is empty"},
      {kNoTables, "holds no log, but this ledger moved concepts out into its archive"},
      {kDirectory, "is a directory, not a file"},
      {kFifo, "is a FIFO, not a regular file"},
  };
  const std::string rows = ledger_rows(l);
  for (const auto& [stand_in, what] : cases) {
    SCOPED_TRACE(stand_in.what);
    stand_in.lay(l, good);
    const std::string laid = state_of(l.cold_path());
    const DbError refused =
        DbError::replay_corrupt(0, "archive database file " + quoted(l.cold_path()) + " " + what + "; " + hint);
    auto back = rehydrate(l.conn(), ids, l.cold_path(), sec(42));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), refused);
    auto session = archive(l.conn(), sec(40), sec(41), l.cold_path());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), refused);
    auto lineage = archive_branch(l.conn(), "b1", sec(41), l.cold_path());
    ASSERT_FALSE(lineage);
    EXPECT_EQ(lineage.error(), refused);
    EXPECT_EQ(state_of(l.cold_path()), laid);
    EXPECT_EQ(ledger_rows(l), rows);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'cold'"), 0);
    EXPECT_EQ(ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(4), l.cold_path(), std::nullopt)), past);
    clear(l.cold_path());
  }

  fs::rename(good, l.cold_path());
  EXPECT_EQ(ORLITH_ASSERT_OK(rehydrate(l.conn(), ids, l.cold_path(), sec(42))).concepts_rehydrated, 1u);
}

// Past reads ask on every cold fold; an archive found whole is not counted again while
// it is the same file unchanged and its ledger has moved no more rows out, so the check
// then costs the same whatever the archive and the hot log hold. A change in place that
// keeps the size, as a deleted row does, is seen even within one tick of the file
// clock, and the file is counted again.
TEST(ArchiveTrustMemory, AnArchiveFoundWholeIsNotCountedAgainUntilItChanges) {
  struct Cost {
    std::uint64_t first = 0;
    std::uint64_t again = 0;
  };
  std::vector<Cost> costs;
  for (int versions : {2, 40}) {
    SCOPED_TRACE(versions);
    ArchiveLedger l;
    for (const char* id : {"a", "b"}) l.concept_row(id, sec(1));
    for (int v = 0; v < versions; ++v) {
      l.link_row("a", "b", fmt::format("2024-01-01T00:00:02.{:06}Z", v));
    }
    ORLITH_ASSERT_OK(archive(l.conn(), sec(20), sec(21), l.cold_path()));
    // The ledger's count of the rows it moved out is read on every check.
    for (int v = 0; v < versions; ++v) l.concept_row(fmt::format("h{}", v), sec(22));
    // A copy put in its place is another file, never counted yet.
    const std::string copy = l.cold_path() + ".copy";
    fs::copy_file(l.cold_path(), copy);
    fs::rename(copy, l.cold_path());

    ORLITH_ASSERT_OK(attach_cold(l.conn(), l.cold_path()));
    Cost cost;
    {
      WorkCounter counter(l.conn());
      ORLITH_ASSERT_OK(check_archive_whole(l.conn()));
      cost.first = counter.ticks();
    }
    {
      WorkCounter counter(l.conn());
      ORLITH_ASSERT_OK(check_archive_whole(l.conn()));
      cost.again = counter.ticks();
    }
    costs.push_back(cost);

    const auto size = fs::file_size(l.cold_path());
    {
      auto cold = ORLITH_ASSERT_OK(sqlite::Connection::open(l.cold_path(), sqlite::OpenMode::ReadWrite));
      ORLITH_ASSERT_OK(cold.execute("DELETE FROM transaction_log WHERE seq_id = 3"));
    }
    ASSERT_EQ(fs::file_size(l.cold_path()), size);
    auto r = check_archive_whole(l.conn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DbError::replay_corrupt(
                             0, fmt::format("archive database file {} holds {} of the {} log rows this ledger moved "
                                            "out into its archive; it lacks seq_id 3 (recorded between {} and "
                                            "2024-01-01T00:00:02.000001Z); putting back the archive file that holds "
                                            "them as well as the rows this one holds restores the past; {}",
                                            quoted(l.cold_path()), versions - 2, versions - 1, sec(1),
                                            replay::archive_hint(l.conn()))));
    detach_cold(l.conn(), "test");
  }
  EXPECT_GT(costs[1].first, costs[0].first);
  EXPECT_EQ(costs[1].again, costs[0].again);
  EXPECT_LT(costs[1].again, costs[1].first);
}

// The bytes and times of a file, to put it back as it was into the same inode: its
// device, inode, size, modification time and header change counter all as before.
struct KeptFile {
  std::string bytes;
  struct stat st {};
};

KeptFile keep(const std::string& path) {
  KeptFile kept;
  EXPECT_EQ(::stat(path.c_str(), &kept.st), 0);
  std::ifstream in(path, std::ios::binary);
  kept.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return kept;
}

void put_back(const std::string& path, const KeptFile& kept) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, kept.bytes.data(), kept.bytes.size()), static_cast<ssize_t>(kept.bytes.size()));
  const struct timespec times[2] = {kept.st.st_atim, kept.st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ASSERT_EQ(::close(fd), 0);
  struct stat now {};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  ASSERT_EQ(snapshot::FileIdentity::of(now), snapshot::FileIdentity::of(kept.st));
}

// This process found the archive whole; another process then moved six more log rows
// into it, and the file was put back as it was before (a copy restored in place with
// its times): every mark of the file is the one remembered, but the ledger has since
// given up rows the file lacks. The archive is counted again and refused, as a process
// that never saw it refuses it, rather than answering the past without those rows.
TEST(ArchiveTrustMemory, AnArchivePutBackAsItWasIsCountedAgainOnceTheLedgerMovedMore) {
  ArchiveLedger l;
  for (const char* id : {"a", "b", "c"}) l.concept_row(id, sec(1));  // log rows 1 to 3
  for (int second = 2; second <= 8; ++second) l.link_row("a", "b", sec(second));  // 4 to 10
  for (int second = 12; second <= 18; ++second) l.link_row("a", "c", sec(second));  // 11 to 17
  ASSERT_EQ(ORLITH_ASSERT_OK(archive(l.conn(), sec(10), sec(11), l.cold_path())).log_entries_archived, 6u);
  ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(14), l.cold_path(), std::nullopt));
  const KeptFile kept = keep(l.cold_path());

  // The other process: a connection must not cross the fork.
  l.close();
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto conn = sqlite::Connection::open(l.path(), sqlite::OpenMode::ReadWrite);
    const bool moved =
        conn && conn->configure_ledger({}) &&
        archive(*conn, sec(20), sec(21), l.cold_path()).value_or(ArchiveReport{}).log_entries_archived == 6;
    ::_exit(moved ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  l.reopen();

  // Put back before this process looks again: what it remembers is the file it kept.
  put_back(l.cold_path(), kept);
  auto read = replay::reconstruct(l.conn(), sec(14), l.cold_path(), std::nullopt);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            DbError::replay_corrupt(
                0, "archive database file " + quoted(l.cold_path()) +
                       " holds 6 of the 12 log rows this ledger moved out into its archive; it lacks seq_id 11..16 "
                       "(recorded between " + sec(8) + " and " + sec(18) +
                       "); putting back the archive file that holds them as well as the rows this one holds restores "
                       "the past; " + replay::archive_hint(l.conn())));
}

}  // namespace
}  // namespace orlith::temporal::archive
