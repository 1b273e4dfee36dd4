// Edge retirement: a lineage records, under a new stamp, a new belief about one of an
// edge's intervals (same key and start, the given end), copying the weight and
// properties of the row it sees now. Nothing is deleted; links_current follows the
// newest belief through the schema's triggers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "connection/actor_state.h"
#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::connection {

// What a retirement names: the interval of key (source, target, edge_type) starting at
// valid_from, on `branch` (absent: "main"), and its new end.
struct RetireRequest {
  std::optional<std::string> branch;
  std::string source;
  std::string target;
  std::string edge_type;
  std::string valid_from;
  std::string valid_to;

  // The request's checks before anything is sent, in order: the edge type
  // (InvalidEdgeType), valid_from, valid_to (InvalidTimestamp, shape and range), and an
  // end before the start (InvalidTimestamp naming valid_to). The identifiers are taken
  // as given: a key that was never stored is simply not found.
  Result<RetireRequest> normalized() &&;

  std::string_view branch_name() const;

  bool operator==(const RetireRequest&) const = default;
};

// The body, with the turn's stamp: UnknownBranch for an unregistered lineage; NotFound
// "{source} -> {target} ({edge_type}) at {valid_from}" when the lineage sees no interval
// of the key starting at valid_from; OverlappingInterval when the new interval overlaps
// another interval of the key as the lineage sees it, and SingleOpenViolation when it
// reopens one while another is open, as an assertion would be refused; Engine for any
// other statement failure. Nothing is written on a refusal. Uses the actor's lineage
// list and its cached overlap guard; the retirement statement is prepared each time.
Result<void> retire_edge(ActorState& state, sqlite::Connection& conn, const RetireRequest& request,
                         std::string_view stamp);

}  // namespace orlith::connection
