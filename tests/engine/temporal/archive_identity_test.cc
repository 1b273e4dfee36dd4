// Which ledger an archive belongs to: an archive left at the path by an earlier ledger
// is neither read nor written, whether it names that ledger or was laid before
// archives named one; this ledger's own archive, named or not, is read and written and
// gets this ledger's name from its next session.
#include "temporal/archive_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "temporal/archive.h"
#include "temporal/archive_ledger.h"
#include "temporal/lineage_archive.h"
#include "temporal/reconstruct.h"
#include "temporal/rehydrate.h"

namespace orlith::temporal::archive {
namespace {

using namespace ::orlith::testing;

constexpr std::string_view kRemedy =
    "it is neither read nor written. Move it aside, or delete it if its history is not wanted, and this ledger "
    "starts an archive of its own there";

// "2099-01-01T00:00:SS.000000Z": later than the trunk of any ledger a test creates.
std::string late(int second) { return fmt::format("2099-01-01T00:00:{:02}.000000Z", second); }

std::string bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trunk(ArchiveLedger& l) { return l.text("SELECT created_at FROM branches WHERE branch_id = 'main'"); }

// Everything of the ledger a move or a rehydration could change.
std::string ledger_rows(ArchiveLedger& l) {
  return l.text("SELECT group_concat(seq_id || ' ' || payload, '\n') FROM transaction_log") + "|" +
         l.text("SELECT group_concat(source_id || target_id || recorded_at, ' ') FROM links") + "|" +
         l.text("SELECT group_concat(id || recorded_at, ' ') FROM concepts") + "|" +
         l.text("SELECT group_concat(branch_id, ' ') FROM branches");
}

// Concepts a, b and k (its first row superseded by its retirement, `title` its first
// title), a -REL-> b in two versions, and lineage b1; stamps from `at`.
void story(ArchiveLedger& l, const std::function<std::string(int)>& at, std::string_view title) {
  for (const char* id : {"a", "b"}) l.concept_row(id, at(1));
  const std::array<sqlite::Value, 2> k{std::string(title), at(2)};
  ORLITH_ASSERT_OK(l.conn().execute(
      "INSERT INTO concepts (id, title, content, valid_from, recorded_at) "
      "VALUES ('k', ?1, 'body', '2020-01-01T00:00:00.000000Z', ?2)",
      k));
  l.retire_concept("k", at(3), "2021-01-01T00:00:00.000000Z");
  l.link_row("a", "b", at(4));
  l.link_row("a", "b", at(5));
  l.fork("b1", "main", at(6));
}

void drop_identity(ArchiveLedger& l) {
  auto cold = ORLITH_ASSERT_OK(sqlite::Connection::open(l.cold_path(), sqlite::OpenMode::ReadWrite));
  ORLITH_ASSERT_OK(cold.execute("DROP TABLE ledger_identity"));
}

// Each of the ways into the archive, answering its failure (none: it succeeded).
struct Way {
  const char* name;
  std::function<Result<void>(ArchiveLedger&)> run;
};
template <class T>
Result<void> discard(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}
const Way kWays[] = {
    {"archive session", [](ArchiveLedger& l) { return discard(archive(l.conn(), late(50), late(51), l.cold_path())); }},
    {"lineage archive", [](ArchiveLedger& l) { return discard(archive_branch(l.conn(), "b1", late(51), l.cold_path())); }},
    {"rehydration",
     [](ArchiveLedger& l) {
       const std::vector<std::string> ids{"k"};
       return discard(rehydrate(l.conn(), ids, l.cold_path(), late(52)));
     }},
    {"reconstruction", [](ArchiveLedger& l) {
       return discard(replay::reconstruct(l.conn(), "2000-01-01T00:00:00.000000Z", l.cold_path(), std::nullopt));
     }}};

TEST(ArchiveIdentity, AnArchiveLeftByAnotherLedgerIsNeitherReadNorWritten) {
  struct Case {
    const char* what;
    // The earlier ledger's rows (it archives at second 30 afterwards) and this one's.
    std::function<void(ArchiveLedger&)> earlier;
    std::function<void(ArchiveLedger&)> ledger;
    bool named;  // the archive keeps the earlier ledger's name
    std::function<std::string(ArchiveLedger& earlier, ArchiveLedger& l)> reason;
  };
  const auto quoted = [](const std::string& path) { return "\"" + path + "\""; };
  const Case cases[] = {
      {"named after the earlier ledger", [](ArchiveLedger& e) { story(e, sec, "earlier k"); },
       [](ArchiveLedger& l) { story(l, sec, "this k"); }, true,
       [&](ArchiveLedger& e, ArchiveLedger& l) {
         return "archive database file " + quoted(l.cold_path()) + " belongs to another ledger, created at " +
                trunk(e) + ", not to " + quoted(l.path()) + ", created at " + trunk(l) + "; " + std::string(kRemedy);
       }},
      // Laid before archives named their ledger: its seq_ids collide with this log's rows.
      {"unnamed, its log rows this ledger's under other contents", [](ArchiveLedger& e) { story(e, sec, "earlier k"); },
       [](ArchiveLedger& l) { story(l, sec, "this k"); }, false,
       [&](ArchiveLedger&, ArchiveLedger& l) {
         return "archive database file " + quoted(l.cold_path()) + " holds log row seq_id 3, which " +
                quoted(l.path()) + " never wrote; " + std::string(kRemedy);
       }},
      {"unnamed, its log rows beyond this ledger's sequence", [](ArchiveLedger& e) { story(e, sec, "earlier k"); },
       [](ArchiveLedger& l) {
         l.concept_row("k", sec(1));
         l.fork("b1", "main", sec(2));
       },
       false,
       [&](ArchiveLedger&, ArchiveLedger& l) {
         return "archive database file " + quoted(l.cold_path()) + " holds log row seq_id 3, which " +
                quoted(l.path()) + " never wrote; " + std::string(kRemedy);
       }},
      // No log rows to compare (only an expired edge moved), but stamps older than
      // this ledger, whose own history begins after its trunk.
      {"unnamed, older than this ledger",
       [](ArchiveLedger& e) {
         for (const char* id : {"a", "b"}) e.concept_row(id, sec(1));
         e.link_row("a", "b", sec(2), "2021-01-01T00:00:00.000000Z");
       },
       [](ArchiveLedger& l) { story(l, late, "this k"); }, false,
       [&](ArchiveLedger&, ArchiveLedger& l) {
         return "archive database file " + quoted(l.cold_path()) + " holds history recorded at " + sec(2) +
                ", before " + quoted(l.path()) + " was created at " + trunk(l) +
                ", so an earlier ledger at that path left it; " + std::string(kRemedy);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveLedger earlier;
    c.earlier(earlier);
    ORLITH_ASSERT_OK(archive(earlier.conn(), sec(30), sec(40), earlier.cold_path()));
    ArchiveLedger l;
    c.ledger(l);
    std::filesystem::copy_file(earlier.cold_path(), l.cold_path());
    if (!c.named) drop_identity(l);
    const std::string cold_before = bytes(l.cold_path());
    const std::string hot_before = ledger_rows(l);
    const std::string reason = c.reason(earlier, l);

    for (const Way& way : kWays) {
      auto r = way.run(l);
      ASSERT_FALSE(r) << way.name;
      EXPECT_EQ(r.error(), DbError::replay_corrupt(0, reason)) << way.name;
    }
    EXPECT_EQ(bytes(l.cold_path()), cold_before);
    EXPECT_EQ(ledger_rows(l), hot_before);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'cold'"), 0);
  }
}

// This ledger's archive, first named by the session that lays it; one laid before
// archives named their ledger reads and takes sessions as before, and is named by the
// next one.
TEST(ArchiveIdentity, ThisLedgersArchiveIsNamedByItsSessions) {
  ArchiveLedger l;
  abc_history(l);
  const auto past = ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(2), std::nullopt, std::nullopt));
  ORLITH_ASSERT_OK(archive(l.conn(), sec(5), sec(6), l.cold_path()));
  EXPECT_EQ(l.cold_text("SELECT group_concat(id || ' ' || trunk_created_at) FROM ledger_identity"), "1 " + trunk(l));

  drop_identity(l);
  EXPECT_EQ(ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(2), l.cold_path(), std::nullopt)), past);
  l.link_row("a", "c", sec(7));
  l.link_row("a", "c", sec(8));
  EXPECT_EQ(ORLITH_ASSERT_OK(archive(l.conn(), sec(9), sec(10), l.cold_path())).log_entries_archived, 1u);
  EXPECT_EQ(l.cold_text("SELECT trunk_created_at FROM ledger_identity"), trunk(l));
  EXPECT_EQ(ORLITH_ASSERT_OK(replay::reconstruct(l.conn(), sec(2), l.cold_path(), std::nullopt)), past);
}

}  // namespace
}  // namespace orlith::temporal::archive
