// The log rows a ledger moved out that neither it nor its archive holds, as the refusal
// of such an archive names them: the runs of their seq_ids, each with the stamps of the
// rows present on either side. The rows themselves are gone, so those stamps are the
// only bounds of when they were recorded. AUTOINCREMENT issues every seq_id from 1 to
// the highest once and a row lies in one file or the other (or both, where a move was
// cut short), so what neither holds is exactly what was lost. Asked only when an
// archive is refused: it reads both logs whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::temporal::archive {

// The runs a refusal lists; the rest it only counts.
inline constexpr std::size_t kRunsListed = 3;

// seq_ids first..last, none of them in either log.
struct MissingRun {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::optional<std::string> after;   // the stamp of the present row just below; none at the start
  std::optional<std::string> before;  // the stamp of the present row just above; none past the last

  bool operator==(const MissingRun&) const = default;
};

struct MissingRuns {
  std::vector<MissingRun> listed;  // the first kRunsListed, ascending
  std::uint64_t total = 0;         // every run
};

// Which log rows seq_id 1 to `issued` neither the ledger's log on `conn` nor, when
// `archive_has_log`, the log of the archive attached as `cold` holds. Engine when the
// read fails.
Result<MissingRuns> missing_runs(sqlite::Connection& conn, std::int64_t issued, bool archive_has_log);

// The runs as a refusal names them: "seq_id 1..6 (recorded no later than T),
// seq_id 9 (recorded between A and B) and 2 more ranges". Empty for no run.
std::string describe_runs(const MissingRuns& runs);

}  // namespace orlith::temporal::archive
