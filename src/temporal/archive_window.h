// The window rule of windowed archiving: how the span up to a cutoff is cut into
// sessions, each no wider than the window, and how many sessions one request may plan.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/db_error.h"

namespace orlith::temporal::archive {

// The most sessions one windowed archiving may plan.
inline constexpr std::uint64_t MAX_ARCHIVE_SESSIONS = 4096;

// How a windowed archiving cuts the span from `oldest` (the oldest hot stamp before
// the cutoff, if any) to `cutoff` into sessions: the ordered session cutoffs, the last
// one `cutoff` itself. No `oldest`, or a cutoff not after it, gives the single cutoff.
// A zero window, or a span needing more than MAX_ARCHIVE_SESSIONS windows, is
// ArchiveWindow; an unparsable instant is InvalidTimestamp.
Result<std::vector<std::string>> window_cutoffs(std::string_view cutoff, std::chrono::nanoseconds window,
                                                const std::optional<std::string>& oldest);

}  // namespace orlith::temporal::archive
