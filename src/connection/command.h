// The commands the write actor takes: one struct per kind of request, each carrying the
// one-shot reply its caller waits on, grouped into the high- and low-priority command
// types of the two queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <string>
#include <variant>
#include <vector>

#include "branch/branch.h"
#include "connection/annotation.h"
#include "connection/checkpoint.h"
#include "connection/concept_upsert.h"
#include "connection/retire.h"
#include "error/db_error.h"
#include "graph/edge.h"
#include "integrity/rebuild.h"
#include "integrity/shadow_rebuild.h"
#include "sqlite/connection.h"
#include "temporal/archive.h"
#include "temporal/rehydrate.h"
#include "vector/model.h"
#include "vector/embedding_upsert.h"
#include "vector/search.h"

namespace orlith::connection {

// The one-shot reply of a command. A promise destroyed without a value (the actor
// stopped or discarded the command) breaks it, which the waiting caller reads as
// WriterDroppedResponder.
template <class T>
using Reply = std::promise<Result<T>>;

namespace high_pri {

// The payloads below are normalised by the handle before they are queued.
struct AssertEdge {
  graph::edge::EdgeAssertion edge;
  Reply<void> reply;
};
struct RetireEdge {
  RetireRequest request;
  Reply<void> reply;
};
struct UpsertConcept {
  ConceptUpsert value;
  Reply<void> reply;
};
struct WriteBulkAtomic {
  std::vector<graph::edge::EdgeAssertion> edges;
  Reply<std::size_t> reply;  // rows written
};
struct RebuildCurrent {
  Reply<integrity::rebuild::RebuildReport> reply;
};
struct RegisterModel {
  std::size_t dim = 0;
  std::string model;  // a validated model name
  Reply<void> reply;
};
struct Checkpoint {
  Reply<CheckpointReport> reply;
};
struct Fork {
  std::string name;
  std::string parent;
  Reply<branch::Branch> reply;
};
struct Shutdown {
  Reply<void> reply;
};

}  // namespace high_pri

// The answer of a chunk command: the rows it committed and how long its turn held the
// writer, from dequeue to answer. The chunk loops size their next chunk by it.
struct ChunkOutcome {
  std::size_t rows = 0;
  std::chrono::nanoseconds held{0};
  bool operator==(const ChunkOutcome&) const = default;
};

namespace low_pri {

struct WriteConceptsChunk {
  std::vector<ConceptUpsert> rows;  // normalised
  Reply<ChunkOutcome> reply;
};
struct WriteAnalyticsChunk {
  std::vector<Annotation> rows;
  Reply<ChunkOutcome> reply;
};
struct UpsertEmbeddingChunk {
  std::vector<vector::upsert::EmbeddingRow> rows;
  vector::model::ModelName model;
  Reply<ChunkOutcome> reply;
};
struct BulkImportChunk {
  std::vector<graph::edge::EdgeAssertion> rows;  // normalised
  Reply<ChunkOutcome> reply;
};
struct Archive {
  std::string cutoff;  // canonical
  std::filesystem::path path;
  Reply<temporal::archive::ArchiveReport> reply;
};
struct ArchiveBranch {
  std::string branch;
  std::filesystem::path path;
  Reply<temporal::archive::ArchiveReport> reply;
};
struct Rehydrate {
  std::vector<std::string> ids;
  std::filesystem::path path;
  Reply<temporal::archive::RehydrateReport> reply;
};
struct RebuildFts {
  Reply<void> reply;
};
// "PRAGMA optimize;" when `optimize`, else "ANALYZE;", waiting at most `wait` for
// another connection's write lock.
struct Maintenance {
  bool optimize = false;
  Reply<void> reply;
  std::chrono::milliseconds wait{sqlite::kBusyTimeoutMs};
};
struct Shadow {
  integrity::shadow::ShadowStep step;
  Reply<integrity::shadow::ShadowOutcome> reply;
};

}  // namespace low_pri

using HighPriCommand =
    std::variant<high_pri::AssertEdge, high_pri::RetireEdge, high_pri::UpsertConcept, high_pri::WriteBulkAtomic,
                 high_pri::RebuildCurrent, high_pri::RegisterModel, high_pri::Checkpoint, high_pri::Fork,
                 high_pri::Shutdown>;
using LowPriCommand =
    std::variant<low_pri::WriteConceptsChunk, low_pri::WriteAnalyticsChunk, low_pri::UpsertEmbeddingChunk,
                 low_pri::BulkImportChunk, low_pri::Archive, low_pri::ArchiveBranch, low_pri::Rehydrate,
                 low_pri::RebuildFts, low_pri::Maintenance, low_pri::Shadow>;

}  // namespace orlith::connection
