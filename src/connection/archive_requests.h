// What the handle's windowed archiving reads before it plans its sessions: the oldest
// hot stamp below the cutoff, on the reader connection and never through the actor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::connection {

// Run once per table of kOldestStampTables, the table name in place of "{}".
inline constexpr std::string_view kOldestHotStamp = "SELECT MIN(recorded_at) FROM {} WHERE recorded_at < ?1";
inline constexpr std::string_view kOldestStampTables[] = {"links", "transaction_log"};

// The smallest recorded_at below `cutoff` (canonical) in `links` and `transaction_log`,
// none when neither has one (a NULL or non-text value counts as none). On equal texts
// the first table's wins. A failing query or row read is Engine.
Result<std::optional<std::string>> oldest_hot_stamp(sqlite::Connection& reader, std::string_view cutoff);

}  // namespace orlith::connection
