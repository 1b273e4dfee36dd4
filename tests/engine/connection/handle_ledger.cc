// The connection tests' handle fixture.
#include "connection/handle_ledger.h"

#include "util/timestamp.h"

namespace orlith::connection::testing {

// Every default except the snapshot cadence, which is switched off.
Tuning quiet() {
  Tuning t;
  t.cadence = Cadence::disabled();
  return t;
}

void HandleLedger::open(const std::string& file, const std::string& start) {
  // The fake clock is made first and handed to the tuning, so the handle reads the time the test
  // steers.
  clock_ = std::make_shared<util::clock::FakeClock>(ORLITH_ASSERT_OK(util::timestamp::parse(start)));
  db_.emplace(ORLITH_ASSERT_OK(Database::open_tuned(dir_.file(file), quiet().with_clock(clock_))));
}

void HandleLedger::TearDown() {
  // Closing takes the handle by move, and runs only if open was called.
  if (db_) ORLITH_ASSERT_OK(std::move(*db_).close());
}

std::int64_t HandleLedger::count(const std::string& sql) {
  // Counts are read through a leased reader connection, not the writer.
  auto reader = ORLITH_ASSERT_OK(db_->lease_reader());
  return ORLITH_ASSERT_OK(reader->query_int64(sql));
}

std::uint64_t HandleLedger::turns(metrics::CommandKind kind) const {
  // The metrics array is indexed by the numeric value of the command kind.
  return db_->metrics().kinds[static_cast<std::size_t>(kind)].turns;
}

}  // namespace orlith::connection::testing
