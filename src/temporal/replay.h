// Log folding: what the ledger believed at a transaction-time instant T. For every
// entity on every lineage the newest log row recorded at or before T decides: the
// fold statements yield the admitted rows newest first, and `fold_delta` reads the
// first row of each entity and lineage into a `Delta` that `Delta::apply_to` lays over
// an earlier state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/db_error.h"
#include "graph/lineage.h"
#include "sqlite/connection.h"
#include "sqlite/value.h"
#include "temporal/state.h"

namespace orlith::temporal::replay {

// Each fold statement yields every admitted row in descending seq_id order, as:
// seq_id, table_name, entity_id, operation, payload, branch_id. None filters by valid
// time.

// ?1 the instant.
extern const std::string_view HOT_FOLD;
// ?1 the instant, ?2 the anchor's seq_anchor: only rows after the anchor.
extern const std::string_view ANCHORED_HOT_FOLD;

// Over main.transaction_log and the archive attached as `cold`, of whose rows only
// those of a lineage living now are read (an archived lineage's, or an earlier
// lineage's of a name forked again, belong to no view). `legacy` is true when the cold
// log has no branch_id column; its rows then count as the trunk's.
std::string cold_fold(bool legacy);
std::string anchored_cold_fold(bool legacy);

// Restricted to one lineage: ?1 the instant, then three parameters per ancestor
// (`ancestry_params`) numbered from `first`. `count` is at least 1.
std::string bounded_hot_fold(std::size_t count, unsigned first);
std::string bounded_cold_fold(bool legacy, std::size_t count, unsigned first);

// Runs `sql` with `params` and reads into a new Delta the first row of each
// (table_name, entity_id, branch_id); later rows of a key are passed over with only
// seq_id and the key read. Fails with `Engine` on a statement or column failure
// (columns are read strictly: seq_id an integer, the rest text), `ReplayCorrupt` on a
// "D" row or a payload that is not JSON, and `PayloadVersion` on a payload version of 3
// or more. The first failing row ends it.
Result<Delta> fold_delta(sqlite::Connection& conn, std::string_view sql, std::span<const sqlite::Value> params);

// One concept payload read by the fold's rules, for readers that pick a concept's
// newest logged row themselves. The bounds are absent when not JSON strings.
struct ConceptPayload {
  bool retired = false;
  NodeAttributes attributes;  // `id` is the log row's entity_id
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_to;
};
// `ReplayCorrupt` {seq} for a payload that is not JSON, `PayloadVersion` for a version
// of 3 or more.
Result<ConceptPayload> read_concept_payload(std::int64_t seq, std::string entity_id, const std::string& payload);

// The state at `as_of` from nothing: `sql` run with ?1 = `as_of`, laid over the empty state.
Result<MaterializedState> fold(sqlite::Connection& conn, const std::string& as_of, std::string_view sql);

// The beliefs a reading lineage sees: its own, and for each interval it does not state
// itself, its nearest ancestor's. Beliefs of lineages outside `ancestry` are dropped.
// Returns new beliefs sorted ascending; the input is left as it was.
std::vector<EdgeBelief> resolve_beliefs(std::span<const EdgeBelief> beliefs,
                                        std::span<const graph::lineage::Ancestor> ancestry);

}  // namespace orlith::temporal::replay
