// The text a walk answers for the concepts it reached: the live text, the live text of
// concepts valid at an instant, or the text the log held at a recorded instant. Which
// one is the walk's attribute mode; the topology never decides it.
#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "error/db_error.h"
#include "graph/builder.h"
#include "sqlite/connection.h"
#include "temporal/node_attributes.h"

namespace orlith::graph::hydration {

using temporal::as_of::NodeAttributes;

// The identifiers the log fold binds per statement.
inline constexpr std::size_t kFoldChunk = 400;

// The text of the listed concepts by `mode` at `as_of`, in the order of `ids`; ids
// without text at those instants are skipped. No statement runs for no ids or Omit.
Result<std::vector<NodeAttributes>> hydrate_attributes(sqlite::Connection& conn, std::span<const std::string> ids,
                                                       builder::AttributeMode mode, const builder::AsOf& as_of);

// Requires `as_of.recorded`; the walk always sets `as_of.valid`. Per listed concept its newest logged row
// at or before the recorded instant, of any operation and lineage, when that row is not
// retired and its valid interval holds the valid instant. `RecordedInstantUnreachable`
// when the hot log cannot answer; `ReplayCorrupt` or `PayloadVersion` for the first
// unreadable payload, and then nothing is returned.
Result<std::unordered_map<std::string, NodeAttributes>> hydrate_at_time(sqlite::Connection& conn,
                                                                        std::span<const std::string> ids,
                                                                        const builder::AsOf& as_of);

}  // namespace orlith::graph::hydration
