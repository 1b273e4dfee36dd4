// Moving rows into the cold archive across two files: a crash or an I/O error at the
// archive's commit leaves every row in the ledger, in the archive or in both, and the
// next run finishes the move.
#include "temporal/archive.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <iterator>
#include <ostream>
#include <set>

#include "integrity/audit.h"
#include "temporal/archive_ledger.h"
#include "temporal/journal_fault.h"
#include "temporal/lineage_archive.h"

namespace orlith::temporal::archive {
namespace {

using namespace ::orlith::testing;

// Every row of the four tables a move touches, one line each, from the hot file or the
// cold one (none when the cold file holds no archive yet).
struct Census {
  std::set<std::string> links, concepts, log, lineages;
  bool operator==(const Census&) const = default;
};

void PrintTo(const Census& c, std::ostream* out) {
  for (const auto* part : {&c.links, &c.concepts, &c.log, &c.lineages}) {
    *out << "{";
    for (const auto& line : *part) *out << " [" << line << "]";
    *out << " } ";
  }
}

std::set<std::string> lines(sqlite::Connection& conn, std::string_view sql) {
  std::set<std::string> out;
  auto stmt = ORLITH_ASSERT_OK(conn.prepare(sql));
  while (ORLITH_ASSERT_OK(stmt.step())) out.insert(ORLITH_ASSERT_OK(stmt.text(0)));
  return out;
}

Census census(sqlite::Connection& conn) {
  return Census{
      lines(conn, "SELECT source_id || '>' || target_id || ' ' || recorded_at || ' ' || valid_to || ' ' || branch_id "
                  "FROM links"),
      lines(conn, "SELECT id || ' ' || recorded_at || ' ' || branch_id FROM concepts"),
      lines(conn, "SELECT seq_id || ' ' || recorded_at || ' ' || payload FROM transaction_log"),
      lines(conn, "SELECT branch_id FROM branches"),
  };
}

Census cold_census(const ArchiveLedger& l) {
  if (!archive_present(l.cold_path())) return {};
  auto cold = ORLITH_ASSERT_OK(sqlite::Connection::open(l.cold_path(), sqlite::OpenMode::ReadWrite));
  // A first copy rolled back leaves the file its attach created, without tables.
  if (ORLITH_ASSERT_OK(cold.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'links'")) == 0) return {};
  return census(cold);
}

bool holds(const std::set<std::string>& all, const std::set<std::string>& part) {
  return std::includes(all.begin(), all.end(), part.begin(), part.end());
}

std::set<std::string> joined(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out = a;
  out.insert(b.begin(), b.end());
  return out;
}

// Something for each step of both moves: a superseded and an expired link version and
// a retired concept for a session; lineage b1 with a concept and two link versions.
void story(ArchiveLedger& l) {
  for (const char* id : {"a", "b", "c", "r"}) l.concept_row(id, sec(1));
  l.retire_concept("r", sec(2), "2021-01-01T00:00:00.000000Z");
  l.link_row("a", "b", sec(3));
  l.link_row("a", "b", sec(4), "2022-01-01T00:00:00.000000Z");
  l.link_row("b", "c", sec(5), "2021-06-01T00:00:00.000000Z");
  l.fork("b1", "main", sec(10));
  l.concept_row("x", sec(11), "b1");
  l.link_row("x", "a", sec(12), kOpenEnd, "b1");
  l.link_row("x", "a", sec(13), "2023-01-01T00:00:00.000000Z", "b1");
}

struct Operation {
  const char* name;
  std::function<Result<ArchiveReport>(sqlite::Connection&, const std::string&)> run;
};

const Operation kOperations[] = {
    {"archive session", [](sqlite::Connection& c, const std::string& cold) { return archive(c, sec(30), sec(40), cold); }},
    {"lineage archive",
     [](sqlite::Connection& c, const std::string& cold) { return archive_branch(c, "b1", sec(40), cold); }},
};

// The operation on a connection of its own, opened while `act` is armed on the cold
// file's journal; the connection is closed before the fault is.
Result<ArchiveReport> run_with_fault(const ArchiveLedger& l, const Operation& op, JournalFault::Act act, bool& fired) {
  JournalFault fault(l.cold_path(), act);
  // As the writer opens it: the first session's attach creates the archive.
  auto conn = ORLITH_ASSERT_OK(sqlite::Connection::open(l.path(), sqlite::OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(conn.configure_ledger({}));
  auto result = op.run(conn, l.cold_path());
  fired = fault.fired();
  return result;
}

TEST(ArchiveMove, AFaultAtTheArchivesCommitLeavesEveryRowSomewhere) {
  const JournalFault::Act acts[] = {JournalFault::Act::FailDelete, JournalFault::Act::KillBeforeDelete,
                                    JournalFault::Act::KillAfterDelete};
  for (const Operation& op : kOperations) {
    // What the move gives when nothing goes wrong.
    ArchiveLedger clean;
    story(clean);
    ORLITH_ASSERT_OK(op.run(clean.conn(), clean.cold_path()));
    const Census clean_hot = census(clean.conn());
    const Census clean_cold = cold_census(clean);

    for (JournalFault::Act act : acts) {
      const std::string name = std::string(op.name) + " / fault " + std::to_string(static_cast<int>(act));
      ArchiveLedger l;
      story(l);
      const Census before = census(l.conn());

      if (act == JournalFault::Act::FailDelete) {
        bool fired = false;
        auto result = run_with_fault(l, op, act, fired);
        ASSERT_TRUE(fired) << name;
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().kind(), error::Kind::Engine) << name << ": " << result.error().message();
      } else {
        // SIGKILL ends the child at the fault; no connection may cross the fork.
        l.close();
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
          try {
            bool fired = false;
            (void)run_with_fault(l, op, act, fired);
          } catch (...) {
          }
          ::_exit(3);  // the fault never came
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << name << ": status " << status;
        l.reopen();
      }

      // Never in neither file.
      const Census hot = census(l.conn());
      const Census cold = cold_census(l);
      EXPECT_TRUE(holds(joined(hot.links, cold.links), before.links)) << name;
      EXPECT_TRUE(holds(joined(hot.concepts, cold.concepts), before.concepts)) << name;
      EXPECT_TRUE(holds(joined(hot.log, cold.log), before.log)) << name;
      EXPECT_TRUE(holds(joined(hot.lineages, cold.lineages), before.lineages)) << name;

      // Running it again finishes the move as if nothing had happened.
      ORLITH_ASSERT_OK(op.run(l.conn(), l.cold_path()));
      EXPECT_EQ(census(l.conn()), clean_hot) << name;
      EXPECT_EQ(cold_census(l), clean_cold) << name;
      EXPECT_EQ(ORLITH_ASSERT_OK(integrity::audit::audit_current(l.conn())), 0u) << name;
    }
  }
}

}  // namespace
}  // namespace orlith::temporal::archive
