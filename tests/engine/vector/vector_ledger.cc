// The search tests' ledger: schema by the migration ladder on a file, plain-SQL writers.
#include "vector/vector_ledger.h"

#include <array>

#include "schema/migrations.h"
#include "vector/embedding.h"
#include "vector/registry.h"

namespace orlith::testing {

void VectorLedger::SetUp() {
  // Each test gets its own ledger file in a temporary directory, with default ledger settings and
  // the migrations that create the concepts table.
  conn_ = ORLITH_ASSERT_OK(sqlite::Connection::open(dir_.file("ledger.db"), sqlite::OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(conn_.configure_ledger({}));
  ORLITH_ASSERT_OK(schema::migrations::run(conn_));
}

// Fails the test if the name breaks the rule.
vector::model::ModelName VectorLedger::model(const char* name) {
  return ORLITH_ASSERT_OK(vector::model::ModelName::make(name));
}

void VectorLedger::register_model(const char* name, std::uint64_t dim) {
  ORLITH_ASSERT_OK(vector::registry::register_model(conn_, model(name), dim));
}

void VectorLedger::add_concept(const ConceptRow& row) {
  // retired is stored as the integer 1 or 0, and recorded_at is always the same fixed instant.
  const std::array<sqlite::Value, 6> params{row.id,       row.title, row.content, row.valid_from,
                                            row.valid_to, std::int64_t{row.retired ? 1 : 0}};
  ORLITH_ASSERT_OK(conn_.execute(
      "INSERT INTO concepts (id, title, content, valid_from, valid_to, retired, recorded_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '2024-01-01T00:00:00.000000Z')",
      params));
}

void VectorLedger::embed(const char* model_name, const std::string& id, const std::vector<float>& values) {
  auto m = model(model_name);
  // The codec is given the vector's own length as the dimension, not the model's registered
  // dimension.
  auto bytes = ORLITH_ASSERT_OK(vector::embedding::EmbeddingCodec::encode(values, values.size(), m.str()));
  const std::array<sqlite::Value, 2> params{id, std::move(bytes)};
  // Only the table name from table() is spliced into the SQL; the id and the bytes are bound as
  // parameters.
  ORLITH_ASSERT_OK(conn_.execute("INSERT INTO " + m.table() + " (concept_id, embedding) VALUES (?1, ?2)", params));
}

// Runs any SQL that answers with a single integer, failing the test otherwise.
std::int64_t VectorLedger::count(const std::string& sql) { return ORLITH_ASSERT_OK(conn_.query_int64(sql)); }

}  // namespace orlith::testing
