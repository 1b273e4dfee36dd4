// The DDL of one embedding model: its table of vectors keyed by concept and the vector
// index over it. These are not part of the fixed catalogue: the model registry lays
// them on demand, one pair per registered model.
#pragma once

#include <cstdint>
#include <string>

#include "vector/model.h"

namespace orlith::schema::ddl {

// The model's table with an `embedding F32_BLOB(dimension)` column.
std::string create_embeddings_table(const vector::model::ModelName& model, std::uint64_t dimension);
// The model's vector index over `embedding`.
std::string create_embeddings_index(const vector::model::ModelName& model);

}  // namespace orlith::schema::ddl
