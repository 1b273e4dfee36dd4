// The per-model embedding DDL texts. The dimension stays in the column's declared type
// and nowhere else: the registry reads it back from there every time it is needed.
#include "schema/embeddings_ddl.h"

#include <fmt/format.h>

#include "util/template_fill.h"

namespace orlith::schema::ddl {

namespace {

constexpr std::string_view kEmbeddingsTable =
    "CREATE TABLE IF NOT EXISTS {} (\n"
    "    concept_id  TEXT PRIMARY KEY REFERENCES concepts(id),\n"
    "    embedding   F32_BLOB({}) NOT NULL\n"
    ");";
constexpr std::string_view kEmbeddingsIndex =
    "CREATE INDEX IF NOT EXISTS {} ON {} (libsql_vector_idx(embedding));";

}  // namespace

std::string create_embeddings_table(const vector::model::ModelName& model, std::uint64_t dimension) {
  return util::fill(kEmbeddingsTable, {model.table(), fmt::format("{}", dimension)});
}

std::string create_embeddings_index(const vector::model::ModelName& model) {
  return util::fill(kEmbeddingsIndex, {model.index(), model.table()});
}

}  // namespace orlith::schema::ddl
