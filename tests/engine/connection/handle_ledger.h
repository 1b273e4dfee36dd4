// A ledger opened through the engine handle for the connection tests: the clock a fake
// the test steers, no snapshot cadence, the handle closed in TearDown; and the tuning
// without a cadence for the tests that open handles of their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "connection/builders.h"
#include "connection/database.h"
#include "metrics/metrics.h"
#include "test_support.h"
#include "util/clock.h"

namespace orlith::connection::testing {

// The engine's defaults without the snapshot cadence, whose thread would write
// snapshots at moments no test chooses.
Tuning quiet();

class HandleLedger : public ::testing::Test {
 protected:
  // Opens `file` in the test's directory, the clock reading `start` (any form the
  // timestamp parser takes).
  void open(const std::string& file, const std::string& start);
  void TearDown() override;

  std::int64_t count(const std::string& sql);
  // The turns the actor has run for commands of `kind`.
  std::uint64_t turns(metrics::CommandKind kind) const;

  orlith::testing::TempDir dir_;
  std::shared_ptr<util::clock::FakeClock> clock_;
  std::optional<Database> db_;
};

}  // namespace orlith::connection::testing
