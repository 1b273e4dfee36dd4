// Archive sessions by cutoff on a ledger file: which rows move, that links_current is
// repaired for the moved keys, that the session is all or nothing, the cold file's
// upgrade from before lineages, and the window rule of windowed archiving.
#include "temporal/archive.h"
#include "temporal/archive_steps.h"
#include "connection/archive_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "integrity/audit.h"
#include "temporal/archive_ledger.h"
#include "util/log.h"

namespace orlith::temporal::archive {
namespace {

using testing::ArchiveLedger;
using testing::sec;
using connection::window_cutoffs;

using ::orlith::testing::kOpenEnd;
const std::string kCutoff = sec(30);
const std::string kStamp = "2024-06-01T00:00:00.000000Z";

std::int64_t hot_link(ArchiveLedger& l, std::string_view target, std::string_view stamp, std::string_view branch) {
  return l.count(fmt::format(
      "SELECT COUNT(*) FROM links WHERE target_id = '{}' AND recorded_at = '{}' AND branch_id = '{}'", target,
      stamp, branch));
}

TEST(ArchiveSession, EmptyLedgerCreatesTheColdFileAndRecordsANullHorizon) {
  ArchiveLedger l;
  EXPECT_FALSE(archive_present(l.cold_path()));
  auto report = ORLITH_ASSERT_OK(archive(l.conn(), kCutoff, kStamp, l.cold_path()));
  EXPECT_EQ(report, ArchiveReport{});
  EXPECT_TRUE(archive_present(l.cold_path()));
  EXPECT_EQ(l.cold_count("SELECT COUNT(*) FROM archive_horizon WHERE horizon IS NULL AND archived_at = "
                         "'2024-06-01T00:00:00.000000Z' AND cutoff = '2024-01-01T00:00:30.000000Z'"),
            1);
  for (const char* table : {"links", "concepts", "transaction_log", "branches"}) {
    EXPECT_EQ(l.cold_count(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  }
  // The connection is left without the attachment and without the marker.
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'cold'"), 0);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'orlith_archive_session'"), 0);
}

// main holds a -REL-> target for each case below; "f1" forks from main at 5 s.
TEST(ArchiveSession, MovesSupersededAndExpiredHistoryAndRepairsLinksCurrent) {
  ArchiveLedger l;
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "x1", "x2", "x3", "x4", "x5"}) {
    l.concept_row(id, sec(1));
  }
  l.link_row("a", "b", sec(2));                      // superseded by 3 s: moves
  l.link_row("a", "b", sec(3));                      // newest: stays
  l.link_row("a", "c", sec(4));                      // superseded while f1 forked at 5 s: stays
  l.link_row("a", "j", sec(3));                      // superseded exactly at the fork: moves
  l.link_row("a", "i", sec(5));                      // newest when f1 forked at its own stamp: stays
  l.fork("f1", "main", sec(5));
  l.link_row("a", "j", sec(5));
  l.link_row("a", "i", sec(9));
  l.link_row("a", "c", sec(6), sec(10));             // closed, but f1 read its older version: stays
  l.link_row("a", "d", sec(7), kCutoff);             // closed exactly at the cutoff: moves
  l.link_row("a", "e", sec(7), sec(31));             // closed after the cutoff: stays
  l.link_row("a", "f", sec(7));                      // open: stays
  l.link_row("a", "g", sec(8), sec(10));             // closed, but the key also lives on f1: stays
  l.link_row("a", "g", sec(8), sec(10), "f1");
  l.link_row("a", "h", sec(8));                      // superseded after the cutoff: moves
  l.link_row("a", "h", sec(40));
  l.link_row("a", "x5", sec(9), sec(12));            // expired: moves, freeing x5
  l.link_row("a", "x3", sec(9));                     // keeps x3 hot
  l.retire_concept("x1", sec(11), sec(10));          // moves, with its annotation and embedding
  l.retire_concept("x2", sec(11), kCutoff);          // ended at the cutoff, not before: stays
  l.retire_concept("x3", sec(11), sec(10));          // named by a link: stays
  l.retire_concept("x5", sec(11), sec(10));          // named only by a link that moves: moves
  l.annotate("x1");
  l.annotate("x4");
  l.embed("x1");
  l.embed("x4");
  const std::int64_t log_before = l.count("SELECT COUNT(*) FROM transaction_log");

  auto report = ORLITH_ASSERT_OK(archive(l.conn(), kCutoff, kStamp, l.cold_path()));
  EXPECT_EQ(report.links_archived, 5u);
  EXPECT_EQ(report.concepts_archived, 2u);

