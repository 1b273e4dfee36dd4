// Another writer holds a lock a command of this handle needs, on the ledger file or on
// its cold archive: the command waits for it, as the busy timeout promises, and then
// succeeds, rather than giving up at once with "database is locked".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connection/handle_ledger.h"
#include "sqlite/connection.h"
#include "test_support.h"
#include "util/log.h"

namespace orlith::connection {
namespace {

using testing::concept_row;
using testing::month;

constexpr char kStart[] = "2025-01-01T00:00:00Z";
constexpr char kCutoff[] = "2030-01-01T00:00:00.000000Z";

// Runs `command` on a thread of its own while `holder` holds its file's write lock (and
// has written `write` there, unless it is empty), and lets go of it 200 ms later. Long enough for the command to meet the lock; a command
// that waits succeeds however long it takes to get there.
template <class Command>
auto while_locked(sqlite::Connection& holder, std::string_view write, Command command) {
  ORLITH_ASSERT_OK(holder.execute("BEGIN IMMEDIATE"));
  if (!write.empty()) ORLITH_ASSERT_OK(holder.execute(write));
  auto waiting = std::async(std::launch::async, std::move(command));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ORLITH_ASSERT_OK(holder.execute("COMMIT"));
  return waiting.get();
}

class OtherWriter : public testing::HandleLedger {
 protected:
  void SetUp() override { open("ledger.db", kStart); }

  // Concepts a and b, as any handle's first writes.
  void write_concepts() {
    ORLITH_ASSERT_OK(db_->upsert_concept(concept_row("a", month(1), std::nullopt, "a")));
    ORLITH_ASSERT_OK(db_->upsert_concept(concept_row("b", month(1), std::nullopt, "b")));
  }

  sqlite::Connection open_file(const std::string& path) {
    return ORLITH_ASSERT_OK(sqlite::Connection::open(path, sqlite::OpenMode::ReadWrite));
  }
};

// The statistics steps, close's among them: PRAGMA optimize reads the catalogue first and
// only then writes, and SQLite refuses such a read turned write at once while another
// connection holds the write lock. Each step on a new file of its own, which no step
// has analysed yet.
TEST_F(OtherWriter, StatisticsWaitForTheLedgersWriteLock) {
  struct Case {
    const char* step;
    std::function<Result<void>(std::optional<Database>&)> run;
  };
  const Case cases[] = {
      {"optimize", [](std::optional<Database>& db) { return db->optimize(); }},
      {"analyze", [](std::optional<Database>& db) { return db->analyze(); }},
      {"close", [](std::optional<Database>& db) {
         auto closed = std::move(*db).close();
         db.reset();
         return closed;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    if (db_) ORLITH_ASSERT_OK(std::move(*db_).close());
    open(std::string(c.step) + ".db", kStart);
    const std::string path = db_->path().string();
    write_concepts();
    auto holder = open_file(path);
    log::ScopedCapture capture;
    auto outcome = while_locked(holder, "", [&] { return c.run(db_); });
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    // close() succeeds whatever its statistics step met, and says so in a warning.
    EXPECT_EQ(orlith::testing::warnings(capture), std::vector<std::string>{});
  }
}

// Every session that writes into the archive, while another handle writes there (its
// record of a session, say). A session reads the archive before it writes to it; begun
// with only the ledger's lock, the write would be a read turned write on the archive.
TEST_F(OtherWriter, ArchiveSessionsWaitForTheArchivesWriteLock) {
  // A retired concept x to archive and bring back, a lineage to archive whole, and a
  // first session that lays the archive and takes x.
  auto x = concept_row("x", month(1), std::nullopt, "x");
  x.retired = true;
  x.valid_to = month(2);
  ORLITH_ASSERT_OK(db_->upsert_concept(std::move(x)));
  ORLITH_ASSERT_OK(db_->fork("side", "main"));
  ORLITH_ASSERT_OK(db_->upsert_concept(concept_row("s", month(1), "side", "s")));
  ORLITH_ASSERT_OK(db_->archive(kCutoff));
  ASSERT_EQ(count("SELECT COUNT(*) FROM concepts WHERE id = 'x'"), 0);
  // And one for the next session to archive.
  auto y = concept_row("y", month(1), std::nullopt, "y");
  y.retired = true;
  y.valid_to = month(2);
  ORLITH_ASSERT_OK(db_->upsert_concept(std::move(y)));

  struct Case {
    const char* session;
    std::function<bool()> run;  // true when the session succeeded
    const char* effect;         // counts 1 on the ledger afterwards
  };
  const Case cases[] = {
      {"archive", [&] { return db_->archive(kCutoff).has_value(); },
       "SELECT COUNT(*) = 0 FROM concepts WHERE id = 'y'"},
      {"archive_branch", [&] { return db_->archive_branch("side").has_value(); },
       "SELECT COUNT(*) = 0 FROM branches WHERE branch_id = 'side'"},
      {"rehydrate", [&] { return db_->rehydrate({"x"}).has_value(); },
       "SELECT COUNT(*) FROM concepts WHERE id = 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    // A write between two sessions, as a handle's commands come.
    write_concepts();
    auto holder = open_file(db_->archive_path().string());
    EXPECT_TRUE(while_locked(holder,
                             "INSERT INTO archive_horizon (archived_at, cutoff, horizon) "
                             "VALUES ('2025-01-01T00:00:00.000000Z', '2025-01-01T00:00:00.000000Z', NULL)",
                             c.run));
    EXPECT_EQ(count(c.effect), 1);
  }
}

}  // namespace
}  // namespace orlith::connection
