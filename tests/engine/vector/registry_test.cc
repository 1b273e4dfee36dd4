// The embedding-model registry on a ledger file: registration and its idempotence,
// dimension read-back from the catalogue, listing, and the declared-type parser.
#include "vector/registry.h"

#include <gtest/gtest.h>

#include "schema/embeddings_ddl.h"
#include "schema/migrations.h"
#include "test_support.h"

namespace orlith::vector::registry {
namespace {

using model::ModelName;
using sqlite::Connection;

// Builds a ModelName from a literal and fails the test if the name rule rejects it.
ModelName name(const char* text) { return ORLITH_ASSERT_OK(ModelName::make(text)); }

TEST(EmbeddingsDdl, Texts) {
  // The embedding table is keyed by concept_id with a foreign key to concepts(id), and its vector
  // column is declared F32_BLOB(dim). IF NOT EXISTS lets registering the same model again run the
  // same statement harmlessly.
  EXPECT_EQ(schema::ddl::create_embeddings_table(name("m1"), 768),
            "CREATE TABLE IF NOT EXISTS embeddings_m1 (\n"
            "    concept_id  TEXT PRIMARY KEY REFERENCES concepts(id),\n"
            "    embedding   F32_BLOB(768) NOT NULL\n"
            ");");
  // The vector index applies libsql_vector_idx to the embedding column, under the name that
  // index() yields.
  EXPECT_EQ(schema::ddl::create_embeddings_index(name("m1")),
            "CREATE INDEX IF NOT EXISTS idx_embeddings_m1_vec ON embeddings_m1 (libsql_vector_idx(embedding));");
}

// The parser accepts any letter case, surrounding whitespace, spaces inside the parentheses, one
// leading '+' and decimal digits up to 2^64-1. It returns nothing for overflow, '-', an empty or
// hex argument, inner spaces, doubled signs, trailing text, an unclosed parenthesis and other
// types. Zero parses as 0; refusing it is register_model's job.
TEST(ParseF32BlobDim, DeclaredTypes) {
  struct Case {
    const char* declared;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"F32_BLOB(768)", 768},
      {"f32_blob(768)", 768},
      {"F32_BLOB( 768 )", 768},
      {"F32_BLOB(+768)", 768},
      {"  F32_Blob(3)\t", 3},
      {"F32_BLOB(0)", 0},
      {"F32_BLOB(18446744073709551615)", 18446744073709551615ull},
      {"F32_BLOB(18446744073709551616)", std::nullopt},
      {"F32_BLOB(-1)", std::nullopt},
      {"F32_BLOB()", std::nullopt},
      {"F32_BLOB(12)x", std::nullopt},
      {"F32_BLOB(1 2)", std::nullopt},
      {"F32_BLOB(+-1)", std::nullopt},
      {"F32_BLOB(++1)", std::nullopt},
      {"F32_BLOB(0x10)", std::nullopt},
      {"F32_BLOB(", std::nullopt},
      {"F32_BLOB", std::nullopt},
      {"F64_BLOB(3)", std::nullopt},
      {"BLOB", std::nullopt},
      {"TEXT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_f32_blob_dim(c.declared), c.want) << c.declared;
}

// Each test gets a fresh ledger file that is opened, configured and migrated, so a concepts table
// exists for the embedding tables' foreign key.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = ORLITH_ASSERT_OK(Connection::open(dir_.file("ledger.db"), sqlite::OpenMode::ReadWriteCreate));
    ORLITH_ASSERT_OK(conn_.configure_ledger({}));
    ORLITH_ASSERT_OK(schema::migrations::run(conn_));
  }
  // Counts sqlite_master entries with this type and name. Tests use it to see whether DDL took
  // effect or was rolled back.
  std::int64_t catalogue_count(const char* type, const std::string& object) {
    std::vector<sqlite::Value> p{std::string(type), object};
    return ORLITH_ASSERT_OK(conn_.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = ?1 AND name = ?2", p));
  }

  orlith::testing::TempDir dir_;
  Connection conn_;
};

TEST_F(Registry, RegistrationIsIdempotentAtOneDimension) {
  auto m = name("minilm");
  // Two registrations at the same dimension both succeed and leave exactly one table and one
  // index.
  ORLITH_ASSERT_OK(register_model(conn_, m, 384));
  ORLITH_ASSERT_OK(register_model(conn_, m, 384));
  EXPECT_EQ(catalogue_count("table", "embeddings_minilm"), 1);
  EXPECT_EQ(catalogue_count("index", "idx_embeddings_minilm_vec"), 1);
  EXPECT_EQ(ORLITH_ASSERT_OK(declared_dimension(conn_, m)), 384u);
  // Registration does not leave the connection inside a transaction.
  EXPECT_FALSE(conn_.in_transaction());
  // The table takes vectors of its model for existing concepts.
  ORLITH_ASSERT_OK(conn_.execute(
      "INSERT INTO concepts (id, title, valid_from, recorded_at) "
      "VALUES ('c1', 't', '2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z')"));
  // zeroblob(384 * 4) is 384 float32 values, 1536 bytes, which matches the declared F32_BLOB(384).
  ORLITH_ASSERT_OK(conn_.execute("INSERT INTO embeddings_minilm VALUES ('c1', zeroblob(384 * 4))"));

  // Registering the same name at another dimension fails with got 768 and the stored 384 as
  // expected. The table keeps its declared 384.
  auto other = register_model(conn_, m, 768);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), error::Kind::DimMismatch);
  EXPECT_EQ(other.error().message(), "embedding dim 768, expected 384 for model minilm");
  EXPECT_EQ(ORLITH_ASSERT_OK(declared_dimension(conn_, m)), 384u);
}