  const std::tuple<const char*, std::string, const char*, int> links[] = {
      {"b", sec(2), "main", 0}, {"b", sec(3), "main", 1}, {"c", sec(4), "main", 1}, {"c", sec(6), "main", 1},
      {"d", sec(7), "main", 0}, {"e", sec(7), "main", 1}, {"f", sec(7), "main", 1}, {"g", sec(8), "main", 1},
      {"g", sec(8), "f1", 1},   {"h", sec(8), "main", 0}, {"h", sec(40), "main", 1}, {"x5", sec(9), "main", 0},
      {"x3", sec(9), "main", 1}, {"j", sec(3), "main", 0},    {"j", sec(5), "main", 1},  {"i", sec(5), "main", 1},
      {"i", sec(9), "main", 1},
  };
  for (const auto& [target, stamp, branch, hot] : links) {
    EXPECT_EQ(hot_link(l, target, stamp, branch), hot) << target << " " << stamp << " " << branch;
  }
  EXPECT_EQ(l.cold_count("SELECT COUNT(*) FROM links"), 5);
  EXPECT_EQ(ORLITH_ASSERT_OK(integrity::audit::audit_current(l.conn())), 0u);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM links_current WHERE target_id IN ('d', 'x5')"), 0);

  const char* kIds = "SELECT group_concat(id, ',') FROM (SELECT id FROM concepts WHERE id LIKE 'x%' ORDER BY id)";
  EXPECT_EQ(l.text(kIds), "x2,x3,x4");
  EXPECT_EQ(l.cold_text("SELECT group_concat(id, ',') FROM (SELECT id FROM concepts ORDER BY id)"), "x1,x5");
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM analytics_annotations"), 1);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM embeddings_m"), 1);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM concepts_fts WHERE concepts_fts MATCH '\"x1\"'"), 0);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM concepts_fts WHERE concepts_fts MATCH '\"x2\"'"), 1);

  // The log: what the cold file gained left the hot file under the same seq_id, the
  // newest row of every entity and lineage stayed, and the gap is marked.
  EXPECT_GT(report.log_entries_archived, 0u);
  EXPECT_EQ(l.cold_count("SELECT COUNT(*) FROM transaction_log"),
            static_cast<std::int64_t>(report.log_entries_archived));
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM transaction_log") + l.cold_count("SELECT COUNT(*) FROM transaction_log"),
            log_before);
  EXPECT_EQ(l.count("SELECT MIN(seq_id) FROM transaction_log"), report.horizon);
  EXPECT_EQ(l.count("SELECT rows_removed FROM log_integrity"), 1);
  const std::array<sqlite::Value, 1> path{l.cold_path()};
  ORLITH_ASSERT_OK(l.conn().execute("ATTACH DATABASE ?1 AS moved", path));
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM moved.transaction_log m WHERE NOT EXISTS (SELECT 1 FROM "
                    "main.transaction_log h WHERE h.entity_id = m.entity_id AND h.branch_id = m.branch_id "
                    "AND h.seq_id > m.seq_id)"),
            0);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM moved.transaction_log JOIN main.transaction_log USING (seq_id)"), 0);
  ORLITH_ASSERT_OK(l.conn().execute("DETACH DATABASE moved"));
}

TEST(ArchiveSession, RepeatingTheSessionMovesNothingMore) {
  ArchiveLedger l;
  l.concept_row("a", sec(1));
  l.concept_row("b", sec(1));
  l.link_row("a", "b", sec(2));
  l.link_row("a", "b", sec(3));
  auto first = ORLITH_ASSERT_OK(archive(l.conn(), kCutoff, kStamp, l.cold_path()));
  EXPECT_EQ(first.links_archived, 1u);
  EXPECT_EQ(first.log_entries_archived, 1u);
  ASSERT_TRUE(first.horizon.has_value());
  auto again = ORLITH_ASSERT_OK(archive(l.conn(), kCutoff, "2024-06-02T00:00:00.000000Z", l.cold_path()));
  EXPECT_EQ(again, (ArchiveReport{0, 0, 0, first.horizon}));
  EXPECT_EQ(l.cold_count("SELECT COUNT(*) FROM archive_horizon"), 2);
  // The newest log row of every entity stayed hot, so the horizon is never beyond it.
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM (SELECT entity_id, branch_id FROM transaction_log "
                    "GROUP BY entity_id, branch_id)"),
            3);
}

