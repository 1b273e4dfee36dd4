// The embedding-model registry. It keeps nothing of its own: a model is registered
// exactly when its table exists, and its dimension is what the table's `embedding`
// column declares, read back from the catalogue each time it is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"
#include "vector/model.h"

namespace orlith::vector::registry {

// Every registered model, in name order. Tables that match "embeddings_*" but whose
// rest is not a valid model name are skipped. Failures are `Engine`.
error::Result<std::vector<model::ModelName>> registered_models(sqlite::Connection& conn);

// The declared dimension of the model's table; nothing when the table has no
// `embedding` column (in particular when it does not exist). An `embedding` column of
// another type is `ModelNotRegistered` whose table text explains the declared type.
error::Result<std::optional<std::uint64_t>> read_declared_dimension(sqlite::Connection& conn,
                                                                    const model::ModelName& model);

// As read_declared_dimension, with no dimension being `ModelNotRegistered`.
error::Result<std::uint64_t> declared_dimension(sqlite::Connection& conn, const model::ModelName& model);

// The n of a declared type "F32_BLOB(n)" (any letter case, whitespace around the type
// and the number, an optional "+"), or nothing.
std::optional<std::uint64_t> parse_f32_blob_dim(std::string_view declared_type);

// Creates the model's table and vector index in one immediate transaction, or confirms
// a registration at the same dimension without writing. A dimension of 0, or one that
// differs from the declared one, is `DimMismatch`; stored vectors are never reread at
// another width. Runs on the writer connection.
error::Result<void> register_model(sqlite::Connection& conn, const model::ModelName& model,
                                   std::uint64_t dimension);

}  // namespace orlith::vector::registry
