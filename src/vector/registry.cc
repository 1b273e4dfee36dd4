// Listing, dimension reads and registration of embedding models over the catalogue.
#include "vector/registry.h"

#include <charconv>

#include "error/try.h"
#include "schema/embeddings_ddl.h"
#include "util/display.h"
#include "util/template_fill.h"

namespace orlith::vector::registry {

namespace {

// GLOB is case-sensitive and treats `_` literally, so only tables beginning exactly with
// "embeddings_" are listed, in name order.
constexpr std::string_view kListModelTables =
    "SELECT name FROM sqlite_master\n"
    "              WHERE type = 'table'\n"
    "                AND name GLOB 'embeddings_*'\n"
    "              ORDER BY name";
constexpr std::string_view kTablePrefix = "embeddings_";
constexpr std::string_view kTableInfo = "PRAGMA table_info({})";
constexpr std::string_view kEmbeddingColumn = "embedding";
constexpr std::string_view kNotF32Blob = "{} (column `embedding` is declared {}, not F32_BLOB(n))";
constexpr std::string_view kF32BlobOpen = "F32_BLOB(";

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

// All-whitespace or empty input gives an empty view.
std::string_view trim(std::string_view s) {
  std::size_t first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of(kWhitespace);
  return s.substr(first, last - first + 1);
}

// Only letters of `s` are upper-cased, so `prefix` must already be upper case; "f32_blob(" thus
// matches kF32BlobOpen.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

error::Result<std::vector<model::ModelName>> registered_models(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(kListModelTables));
  std::vector<model::ModelName> models;
  while (true) {
    ORLITH_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) break;
    ORLITH_ASSIGN_OR_RETURN(auto name, stmt.text(0));
    // Skips a table named exactly "embeddings_", which would leave an empty model name.
    if (name.size() <= kTablePrefix.size() || !name.starts_with(kTablePrefix)) continue;
    // A suffix that breaks the model-name rule, such as one with a capital letter, is skipped
    // rather than reported.
    auto model = model::ModelName::make(std::string_view(name).substr(kTablePrefix.size()));
    if (model) models.push_back(std::move(*model));
  }
  return models;
}

error::Result<std::optional<std::uint64_t>> read_declared_dimension(sqlite::Connection& conn,
                                                                    const model::ModelName& model) {
  std::string table = model.table();
  // A table that does not exist yields no rows here, so the loop ends and the result is an empty
  // optional.
  auto stmt = conn.prepare(util::fill(kTableInfo, {table}));
  if (!stmt) return std::unexpected(stmt.error());
  while (true) {
    ORLITH_ASSIGN_OR_RETURN(auto more, stmt->step());
    if (!more) break;
    // In table_info rows, column 1 is the column name and column 2 its declared type.
    ORLITH_ASSIGN_OR_RETURN(auto column, stmt->text(1));
    if (column != kEmbeddingColumn) continue;
    ORLITH_ASSIGN_OR_RETURN(auto declared, stmt->text(2));
    if (auto dim = parse_f32_blob_dim(declared)) return dim;
    // The embedding column exists but is not F32_BLOB(n). This is an error, distinct from an
    // absent model.
    return std::unexpected(error::DbError::model_not_registered(
        model.str(), util::fill(kNotF32Blob, {table, util::display::quote(declared)})));
  }
  // Covers both a missing table and a table without an embedding column.
  return std::optional<std::uint64_t>();
}

error::Result<std::uint64_t> declared_dimension(sqlite::Connection& conn, const model::ModelName& model) {
  ORLITH_ASSIGN_OR_RETURN(auto dim, read_declared_dimension(conn, model));
  // Turns absence into ModelNotRegistered, for callers that need a dimension.
  if (!dim) return std::unexpected(error::DbError::model_not_registered(model.str(), model.table()));
  return *dim;
}

// For example, " f32_blob( +384 ) " trims, matches the prefix, and leaves "+384", which parses to
// 384. "F32_BLOB()" leaves an empty number and fails. "F32_BLOB(0)" parses to 0. A value too large
// for 64 bits fails via result_out_of_range.
std::optional<std::uint64_t> parse_f32_blob_dim(std::string_view declared_type) {
  std::string_view t = trim(declared_type);
  if (!starts_with_ignoring_case(t, kF32BlobOpen) || !t.ends_with(')') || t.size() < kF32BlobOpen.size() + 1) {
    return std::nullopt;
  }
  std::string_view n = trim(t.substr(kF32BlobOpen.size(), t.size() - kF32BlobOpen.size() - 1));
  if (n.starts_with('+')) n.remove_prefix(1);
  // from_chars takes neither a sign nor leading whitespace, so "+-1" and "+ 1" fail here.
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
  if (n.empty() || ec != std::errc() || end != n.data() + n.size()) return std::nullopt;
  return value;
}

error::Result<void> register_model(sqlite::Connection& conn, const model::ModelName& model,
                                   std::uint64_t dimension) {
  // Zero is refused before any read, reported as got 0, expected at least 1.
  if (dimension == 0) return std::unexpected(error::DbError::dim_mismatch(0, 1, model.str()));
  ORLITH_ASSIGN_OR_RETURN(auto declared, read_declared_dimension(conn, model));
  if (declared) {
    // Registering an existing model with its own dimension succeeds without writing, so repeated
    // registration is harmless.
    if (*declared == dimension) return {};
    return std::unexpected(error::DbError::dim_mismatch(dimension, *declared, model.str()));
  }
  ORLITH_ASSIGN_OR_RETURN(auto tx, sqlite::ImmediateTransaction::begin(conn));
  // On a failure the transaction rolls back as it goes out of scope; a failing
  // rollback is of no further interest to the caller.
  ORLITH_TRY(conn.execute(schema::ddl::create_embeddings_table(model, dimension)));
  // The index is created after the table it needs, inside the same transaction, so the two appear
  // together or not at all.
  ORLITH_TRY(conn.execute(schema::ddl::create_embeddings_index(model)));
  ORLITH_TRY(tx.commit());
  return {};
}

}  // namespace orlith::vector::registry