TEST(ArchiveSession, ALinksDeleteOfNothingLeavesTheKeyTableForTheNextSession) {
  ArchiveLedger l;
  ORLITH_ASSERT_OK(archive(l.conn(), kCutoff, kStamp, l.cold_path()));
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'archived_keys'"), 1);
  l.concept_row("a", sec(1));
  l.concept_row("b", sec(1));
  l.link_row("a", "b", sec(2));
  l.link_row("a", "b", sec(3));
  auto report = ORLITH_ASSERT_OK(archive(l.conn(), kCutoff, kStamp, l.cold_path()));
  EXPECT_EQ(report.links_archived, 1u);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'archived_keys'"), 0);
  EXPECT_EQ(ORLITH_ASSERT_OK(integrity::audit::audit_current(l.conn())), 0u);
}

// An identifier minted again after its first concept was archived: the archive keeps
// the first row, and the second concept must not be deleted for a copy that never
// happened. A session that copies no concept at all deletes none either.
TEST(ArchiveSession, AConceptTheArchiveCannotTakeStaysHot) {
  ArchiveLedger l;
  l.concept_row("x1", sec(1));
  l.retire_concept("x1", sec(2), sec(3));
  auto first = ORLITH_ASSERT_OK(archive(l.conn(), kCutoff, kStamp, l.cold_path()));
  EXPECT_EQ(first.concepts_archived, 1u);

  l.concept_row("x1", sec(10));
  l.retire_concept("x1", sec(11), sec(12));
  auto only_known = ORLITH_ASSERT_OK(archive(l.conn(), kCutoff, kStamp, l.cold_path()));
  EXPECT_EQ(only_known.concepts_archived, 0u);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM concepts WHERE id = 'x1'"), 1);

  l.concept_row("x6", sec(13));
  l.retire_concept("x6", sec(14), sec(15));
  l.annotate("x1");
  auto mixed = ORLITH_ASSERT_OK(archive(l.conn(), kCutoff, kStamp, l.cold_path()));
  EXPECT_EQ(mixed.concepts_archived, 1u);
  EXPECT_EQ(l.text("SELECT group_concat(id) FROM concepts"), "x1");
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM analytics_annotations WHERE concept_id = 'x1'"), 1);
  EXPECT_EQ(l.cold_text("SELECT recorded_at FROM concepts WHERE id = 'x1'"), sec(2));
}

// A cold file that cannot be read fails the session after the attach: nothing of the
// ledger changes, and the attachment is gone again.
TEST(ArchiveSession, AFailureInsideTheSessionRollsEverythingBack) {
  ArchiveLedger l;
  l.concept_row("a", sec(1));
  l.concept_row("b", sec(1));
  l.link_row("a", "b", sec(2));
  l.link_row("a", "b", sec(3));
  std::ofstream(l.cold_path()) << std::string(4096, 'z');
  auto result = archive(l.conn(), kCutoff, kStamp, l.cold_path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), error::Kind::Engine);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM links"), 2);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'orlith_archive_session'"), 0);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'cold'"), 0);
  EXPECT_FALSE(l.conn().in_transaction());
}

TEST(ArchiveSession, AStaleAttachmentDoesNotStopTheNextSession) {
  ArchiveLedger l;
  const std::array<sqlite::Value, 1> other{l.cold_path() + ".other"};
  ORLITH_ASSERT_OK(l.conn().execute("ATTACH DATABASE ?1 AS cold", other));
  ORLITH_ASSERT_OK(archive(l.conn(), kCutoff, kStamp, l.cold_path()));
  EXPECT_EQ(l.cold_count("SELECT COUNT(*) FROM archive_horizon"), 1);
}

// A detach refused while a statement still reads the archive is only logged; the
// attachment it leaves is cleared by the next attach.
TEST(ColdAttachment, AFailedDetachIsLoggedAndClearedByTheNextAttach) {
  ArchiveLedger l;
  ORLITH_ASSERT_OK(attach_cold(l.conn(), l.cold_path()));
  {
    auto reading = ORLITH_ASSERT_OK(l.conn().prepare("SELECT 1 FROM cold.sqlite_master UNION ALL SELECT 2"));
    ASSERT_TRUE(ORLITH_ASSERT_OK(reading.step()));
    log::ScopedCapture capture;
    detach_cold(l.conn(), "archive");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "orlith::temporal::archive");
    EXPECT_EQ(events[0].message, "archive: failed to DETACH cold database: database cold is locked");
  }
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'cold'"), 1);
  ORLITH_ASSERT_OK(archive(l.conn(), kCutoff, kStamp, l.cold_path()));
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'cold'"), 0);
}