TEST_F(Registry, DimensionZeroIsRefusedBeforeTheDatabaseIsTouched) {
  // Even a model already registered: the refusal comes before any read.
  ORLITH_ASSERT_OK(register_model(conn_, name("m1"), 8));
  // Dimension 0 is refused with expected 1, the smallest allowed dimension, whether or not the
  // model already has a table.
  for (const char* model : {"m1", "fresh"}) {
    auto r = register_model(conn_, name(model), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::DimMismatch);
    EXPECT_EQ(r.error().unsigned_field("got"), 0u);
    EXPECT_EQ(r.error().unsigned_field("expected"), 1u);
  }
  // The refusal created no table for the fresh model.
  EXPECT_EQ(catalogue_count("table", "embeddings_fresh"), 0);
}

TEST_F(Registry, DeclaredDimensionOfUnregisteredOrMisdeclaredModels) {
  // For a model with no table, declared_dimension reports ModelNotRegistered, while
  // read_declared_dimension answers an empty optional instead of an error.
  auto never = declared_dimension(conn_, name("never"));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind(), error::Kind::ModelNotRegistered);
  EXPECT_EQ(*never.error().text("table"), "embeddings_never");
  EXPECT_EQ(never.error().message(), "embedding model never is not registered (no embeddings_never table)");
  EXPECT_EQ(ORLITH_ASSERT_OK(read_declared_dimension(conn_, name("never"))), std::nullopt);

  // A table that exists but declares `embedding` as TEXT still counts as not registered, and the
  // error's table text names the declared type it found.
  ORLITH_ASSERT_OK(conn_.execute("CREATE TABLE embeddings_texty (concept_id TEXT, embedding TEXT)"));
  auto texty = declared_dimension(conn_, name("texty"));
  ASSERT_FALSE(texty);
  EXPECT_EQ(texty.error().kind(), error::Kind::ModelNotRegistered);
  EXPECT_EQ(*texty.error().text("table"),
            "embeddings_texty (column `embedding` is declared \"TEXT\", not F32_BLOB(n))");
  // A misdeclared table is not re-registered over.
  auto again = register_model(conn_, name("texty"), 4);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), error::Kind::ModelNotRegistered);

  // A table with no column named `embedding` reads as no dimension, not as an error.
  ORLITH_ASSERT_OK(conn_.execute("CREATE TABLE embeddings_bare (concept_id TEXT, vec F32_BLOB(4))"));
  EXPECT_EQ(ORLITH_ASSERT_OK(read_declared_dimension(conn_, name("bare"))), std::nullopt);
  EXPECT_EQ(declared_dimension(conn_, name("bare")).error().kind(), error::Kind::ModelNotRegistered);
}

TEST_F(Registry, ListingIsSortedAndSkipsNamesOutsideTheRule) {
  EXPECT_TRUE(ORLITH_ASSERT_OK(registered_models(conn_)).empty());
  ORLITH_ASSERT_OK(register_model(conn_, name("zeta"), 4));
  ORLITH_ASSERT_OK(register_model(conn_, name("alpha"), 8));
  ORLITH_ASSERT_OK(register_model(conn_, name("m_2"), 2));
  // These tables are quoted so SQLite takes the names as given. Their suffixes break the name
  // rule, or they lack the "embeddings_" prefix, so listing must skip them.
  for (const char* odd : {"embeddings_", "embeddings_Upper", "embeddings_9x", "embeddingsx"}) {
    ORLITH_ASSERT_OK(conn_.execute(std::string("CREATE TABLE \"") + odd + "\" (embedding F32_BLOB(4))"));
  }
  std::vector<std::string> names;
  std::vector<ModelName> listed = ORLITH_ASSERT_OK(registered_models(conn_));
  for (const auto& m : listed) names.push_back(m.str());
  // The listing is sorted by name: "m_2" falls between "alpha" and "zeta", whatever order the
  // models were registered in.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "m_2", "zeta"}));
}

TEST_F(Registry, FailedRegistrationLeavesNothingBehind) {
  // A table holding the index's name makes the index statement fail after the table
  // statement ran: the table must roll back with it.
  ORLITH_ASSERT_OK(conn_.execute("CREATE TABLE idx_embeddings_clash_vec (x)"));
  auto r = register_model(conn_, name("clash"), 4);
  ASSERT_FALSE(r);
  // The clash surfaces as an Engine error. The already-created table is gone and no transaction is
  // left open.
  EXPECT_EQ(r.error().kind(), error::Kind::Engine);
  EXPECT_EQ(catalogue_count("table", "embeddings_clash"), 0);
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(ORLITH_ASSERT_OK(read_declared_dimension(conn_, name("clash"))), std::nullopt);
}

TEST_F(Registry, EngineFailuresDuringRegistration) {
  // A second connection to the same file in query_only mode cannot run DDL. The failure is
  // reported as Engine, the transaction is rolled back, and the main connection sees no table.
  auto reader = ORLITH_ASSERT_OK(Connection::open(dir_.file("ledger.db"), sqlite::OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(reader.configure_ledger({.query_only = true, .cache_size = std::nullopt}));
  auto r = register_model(reader, name("m1"), 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Engine);
  EXPECT_FALSE(reader.in_transaction());
  EXPECT_EQ(catalogue_count("table", "embeddings_m1"), 0);
}

}  // namespace
}  // namespace orlith::vector::registry
