// The writer's side of the model tables: one chunk of embeddings stored in one
// transaction. The write actor runs it; nothing else writes a model table's rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "vector/model.h"

namespace orlith::vector::upsert {

// One embedding of a chunk: a concept identifier and its vector.
struct EmbeddingRow {
  std::string concept_id;
  std::vector<float> vector;
};

// Stores one chunk of embeddings of `model` in one immediate transaction, replacing
// what a concept already had; a later row of the same concept wins. All or nothing:
// the first failing row (`DimMismatch`, or `Engine`, e.g. for an unknown concept)
// rolls the chunk back. Returns the chunk's row count. Runs on the writer connection.
Result<std::uint64_t> upsert_embedding_chunk(sqlite::Connection& conn, const model::ModelName& model,
                                             std::span<const EmbeddingRow> rows);

}  // namespace orlith::vector::upsert
