// As-of reads that need no reconstruction: the edges a lineage believes now at a valid
// instant, and the present text of listed concepts. They never attach the cold archive
// and never write; `placeholders` is the one writer of numbered parameter runs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "temporal/node_attributes.h"

namespace orlith::temporal::as_of {

// source_id, target_id, edge_type, valid_from, valid_to.
using EdgeTuple = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// The most concept identifiers one hydration statement binds.
inline constexpr std::size_t kHydrateChunk = 400;

// "?first, ?first+1, ..." with `count` numbers; the empty text for 0.
std::string placeholders(unsigned first, std::size_t count);

// The link intervals holding at `valid` (canonical) on lineage `branch` (absent:
// "main") as believed now, in the edge statement's row order. Fails as the edge list
// does; a present-time read never asks about the hot log's reach.
Result<std::vector<EdgeTuple>> query_as_of_edges_on(sqlite::Connection& conn, const std::string& valid,
                                                    const std::optional<std::string>& branch);

// The present title, content and model of each listed concept that is live (and, with
// `valid`, valid at it), keyed by identifier. Absent concepts are simply missing; a
// repeated identifier is answered once. Engine on any statement or column failure, and
// then nothing of earlier chunks is returned.
Result<std::unordered_map<std::string, NodeAttributes>> hydrate_current(sqlite::Connection& conn,
                                                                        std::span<const std::string> ids,
                                                                        const std::optional<std::string>& valid);

}  // namespace orlith::temporal::as_of