// A relative archive name that looks like a URI still names a file: ATTACH would
// otherwise read "file:...?mode=memory" as an in-memory database and lose the archive.
TEST(ColdAttachment, ARelativeNameThatLooksLikeAUriIsAFile) {
  ArchiveLedger l;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::path(l.cold_path()).parent_path());
  const std::string odd = "file:cold.db?mode=memory";
  auto attached = attach_cold(l.conn(), odd);
  if (attached) {
    ORLITH_ASSERT_OK(l.conn().execute("CREATE TABLE cold.probe (x)"));
    detach_cold(l.conn(), "test");
  }
  const bool on_disk = std::filesystem::exists(odd);
  std::filesystem::current_path(cwd);
  ORLITH_ASSERT_OK(std::move(attached));
  EXPECT_TRUE(on_disk);
}

TEST(ArchiveSession, ADeleteWithoutTheMarkerIsAnArchiveViolation) {
  ArchiveLedger l;
  l.concept_row("a", sec(1));
  l.concept_row("b", sec(1));
  l.link_row("a", "b", sec(2));
  for (const char* table : {"links", "concepts", "transaction_log"}) {
    auto deleted = delete_guarded(l.conn(), table, fmt::format("DELETE FROM {}", table), {});
    ASSERT_FALSE(deleted) << table;
    EXPECT_EQ(deleted.error(), DbError::archive_violation(table));
  }
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM links"), 1);
}

