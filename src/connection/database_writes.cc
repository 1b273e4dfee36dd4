// The handle's writes: each request normalised on the caller's thread, then sent to the
// write actor as one command on its queue (high for single writes and fork, low for
// maintenance and the chunks of the bulk requests), the caller waiting for the reply.
#include "connection/database.h"

#include <utility>

#include "connection/edge_batch.h"
#include "connection/shadow_driver.h"
#include "error/try.h"

namespace orlith::connection {

// The builder runs inside send before the command is queued, so capturing `normal` by reference is
// enough; a payload that fails normalisation returns its error with nothing sent.
Result<void> Database::assert_edge(graph::edge::EdgeAssertion edge) {
  ORLITH_ASSIGN_OR_RETURN(auto normal, std::move(edge).normalized());
  return high<void>([&](Reply<void> reply) { return high_pri::AssertEdge{std::move(normal), std::move(reply)}; });
}

Result<void> Database::upsert_concept(ConceptUpsert value) {
  ORLITH_ASSIGN_OR_RETURN(auto normal, std::move(value).normalized());
  return high<void>([&](Reply<void> reply) { return high_pri::UpsertConcept{std::move(normal), std::move(reply)}; });
}

// The whole batch travels as one high-priority command, so it commits or fails as a unit, unlike
// the chunked bulk writes below.
Result<std::size_t> Database::write_bulk_atomic(std::vector<graph::edge::EdgeAssertion> edges) {
  // The warning comes first, so a batch that then fails validation has still warned.
  warn_if_long_hold(edges);
  ORLITH_ASSIGN_OR_RETURN(auto normal, graph::edge::normalize_all(std::move(edges)));
  return high<std::size_t>(
      [&](Reply<std::size_t> reply) { return high_pri::WriteBulkAtomic{std::move(normal), std::move(reply)}; });
}

// A missing branch in the request means the trunk.
Result<void> Database::retire_edge(std::string source, std::string target, std::string edge_type,
                                   std::string valid_from, std::string valid_to) {
  return retire(RetireRequest{std::nullopt, std::move(source), std::move(target), std::move(edge_type),
                              std::move(valid_from), std::move(valid_to)});
}

Result<void> Database::retire_edge_on(std::string branch, std::string source, std::string target,
                                      std::string edge_type, std::string valid_from, std::string valid_to) {
  return retire(RetireRequest{std::move(branch), std::move(source), std::move(target), std::move(edge_type),
                              std::move(valid_from), std::move(valid_to)});
}

// Shared by both retire calls; normalisation happens here, on the caller's thread, so a bad
// request never reaches the actor.
Result<void> Database::retire(RetireRequest request) {
  ORLITH_ASSIGN_OR_RETURN(auto normal, std::move(request).normalized());
  return high<void>([&](Reply<void> reply) { return high_pri::RetireEdge{std::move(normal), std::move(reply)}; });
}

// Nothing is normalised here; name and parent are sent as given and the actor decides whether the
// fork is valid.
Result<branch::Branch> Database::fork(std::string name, std::string parent) {
  return high<branch::Branch>([&](Reply<branch::Branch> reply) {
    return high_pri::Fork{std::move(name), std::move(parent), std::move(reply)};
  });
}

Result<CheckpointReport> Database::checkpoint() {
  return high<CheckpointReport>([](Reply<CheckpointReport> reply) { return high_pri::Checkpoint{std::move(reply)}; });
}

Result<integrity::rebuild::RebuildReport> Database::rebuild_current() {
  return high<integrity::rebuild::RebuildReport>(
      [](Reply<integrity::rebuild::RebuildReport> reply) { return high_pri::RebuildCurrent{std::move(reply)}; });
}

// The dimension comes first in the command, followed by the model's string form.
Result<void> Database::register_model(const vector::model::ModelName& model, std::size_t dim) {
  return high<void>([&](Reply<void> reply) { return high_pri::RegisterModel{dim, model.str(), std::move(reply)}; });
}

Result<void> Database::rebuild_fts() {
  return low<void>([](Reply<void> reply) { return low_pri::RebuildFts{std::move(reply)}; });
}

// optimize and analyze share one low-priority command kind; the flag is true here and false in
// analyze.
Result<void> Database::optimize() {
  return low<void>([](Reply<void> reply) { return low_pri::Maintenance{true, std::move(reply)}; });
}

Result<void> Database::analyze() {
  return low<void>([](Reply<void> reply) { return low_pri::Maintenance{false, std::move(reply)}; });
}

// Every edge is validated before the first chunk; a failure is wrapped as BulkInterrupted with
// zero rows written. CHUNK_ROWS_EDGES is only the starting chunk size, later chunks being sized
// from how long the actor held the one before.
BulkResult Database::bulk_import_with(std::vector<graph::edge::EdgeAssertion> edges, BulkControl control) {
  auto normal = graph::edge::normalize_all(std::move(edges));
  if (!normal) return std::unexpected(error::BulkInterrupted{std::move(normal.error()), 0});
  return low_chunked(std::move(*normal), CHUNK_ROWS_EDGES, control,
                     [](std::vector<graph::edge::EdgeAssertion> rows, Reply<ChunkOutcome> reply) {
                       return low_pri::BulkImportChunk{std::move(rows), std::move(reply)};
                     });
}

// Same shape as bulk_import_with: validation of all concepts first, then chunks starting at
// CHUNK_ROWS_CONCEPTS.
BulkResult Database::write_concepts_with(std::vector<ConceptUpsert> concepts, BulkControl control) {
  auto normal = normalize_all(std::move(concepts));
  if (!normal) return std::unexpected(error::BulkInterrupted{std::move(normal.error()), 0});
  return low_chunked(std::move(*normal), CHUNK_ROWS_CONCEPTS, control,
                     [](std::vector<ConceptUpsert> rows, Reply<ChunkOutcome> reply) {
                       return low_pri::WriteConceptsChunk{std::move(rows), std::move(reply)};
                     });
}

// These rows get no normalisation here, so every row goes straight into the chunks. `model` can be
// captured by reference because the chunk loop runs to the end on the caller's thread before this
// call returns.
BulkResult Database::upsert_embeddings_with(const vector::model::ModelName& model,
                                            std::vector<vector::upsert::EmbeddingRow> rows, BulkControl control) {
  return low_chunked(std::move(rows), CHUNK_ROWS_EMBEDDINGS, control,
                     [&](std::vector<vector::upsert::EmbeddingRow> chunk, Reply<ChunkOutcome> reply) {
                       return low_pri::UpsertEmbeddingChunk{std::move(chunk), model, std::move(reply)};
                     });
}

// Annotations are not validated up front either; any fault surfaces from the chunk that carries
// it, with earlier chunks already committed.
BulkResult Database::write_analytics_annotations_with(std::vector<Annotation> annotations, BulkControl control) {
  return low_chunked(std::move(annotations), CHUNK_ROWS_ANNOTATIONS, control,
                     [](std::vector<Annotation> rows, Reply<ChunkOutcome> reply) {
                       return low_pri::WriteAnalyticsChunk{std::move(rows), std::move(reply)};
                     });
}

// Each step is its own low-priority turn, so single writes on the high queue can be served between
// steps.
Result<integrity::shadow::ShadowOutcome> Database::shadow_step(integrity::shadow::ShadowStep step) {
  return low<integrity::shadow::ShadowOutcome>([&](Reply<integrity::shadow::ShadowOutcome> reply) {
    return low_pri::Shadow{std::move(step), std::move(reply)};
  });
}

// The lock is held for the whole drive, so a second caller blocks until the first rebuild finishes
// rather than interleaving steps in the same shadow table.
Result<integrity::rebuild::RebuildReport> Database::rebuild_current_chunked() {
  std::lock_guard hold(state_->shadow_build);
  return drive_shadow_rebuild([this](integrity::shadow::ShadowStep step) { return shadow_step(std::move(step)); });
}

}  // namespace orlith::connection
