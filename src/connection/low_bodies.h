// The bodies of the write actor's low-priority commands: the concept and annotation
// chunk writes, the archive, lineage-archive and rehydration turns with the cache and
// epoch rules that follow them, the shadow-rebuild steps, full-text rebuild and the
// statistics statements. Each runs on the writer connection and returns what its
// command answers; the actor times the turn and sends the answer.
//
// What the actor does for each low-priority command (S: it takes one stamp from the
// clock first thing in the turn, also for a chunk that turns out empty, and passes it in):
//   WriteConceptsChunk    S  write_concepts_atomic                 answer_chunk
//   WriteAnalyticsChunk   S  write_annotations_atomic              answer_chunk
//   UpsertEmbeddingChunk     vector::upsert::upsert_embedding_chunk (0 for no rows,
//                            nothing read)                         answer_chunk
//   BulkImportChunk       S  write_edges_atomic (edge_batch.h)     answer_chunk
//   Archive               S  run_archive_session                   answer
//   ArchiveBranch         S  run_lineage_archive                   answer
//   Rehydrate             S  run_rehydration                       answer
//   RebuildFts               rebuild_fts                           answer
//   Maintenance              run_statistics; kind from statistics_kind
//   Shadow                   run_shadow_step with Turn::epoch; kind from shadow_kind
// The three session bodies apply the cache and epoch rules themselves, so the caller
// does nothing after them; no other body touches the caches or the epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "connection/actor_state.h"
#include "connection/annotation.h"
#include "connection/concept_upsert.h"
#include "connection/turn_counters.h"
#include "error/db_error.h"
#include "integrity/shadow_rebuild.h"
#include "metrics/metrics.h"
#include "sqlite/connection.h"
#include "temporal/archive.h"
#include "temporal/rehydrate.h"
#include "util/clock.h"

namespace orlith::connection {

inline constexpr std::string_view kUpsertAnnotation =
    "INSERT INTO analytics_annotations (concept_id, label, value, computed_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(concept_id, label) DO UPDATE SET value = excluded.value, computed_at = excluded.computed_at";
inline constexpr std::string_view kAnalyze = "ANALYZE;";
inline constexpr std::string_view kOptimize = "PRAGMA optimize;";

// Writes the normalised `rows` with `stamp` as every row's recorded_at in one immediate
// transaction, all or none, and returns their number. The lineages the rows name are
// checked first (UnknownBranch, writing nothing). A refused row is classified for that
// concept (RecordedAtRegression, CrossLineage, Engine) and rolls the chunk back; begin,
// prepare and commit failures are Engine. No rows: 0, without loading the lineage list.
Result<std::size_t> write_concepts_atomic(ActorState& state, sqlite::Connection& conn,
                                          std::span<const ConceptUpsert> rows, std::string_view stamp);

// Writes `rows` with `stamp` as every row's computed_at in one immediate transaction,
// replacing the value of a (concept, label) already stored; returns their number. The
// engine checks nothing itself: a row naming no concept is NotFound for it, and any
// refused row rolls the chunk back. No rows: 0, nothing touched. Annotations are not
// versioned, so nothing reaches the transaction log.
Result<std::size_t> write_annotations_atomic(sqlite::Connection& conn, std::span<const Annotation> rows,
                                             std::string_view stamp);

// The sessions that move rows between the ledger and its cold archive without new
// stamps, which is why each one invalidates what the actor cached and what a shadow
// rebuild under way has copied.
enum class Session : std::uint8_t { Archive, LineageArchive, Rehydration };

// The rules after a session turn, whatever its outcome: an archive or rehydration
// forgets the cached statements (the link insert and the overlap guard), a lineage
// archive forgets everything (its lineage list may be stale too); on success only,
// the archive epoch advances by one.
void settle_session(Session session, bool succeeded, ActorState& state, TurnCounters& counters);

// temporal::archive::archive with the turn's stamp as the session's archived_at, then
// settle_session.
Result<temporal::archive::ArchiveReport> run_archive_session(sqlite::Connection& conn, ActorState& state,
                                                             TurnCounters& counters, std::string_view cutoff,
                                                             std::string_view stamp,
                                                             const std::filesystem::path& archive_path);
// temporal::archive::archive_branch with the turn's stamp, then settle_session.
Result<temporal::archive::ArchiveReport> run_lineage_archive(sqlite::Connection& conn, ActorState& state,
                                                             TurnCounters& counters, std::string_view branch,
                                                             std::string_view stamp,
                                                             const std::filesystem::path& archive_path);
// temporal::archive::rehydrate with its session under the write lock (command_stamp.h),
// whose stamp is the recorded_at of a concept a lineage forked again takes in, then
// settle_session. Nothing to do (no identifiers, no archive file) takes no stamp and is
// still a success that advances the epoch.
Result<temporal::archive::RehydrateReport> run_rehydration(sqlite::Connection& conn, ActorState& state,
                                                           TurnCounters& counters,
                                                           std::span<const std::string> ids,
                                                           const std::filesystem::path& archive_path,
                                                           util::clock::Clock& clock);

// One shadow-rebuild step, answered by its own outcome: Begin hands back
// `current_epoch` with the watermark; Swap refuses with RebuildInterrupted when
// `current_epoch` moved past the epoch its Begin returned. The caller reads
// `current_epoch` from the turn (Turn::epoch) just before the call.
Result<integrity::shadow::ShadowOutcome> run_shadow_step(sqlite::Connection& conn,
                                                         const integrity::shadow::ShadowStep& step,
                                                         std::uint64_t current_epoch);
// shadow_rebuild for Begin and Fill, shadow_swap for Swap.
metrics::CommandKind shadow_kind(const integrity::shadow::ShadowStep& step);

// Rebuilds the full-text index from `concepts` (schema::ddl::REBUILD_CONCEPTS_FTS),
// autocommit. A failure is Engine.
Result<void> rebuild_fts(sqlite::Connection& conn);

// "PRAGMA optimize;" when `optimize`, else "ANALYZE;", run once in an immediate
// transaction with any rows it yields discarded; the connection's analysis_limit bounds
// the rows examined per index. Then schema::upkeep::keep_up, which gives a table the
// analysis left without statistics (an empty one) the hand-written figures again and
// raises counted figures that fall short of them. Each waits at most `wait` for another
// connection's write lock: not had in time, the analysis is an Engine error whose
// busy() is true, and the upkeep is left for the next open. A failure is Engine.
Result<void> run_statistics(sqlite::Connection& conn, bool optimize,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(sqlite::kBusyTimeoutMs));
// optimize or analyze, as `optimize` says.
metrics::CommandKind statistics_kind(bool optimize);

}  // namespace orlith::connection
