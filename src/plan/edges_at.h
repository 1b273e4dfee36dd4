// The engine side of an edge list by read plan: the link intervals holding at a valid
// instant as one lineage believes them, now or at a past recorded instant, in one
// statement lowered for the lineage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "temporal/state.h"

namespace orlith::plan {

// `valid` and `recorded` are canonical timestamps; `branch` absent reads "main". Each
// belief carries the lineage whose row the reader sees. Fails with the lineage lookup's
// error (UnknownBranch), with RecordedInstantUnreachable when the hot log alone cannot
// answer `recorded`, and with Engine on a statement or column failure. The order, and
// under a limit the choice of rows, are the database's.
Result<std::vector<temporal::replay::EdgeBelief>> edges_at(sqlite::Connection& conn,
                                                           const std::optional<std::string>& branch,
                                                           const std::string& valid,
                                                           const std::optional<std::string>& recorded,
                                                           std::optional<std::uint64_t> limit);

}  // namespace orlith::plan