// A cold file written before lineages: no branch_id anywhere, links keyed without it.
// Its ledger climbed from before lineages too: its log issued seq 1, now archived, and
// its trunk, laid by that climb, is younger than its history.
TEST(ArchiveSession, APreLineageColdFileIsUpgradedOnTheTrunk) {
  ArchiveLedger l;
  ORLITH_ASSERT_OK(l.conn().execute("INSERT INTO sqlite_sequence (name, seq) VALUES ('transaction_log', 1)"));
  l.concept_row("a", sec(1));
  {
    auto cold = ORLITH_ASSERT_OK(sqlite::Connection::open(l.cold_path(), sqlite::OpenMode::ReadWriteCreate));
    ORLITH_ASSERT_OK(cold.execute_script(
        "CREATE TABLE links (source_id TEXT NOT NULL, target_id TEXT NOT NULL, edge_type TEXT NOT NULL, "
        "valid_from TEXT NOT NULL, recorded_at TEXT NOT NULL, valid_to TEXT NOT NULL, weight REAL NOT NULL, "
        "properties TEXT NOT NULL, PRIMARY KEY (source_id, target_id, edge_type, valid_from, recorded_at));"
        "CREATE TABLE concepts (rowid_pk INTEGER, id TEXT NOT NULL PRIMARY KEY, title TEXT NOT NULL, "
        "content TEXT NOT NULL DEFAULT '', embedding_model TEXT, valid_from TEXT NOT NULL, valid_to TEXT NOT NULL, "
        "recorded_at TEXT NOT NULL, retired INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE transaction_log (seq_id INTEGER PRIMARY KEY, table_name TEXT NOT NULL, entity_id TEXT NOT "
        "NULL, operation TEXT NOT NULL, payload TEXT NOT NULL, recorded_at TEXT NOT NULL);"
        "INSERT INTO links VALUES ('p', 'q', 'REL', '2020-01-01T00:00:00.000000Z', "
        "'2023-01-01T00:00:00.000000Z', '9999-12-31T23:59:59.999999Z', 0.5, '{}');"
        "INSERT INTO concepts (rowid_pk, id, title, valid_from, valid_to, recorded_at, retired) VALUES "
        "(7, 'old', 't', '2020-01-01T00:00:00.000000Z', '2021-01-01T00:00:00.000000Z', "
        "'2023-01-01T00:00:00.000000Z', 1);"
        "INSERT INTO transaction_log VALUES (1, 'concepts', 'old', 'I', '{}', '2023-01-01T00:00:00.000000Z');"));
  }
  ORLITH_ASSERT_OK(archive(l.conn(), kCutoff, kStamp, l.cold_path()));
  for (const char* table : {"links", "concepts", "transaction_log"}) {
    EXPECT_EQ(l.cold_count(fmt::format("SELECT COUNT(*) FROM {} WHERE branch_id = 'main'", table)), 1) << table;
  }
  EXPECT_EQ(l.cold_text("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('links') "
                        "WHERE pk > 0 ORDER BY pk)"),
            "source_id,target_id,edge_type,valid_from,recorded_at,branch_id");
  EXPECT_EQ(l.cold_count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_cold_txlog_fold_partition'"), 1);
  // A second session finds the upgraded file as it left it.
  ORLITH_ASSERT_OK(archive(l.conn(), kCutoff, kStamp, l.cold_path()));
  EXPECT_EQ(l.cold_count("SELECT COUNT(*) FROM links"), 1);
}

TEST(ArchivePresent, AMissingOrEmptyFileIsAbsent) {
  testing::TempDir dir;
  EXPECT_FALSE(archive_present(dir.file("missing.db")));
  std::ofstream(dir.file("empty.db")).close();
  EXPECT_FALSE(archive_present(dir.file("empty.db")));
  std::ofstream(dir.file("full.db")) << "x";
  EXPECT_TRUE(archive_present(dir.file("full.db")));
}

TEST(WindowCutoffs, SplitsTheSpanIntoSessions) {
  using std::chrono::hours;
  const std::string oldest = "2024-01-01T00:00:00.000000Z";
  struct Case {
    const char* name;
    std::string cutoff;
    std::chrono::nanoseconds window;
    std::optional<std::string> oldest;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing hot before the cutoff, zero window", "2024-01-02T00:00:00.000000Z", {}, std::nullopt,
       {"2024-01-02T00:00:00.000000Z"}},
      {"exactly three windows", "2024-01-01T03:00:00.000000Z", hours(1), oldest,
       {"2024-01-01T01:00:00.000000Z", "2024-01-01T02:00:00.000000Z", "2024-01-01T03:00:00.000000Z"}},
      {"a part window at the end", "2024-01-01T02:30:00.000000Z", hours(1), oldest,
       {"2024-01-01T01:00:00.000000Z", "2024-01-01T02:00:00.000000Z", "2024-01-01T02:30:00.000000Z"}},
      {"a window wider than the span", "2024-01-01T00:00:01.000000Z", hours(1), oldest,
       {"2024-01-01T00:00:01.000000Z"}},
      {"a cutoff before the oldest stamp", "2023-12-31T00:00:00.000000Z", {}, oldest,
       {"2023-12-31T00:00:00.000000Z"}},
      {"sub-microsecond windows floor", "2024-01-01T00:00:00.000003Z", std::chrono::nanoseconds(1500), oldest,
       {"2024-01-01T00:00:00.000001Z", "2024-01-01T00:00:00.000003Z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ORLITH_ASSERT_OK(window_cutoffs(c.cutoff, c.window, c.oldest)), c.want) << c.name;
  }
}

TEST(WindowCutoffs, TheSessionLimitAndAZeroWindowAreRefused) {
  using std::chrono::hours;
  const std::string oldest = "2024-01-01T00:00:00.000000Z";
  const std::string cutoff = "2024-06-19T16:00:00.000000Z";  // 4096 hours after it
  auto limit = ORLITH_ASSERT_OK(window_cutoffs(cutoff, hours(1), oldest));
  EXPECT_EQ(limit.size(), 4096u);
  EXPECT_EQ(limit.back(), cutoff);
  EXPECT_EQ(limit[4094], "2024-06-19T15:00:00.000000Z");

  auto over = window_cutoffs("2024-06-19T16:00:00.000001Z", hours(1), oldest);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "archive window 3600s is unusable: a span of 14745600.000001s would need 4097 sessions (limit 4096); "
            "widen the window");
  auto far = window_cutoffs("9999-01-01T00:00:00.500000Z", hours(1), oldest);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(),
            "archive window 3600s is unusable: a span of 251666697600.5s would need 69907417 sessions (limit "
            "4096); widen the window");
  // More sessions than 64 bits count: the number is still written whole.
  auto finest = window_cutoffs("9999-01-01T00:00:00.500000Z", std::chrono::nanoseconds(1), oldest);
  ASSERT_FALSE(finest);
  EXPECT_EQ(finest.error().message(),
            "archive window 1ns is unusable: a span of 251666697600.5s would need 251666697600500000000 sessions "
            "(limit 4096); widen the window");

  auto zero = window_cutoffs(cutoff, {}, oldest);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), DbError::archive_window({}, "a zero-length window never advances past the first boundary"));

  auto bad = window_cutoffs("yesterday", hours(1), oldest);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), error::Kind::InvalidTimestamp);
}

}  // namespace
}  // namespace orlith::temporal::archive
