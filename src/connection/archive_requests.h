// Windowed archiving: the oldest hot stamp below the cutoff, which it reads on the
// reader connection before it plans its sessions and never through the actor, and the
// window rule that cuts the span from that stamp to the cutoff into sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The most sessions one windowed archiving may plan.
inline constexpr std::uint64_t MAX_ARCHIVE_SESSIONS = 4096;

// How a windowed archiving cuts the span from `oldest` (the oldest hot stamp before
// the cutoff, if any) to `cutoff` into sessions: the ordered session cutoffs, the last
// one `cutoff` itself. No `oldest`, or a cutoff not after it, gives the single cutoff.
// A zero window, or a span needing more than MAX_ARCHIVE_SESSIONS windows, is
// ArchiveWindow; an unparsable instant is InvalidTimestamp.
Result<std::vector<std::string>> window_cutoffs(std::string_view cutoff, std::chrono::nanoseconds window,
                                                const std::optional<std::string>& oldest);

}  // namespace orlith::connection
