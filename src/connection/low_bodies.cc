// The low-priority command bodies. The two chunk writes prepare their statement once
// per chunk inside the chunk's transaction and reset it between rows.
#include "connection/low_bodies.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "connection/command_stamp.h"
#include "connection/concept_write.h"
#include "connection/distinct_lineages.h"
#include "error/classify.h"
#include "error/try.h"
#include "schema/ddl.h"
#include "schema/upkeep.h"
#include "temporal/lineage_archive.h"

namespace orlith::connection {

namespace {

template <class T>
Result<T> settled(Result<T> outcome, Session session, ActorState& state, TurnCounters& counters) {
  settle_session(session, outcome.has_value(), state, counters);
  return outcome;
}

}  // namespace

Result<std::size_t> write_concepts_atomic(ActorState& state, sqlite::Connection& conn,
                                          std::span<const ConceptUpsert> rows, std::string_view stamp) {
  if (rows.empty()) return std::size_t{0};
  const std::vector<std::string> lineages = distinct_lineages(rows);
  ORLITH_TRY(check_lineages(state, conn, lineages));

  ORLITH_ASSIGN_OR_RETURN(auto tx, sqlite::ImmediateTransaction::begin(conn));
  // Declared after the transaction so that it is finalised before the rollback runs.
  ORLITH_ASSIGN_OR_RETURN(auto upsert, conn.prepare(kUpsertConcept));
  for (const ConceptUpsert& row : rows) {
    // A failed row is classified inside write_concept while the transaction is still
    // open, so its look-ups see the state the refused statement saw.
    ORLITH_TRY(write_concept(conn, upsert, row, stamp));
  }
  upsert = sqlite::Statement();
  ORLITH_TRY(tx.commit());
  return rows.size();
}

Result<std::size_t> write_annotations_atomic(sqlite::Connection& conn, std::span<const Annotation> rows,
                                             std::string_view stamp) {
  if (rows.empty()) return std::size_t{0};
  ORLITH_ASSIGN_OR_RETURN(auto tx, sqlite::ImmediateTransaction::begin(conn));
  ORLITH_ASSIGN_OR_RETURN(auto upsert, conn.prepare(kUpsertAnnotation));
  for (const Annotation& row : rows) {
    upsert.reset();
    const std::array<sqlite::Value, 4> params{row.concept_id, row.label, row.value, std::string(stamp)};
    ORLITH_TRY(upsert.bind_all(params));
    if (auto r = upsert.run(); !r) {
      return std::unexpected(error::classify(conn, r.error(), error::ErrorContext::Reference{row.concept_id}));
    }
  }
  upsert = sqlite::Statement();
  ORLITH_TRY(tx.commit());
  return rows.size();
}

void settle_session(Session session, bool succeeded, ActorState& state, TurnCounters& counters) {
  if (session == Session::LineageArchive) {
    state.forget_everything();
  } else {
    state.forget_statements();
  }
  if (succeeded) counters.raise_epoch();
}

Result<temporal::archive::ArchiveReport> run_archive_session(sqlite::Connection& conn, ActorState& state,
                                                             TurnCounters& counters, std::string_view cutoff,
                                                             std::string_view stamp,
                                                             const std::filesystem::path& archive_path) {
  return settled(temporal::archive::archive(conn, cutoff, stamp, archive_path), Session::Archive, state, counters);
}

Result<temporal::archive::ArchiveReport> run_lineage_archive(sqlite::Connection& conn, ActorState& state,
                                                             TurnCounters& counters, std::string_view branch,
                                                             std::string_view stamp,
                                                             const std::filesystem::path& archive_path) {
  return settled(temporal::archive::archive_branch(conn, branch, stamp, archive_path), Session::LineageArchive,
                 state, counters);
}

Result<temporal::archive::RehydrateReport> run_rehydration(sqlite::Connection& conn, ActorState& state,
                                                           TurnCounters& counters,
                                                           std::span<const std::string> ids,
                                                           const std::filesystem::path& archive_path,
                                                           util::clock::Clock& clock) {
  // The session attaches the archive, which no transaction may be open for: the write
  // lock is taken inside the attachment, around the session's one transaction.
  auto session = [&] {
    return under_write_lock(
        conn, clock, state,
        [&](const std::string& stamp) { return temporal::archive::rehydrate_session(conn, ids, stamp); },
        kStampedRehydration);
  };
  return settled(temporal::archive::rehydrate_with(conn, ids, archive_path, session), Session::Rehydration, state,
                 counters);
}

Result<integrity::shadow::ShadowOutcome> run_shadow_step(sqlite::Connection& conn,
                                                         const integrity::shadow::ShadowStep& step,
                                                         std::uint64_t current_epoch) {
  namespace shadow = integrity::shadow;
  using Outcome = Result<shadow::ShadowOutcome>;
  return std::visit(
      [&](const auto& s) -> Outcome {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, shadow::Begin>) {
          ORLITH_ASSIGN_OR_RETURN(auto r, shadow::begin(conn, current_epoch));
          return shadow::ShadowOutcome(std::move(r));
        } else if constexpr (std::is_same_v<S, shadow::Fill>) {
          ORLITH_ASSIGN_OR_RETURN(auto r, shadow::fill_chunk(conn, s));
          return shadow::ShadowOutcome(std::move(r));
        } else {
          ORLITH_ASSIGN_OR_RETURN(auto r, shadow::swap(conn, s, current_epoch));
          return shadow::ShadowOutcome(r);
        }
      },
      step);
}

metrics::CommandKind shadow_kind(const integrity::shadow::ShadowStep& step) {
  return std::holds_alternative<integrity::shadow::Swap>(step) ? metrics::CommandKind::ShadowSwap
                                                                : metrics::CommandKind::ShadowRebuild;
}

Result<void> rebuild_fts(sqlite::Connection& conn) {
  ORLITH_TRY(conn.execute(schema::ddl::REBUILD_CONCEPTS_FTS));
  return {};
}

Result<void> run_statistics(sqlite::Connection& conn, bool optimize, std::chrono::milliseconds wait) {
  {
    // PRAGMA optimize reads the catalogue and only then analyses: begun on its own, its
    // read would turn write with another connection holding the write lock, which SQLite
    // refuses at once. Under the lock from the start, it waits its turn.
    ORLITH_ASSIGN_OR_RETURN(auto tx, sqlite::ImmediateTransaction::begin_within(conn, wait));
    ORLITH_TRY(conn.execute(optimize ? kOptimize : kAnalyze));
    ORLITH_TRY(tx.commit());
  }
  // Analysing an empty table leaves it without statistics, and analysing a small one
  // counts a node's links as few as an edge key's rows: with either, the planner reads
  // a hub's every link on each write to it.
  ORLITH_TRY(schema::upkeep::keep_up(conn, wait));
  return {};
}

metrics::CommandKind statistics_kind(bool optimize) {
  return optimize ? metrics::CommandKind::Optimize : metrics::CommandKind::Analyze;
}

}  // namespace orlith::connection
