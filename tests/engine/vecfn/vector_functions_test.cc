// The vector functions through SQL on a ledger-shaped file: an embedding table and
// its vector index as the model registry creates them, searched by vector_top_k and
// scored by vector_distance_cos.
#include "vecfn/vector_functions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "sqlite/connection.h"
#include "test_support.h"

namespace orlith::vecfn {
namespace {

using sqlite::Blob;
using sqlite::Connection;
using sqlite::OpenMode;
using sqlite::Value;
using orlith::testing::TempDir;

constexpr const char* kIndex = "idx_embeddings_m_vec";

// Copies the floats' in-memory bytes into a blob of 4 bytes per component, the F32_BLOB layout the
// vector functions read; an empty vector gives an empty blob.
Blob encode(const std::vector<float>& v) {
  Blob blob(v.size() * 4);
  std::memcpy(blob.data(), v.data(), blob.size());
  return blob;
}

// A ledger file holding the model "m" of dimension `dim`, with its table and index
// written as the registry writes them.
struct Ledger {
  // Members are destroyed in reverse order, so conn closes before dir is torn down.
  TempDir dir;
  Connection conn;

  explicit Ledger(int dim) {
    conn = ORLITH_ASSERT_OK(Connection::open(dir.file("ledger.db"), OpenMode::ReadWriteCreate));
    // The retired column exists for the search statement's filter on c.retired = 0.
    ORLITH_ASSERT_OK(conn.execute("CREATE TABLE concepts (id TEXT PRIMARY KEY, retired INTEGER NOT NULL DEFAULT 0)"));
    ORLITH_ASSERT_OK(conn.execute(
        "CREATE TABLE IF NOT EXISTS embeddings_m (\n    concept_id  TEXT PRIMARY KEY REFERENCES concepts(id),\n"
        "    embedding   F32_BLOB(" + std::to_string(dim) + ") NOT NULL\n);"));
    // vector_top_k recognises a vector index by the libsql_vector_idx(column) call in its
    // definition, and the column's F32_BLOB(dim) fixes the query length it accepts.
    ORLITH_ASSERT_OK(conn.execute("CREATE INDEX IF NOT EXISTS idx_embeddings_m_vec ON embeddings_m (libsql_vector_idx(embedding));"));
  }

  void put(const std::string& id, const std::vector<float>& v) {
    // The same array serves both inserts: the span {params, 1} binds only the id as ?1 for the
    // concepts row.
    Value params[] = {id, encode(v)};
    // OR IGNORE lets a concept that already exists take an embedding, but embeddings_m keys on
    // concept_id, so a second put for one id fails its insert and the assertion.
    ORLITH_ASSERT_OK(conn.execute("INSERT OR IGNORE INTO concepts (id) VALUES (?1)", {params, 1}));
    ORLITH_ASSERT_OK(conn.execute("INSERT INTO embeddings_m (concept_id, embedding) VALUES (?1, ?2)", params));
  }

  // The concept identifiers in vector_top_k's own order.
  std::vector<std::string> nearest(const std::vector<float>& query, std::int64_t k) {
    // vector_top_k yields rowids in its id column, so the join on e.rowid turns them back into
    // concept identifiers.
    auto stmt = ORLITH_ASSERT_OK(conn.prepare(
        "SELECT e.concept_id FROM vector_top_k('idx_embeddings_m_vec', ?1, ?2) AS t\n"
        "JOIN embeddings_m AS e ON e.rowid = t.id"));
    Value params[] = {encode(query), k};
    ORLITH_ASSERT_OK(stmt.bind_all(params));
    std::vector<std::string> ids;
    while (ORLITH_ASSERT_OK(stmt.step())) ids.push_back(ORLITH_ASSERT_OK(stmt.text(0)));
    return ids;
  }

  // The message of the statement's failure, or "" when it runs.
  std::string error_of(const std::string& sql, std::vector<Value> params = {}) {
    // A failure can come from prepare or from any step; both are reported by message rather than
    // asserted, so the caller can compare the exact text.
    auto stmt = conn.prepare(sql);
    if (!stmt) return stmt.error().message;
    ORLITH_ASSERT_OK(stmt->bind_all(params));
    for (;;) {
      auto row = stmt->step();
      if (!row) return row.error().message;
      // A step that yields no row means the statement ran to completion; any rows before that are
      // read and dropped.
      if (!*row) return "";
    }
  }
};

std::optional<double> distance(Connection& conn, const Blob& a, const Blob& b) {
  Value params[] = {a, b};
  // A NULL result becomes nullopt; any result other than NULL or a real makes std::get throw.
  auto v = ORLITH_ASSERT_OK(conn.query_value("SELECT vector_distance_cos(?1, ?2)", params));
  if (std::holds_alternative<sqlite::Null>(*v)) return std::nullopt;
  return std::get<double>(*v);
}

TEST(VectorTopK, NearestFirstTiesByRowidAndKBoundsTheList) {
  // The query is {1, 0} throughout, so each row's cosine distance is 1 minus the cosine of its
  // angle to the x axis; d's is 1 - 0.7071 = 0.2929.
  Ledger ledger(2);
  ledger.put("a", {0, 1});   // distance 1
  ledger.put("b", {1, 0});   // 0
  ledger.put("c", {2, 0});   // 0, same direction as b, later rowid
  ledger.put("d", {1, 1});   // 1 - 1/sqrt(2)
  ledger.put("e", {-1, 0});  // 2
  ledger.put("f", {0, 3});   // 1, ties with a
  struct Case {
    std::int64_t k;
    std::vector<std::string> ids;
  } cases[] = {
      {0, {}},
      {1, {"b"}},
      {2, {"b", "c"}},
      {4, {"b", "c", "d", "a"}},  // f ties with a at the cut and loses on rowid
      {5, {"b", "c", "d", "a", "f"}},
      {6, {"b", "c", "d", "a", "f", "e"}},
      {1000, {"b", "c", "d", "a", "f", "e"}},
  };
  // k = 0 must give an empty list, and k = 1000, past the six rows, must give all of them with no
  // padding.
  for (const auto& c : cases) {
    EXPECT_EQ(ledger.nearest({1, 0}, c.k), c.ids) << "k = " << c.k;
  }
}

TEST(VectorTopK, MatchesBruteForceAndTheSearchStatement) {
  // 17 components: the kernel's 8-wide blocks and its scalar tail both take part.
  constexpr int kDim = 17;
  Ledger ledger(kDim);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> rows(400, std::vector<float>(kDim));
  // One transaction around the 400 inserts keeps the setup to a single commit.
  ORLITH_ASSERT_OK(ledger.conn.execute("BEGIN"));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (float& x : rows[i]) x = normal(rng);
    ledger.put("c" + std::to_string(i), rows[i]);
  }
  ORLITH_ASSERT_OK(ledger.conn.execute("COMMIT"));
  std::vector<float> query(kDim);
  for (float& x : query) x = normal(rng);

  // Pairs sort by distance and then by row index, which follows insertion order and so rowid
  // order, the tie rule vector_top_k keeps.
  std::vector<std::pair<double, std::size_t>> reference;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double dot = 0, qq = 0, rr = 0;
    for (int j = 0; j < kDim; ++j) {
      dot += double(query[j]) * rows[i][j];
      qq += double(query[j]) * query[j];
      rr += double(rows[i][j]) * rows[i][j];
    }
    // The reference sums in double, one component at a time, as an independent check of the
    // kernel's result.
    reference.emplace_back(1 - dot / std::sqrt(qq * rr), i);
  }
  std::sort(reference.begin(), reference.end());

  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("c" + std::to_string(reference[i].second));
  EXPECT_EQ(ledger.nearest(query, 10), expected);

  // The vector search's own statement: distances come back with the ids, ascending.
  auto stmt = ORLITH_ASSERT_OK(ledger.conn.prepare(
      "SELECT e.concept_id, vector_distance_cos(e.embedding, ?1)\n"
      "FROM vector_top_k('idx_embeddings_m_vec', ?1, ?2) AS t\n"
      "JOIN embeddings_m AS e ON e.rowid = t.id\n"
      "JOIN concepts AS c ON c.id = e.concept_id\n"
      "WHERE c.retired = 0\n"
      "ORDER BY 2 ASC\n"
      "LIMIT ?3"));
  // ?1 appears twice but is bound once; ?2 is the k passed to vector_top_k and ?3 the LIMIT, both
  // 10.
  Value params[] = {encode(query), std::int64_t{10}, std::int64_t{10}};
  ORLITH_ASSERT_OK(stmt.bind_all(params));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(ORLITH_ASSERT_OK(stmt.step()));
    EXPECT_EQ(ORLITH_ASSERT_OK(stmt.text(0)), expected[i]);
    // Distances are compared within 1e-12 and not bit for bit, because the reference loop and the
    // kernel may round differently.
    EXPECT_NEAR(ORLITH_ASSERT_OK(stmt.real(1)), reference[i].first, 1e-12);
  }
  // No concept is retired, so the filter removes nothing and exactly ten rows come back.
  EXPECT_FALSE(ORLITH_ASSERT_OK(stmt.step()));
}

// Pages the connection read, from its cache or the file, since the last call.
int pages_read(Connection& conn) {
  int total = 0;
  for (int op : {SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS}) {
    int current = 0, highwater = 0;
    // The reset flag of 1 zeroes each counter after reading it, which is why a call counts pages
    // since the previous one; the highwater value is not used.
    sqlite3_db_status(conn.handle(), op, &current, &highwater, 1);
    total += current;
  }
  return total;
}

// The k nearest by a full scan in plain SQL, without vector_top_k.
std::vector<std::string> scanned_nearest(Connection& conn, const std::vector<float>& query, std::int64_t k) {
  // Ordering by distance and then rowid gives the same tie rule as vector_top_k, so the two lists
  // can be compared for equality.
  auto stmt = ORLITH_ASSERT_OK(conn.prepare(
      "SELECT concept_id FROM embeddings_m ORDER BY vector_distance_cos(embedding, ?1), rowid LIMIT ?2"));
  Value params[] = {encode(query), k};
  ORLITH_ASSERT_OK(stmt.bind_all(params));
  std::vector<std::string> ids;
  while (ORLITH_ASSERT_OK(stmt.step())) ids.push_back(ORLITH_ASSERT_OK(stmt.text(0)));
  return ids;
}

TEST(VectorTopK, ACopyAnswersInsteadOfAScanOnlyWhileTheTableIsUnchanged) {
  // 2000 rows of 256 bytes fill well over a hundred pages; a search over the copy reads
  // the schema and the few rows it joins.
  constexpr int kDim = 64;
  // A search that scans the table reads more than kScanPages pages; one answered from the copy
  // reads fewer than kCopyPages.
  constexpr int kScanPages = 100;
  constexpr int kCopyPages = 30;
  Ledger ledger(kDim);
  // A second connection on the same file makes changes the searching connection did not make
  // itself.
  auto other = ORLITH_ASSERT_OK(Connection::open(ledger.dir.file("ledger.db"), OpenMode::ReadWrite));
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  auto random_vector = [&] {
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    return v;
  };
  ORLITH_ASSERT_OK(ledger.conn.execute("BEGIN"));
  for (int i = 0; i < 2000; ++i) ledger.put("c" + std::to_string(i), random_vector());
  ORLITH_ASSERT_OK(ledger.conn.execute("COMMIT"));
  const std::vector<float> query = random_vector();
  auto put_with = [&](Connection& conn, const std::string& id, const std::vector<float>& v) {
    Value params[] = {id, encode(v)};
    ORLITH_ASSERT_OK(conn.execute("INSERT OR IGNORE INTO concepts (id) VALUES (?1)", {params, 1}));
    // OR REPLACE lets put_with overwrite an existing concept's embedding instead of failing on the
    // concept_id key.
    ORLITH_ASSERT_OK(conn.execute("INSERT OR REPLACE INTO embeddings_m (concept_id, embedding) VALUES (?1, ?2)", params));
  };

  // The cases run in order and build on one another: the delete removes the rows the first two
  // cases added or rewrote, and the rollback case deletes the row committed just before it.
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"another connection adds the nearest row", [&] { put_with(other, "near", query); }},
      {"another connection rewrites a row in place",
       [&] {
         Value params[] = {encode(query), std::string("c7")};
         ORLITH_ASSERT_OK(other.execute("UPDATE embeddings_m SET embedding = ?1 WHERE concept_id = ?2", params));
       }},
      {"another connection deletes the nearest rows",
       [&] { ORLITH_ASSERT_OK(other.execute("DELETE FROM embeddings_m WHERE concept_id IN ('near', 'c7')")); }},
      {"this connection commits a row", [&] { put_with(ledger.conn, "mine", query); }},
      {"this connection writes and rolls back",
       [&] {
         ORLITH_ASSERT_OK(ledger.conn.execute("BEGIN IMMEDIATE"));
         ORLITH_ASSERT_OK(ledger.conn.execute("DELETE FROM embeddings_m WHERE concept_id = 'mine'"));
         // Inside the open transaction the search must already see the uncommitted delete, exactly
         // as the plain scan does.
         EXPECT_EQ(ledger.nearest(query, 5), scanned_nearest(ledger.conn, query, 5)) << "inside the transaction";
         ORLITH_ASSERT_OK(ledger.conn.execute("ROLLBACK"));
       }},
      {"another connection lays the table anew",
       [&] {
         // The new table has no NOT NULL and only three rows, so a scan of it is too small to pass
         // kScanPages; the page check below skips this case.
         ORLITH_ASSERT_OK(other.execute("DROP TABLE embeddings_m"));
         ORLITH_ASSERT_OK(other.execute("CREATE TABLE embeddings_m (concept_id TEXT PRIMARY KEY, embedding F32_BLOB(64))"));
         ORLITH_ASSERT_OK(other.execute("CREATE INDEX idx_embeddings_m_vec ON embeddings_m (libsql_vector_idx(embedding))"));
         for (int i = 0; i < 3; ++i) put_with(other, "new" + std::to_string(i), random_vector());
       }},
  };
  for (const auto& c : cases) {
    // This first search after the previous change may read the whole table; it is checked only for
    // matching the scan.
    const auto before = ledger.nearest(query, 5);
    EXPECT_EQ(before, scanned_nearest(ledger.conn, query, 5)) << c.name;
    // Discards the counts so far, so the next reading covers only the repeated search.
    pages_read(ledger.conn);
    EXPECT_EQ(ledger.nearest(query, 5), before) << c.name;
    // A repeat over an unchanged table must be served without reading most of its pages.
    EXPECT_LT(pages_read(ledger.conn), kCopyPages) << c.name << ": the unchanged table was scanned again";
    c.change();
    // Resets the counters once more so the reading below counts only the search that follows the
    // change.
    pages_read(ledger.conn);
    const auto after = ledger.nearest(query, 5);
    const int scanned = pages_read(ledger.conn);
    EXPECT_EQ(after, scanned_nearest(ledger.conn, query, 5)) << c.name;
    if (std::string(c.name) != "another connection lays the table anew") {
      // More than kScanPages pages read means the search went back to the table instead of
      // answering from its earlier copy.
      EXPECT_GT(scanned, kScanPages) << c.name << ": the changed table was not scanned";
    }
  }
}

TEST(VectorDistanceCos, Identities) {
  auto conn = ORLITH_ASSERT_OK(Connection::open_memory());
  // The float NaN is widened to double here and narrowed back to float in the NaN case's vector.
  const double nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> a, b;
    std::optional<double> want;
  } cases[] = {
      {"identical", {0.3f, -1.7f, 2.5f}, {0.3f, -1.7f, 2.5f}, 0.0},
      {"opposite", {1, 2, 3}, {-1, -2, -3}, 2.0},
      {"orthogonal", {1, 0, 0}, {0, 5, 0}, 1.0},
      {"zero and non-zero", {0, 0, 0}, {1, 2, 3}, 1.0},
      {"two zero vectors", {0, 0, 0}, {0, 0, 0}, 1.0},
      {"NaN component", {float(nan), 1, 1}, {1, 1, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(distance(conn, encode(c.a), encode(c.b)), c.want) << c.name;
  }
  // A NULL argument yields NULL instead of an error.
  auto null_arg = ORLITH_ASSERT_OK(conn.query_value("SELECT vector_distance_cos(NULL, x'0000803F')"));
  EXPECT_TRUE(std::holds_alternative<sqlite::Null>(*null_arg));

  // Identical vectors give exactly 0 whatever their length and values, not 1e-16.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uniform(-1e6f, 1e6f);
  for (std::size_t dim : {1u, 3u, 7u, 8u, 9u, 384u, 385u, 1536u}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> v(dim);
      for (float& x : v) x = uniform(rng);
      // EXPECT_EQ on the optional compares exactly, so a result such as 1e-16 fails.
      EXPECT_EQ(distance(conn, encode(v), encode(v)), 0.0) << "dim " << dim;
    }
  }
}

TEST(VectorFunctions, RefuseBadArgumentsWithClearMessages) {
  Ledger ledger(4);
  ledger.put("a", {1, 2, 3, 4});
  // An ordinary index on the table, which vector_top_k must refuse by its definition.
  ORLITH_ASSERT_OK(ledger.conn.execute("CREATE INDEX plain ON embeddings_m (concept_id)"));
  // Quoting hides the call: this index is not a vector index.
  ORLITH_ASSERT_OK(ledger.conn.execute("CREATE INDEX \"libsql_vector_idx(embedding)\" ON embeddings_m (concept_id)"));
  Blob query = encode({1, 0, 0, 0});
  struct Case {
    std::string sql;
    std::vector<Value> params;
    std::string message;
  } cases[] = {
      {"SELECT vector_distance_cos(x'0000803F', x'0000803F0000803F')", {},
       "vector_distance_cos: vectors of different dimensions (1 and 2)"},
      {"SELECT vector_distance_cos(x'0000803F00', x'0000803F00')", {},
       "vector_distance_cos: a vector blob holds 4 bytes per component, got 5 bytes"},
      {"SELECT vector_distance_cos('[1]', x'0000803F')", {},
       "vector_distance_cos: arguments must be F32_BLOB vectors (blobs), got a text and a blob"},
      {"SELECT id FROM vector_top_k('nope', ?1, 3)", {query}, "vector_top_k: no index named \"nope\""},
      {"SELECT id FROM vector_top_k('plain', ?1, 3)", {query},
       "vector_top_k: index \"plain\" is not a vector index (no libsql_vector_idx(column) in its definition)"},
      {"SELECT id FROM vector_top_k('libsql_vector_idx(embedding)', ?1, 3)", {query},
       "vector_top_k: index \"libsql_vector_idx(embedding)\" is not a vector index (no libsql_vector_idx(column) in its definition)"},
      {"SELECT id FROM vector_top_k('idx_embeddings_m_vec', ?1, 3)", {encode({1, 0})},
       "vector_top_k: the query has 8 bytes, but index \"idx_embeddings_m_vec\" holds F32_BLOB(4) vectors of 16 bytes"},
      {"SELECT id FROM vector_top_k('idx_embeddings_m_vec', ?1, 3)", {Blob(15)},
       "vector_top_k: the query has 15 bytes, but index \"idx_embeddings_m_vec\" holds F32_BLOB(4) vectors of 16 bytes"},
      {"SELECT id FROM vector_top_k('idx_embeddings_m_vec', ?1, 3)", {std::string("[1,0,0,0]")},
       "vector_top_k: the query must be an F32_BLOB vector (a blob), got a text"},
      {"SELECT id FROM vector_top_k('idx_embeddings_m_vec', ?1, -1)", {query},
       "vector_top_k: k must be a non-negative integer, got -1"},
      {"SELECT id FROM vector_top_k('idx_embeddings_m_vec', ?1, '3')", {query},
       "vector_top_k: k must be a non-negative integer, got a text"},
      {"SELECT id FROM vector_top_k('idx_embeddings_m_vec', ?1, NULL)", {query},
       "vector_top_k: k must be a non-negative integer, got NULL"},
      {"SELECT id FROM vector_top_k(NULL, ?1, 3)", {query}, "vector_top_k: the index name must be text, got NULL"},
      {"SELECT id FROM vector_top_k('idx_embeddings_m_vec', ?1)", {query},
       "vector_top_k: missing argument k; call it as vector_top_k(index_name, query, k)"},
      {"SELECT id FROM vector_top_k('idx_embeddings_m_vec')", {},
       "vector_top_k: missing argument query; call it as vector_top_k(index_name, query, k)"},
      {"SELECT id FROM vector_top_k", {},
       "vector_top_k: missing argument index_name; call it as vector_top_k(index_name, query, k)"},
  };
  // Messages are compared in full, so any change to their wording must be made here too.
  for (const auto& c : cases) {
    EXPECT_EQ(ledger.error_of(c.sql, c.params), c.message) << c.sql;
  }
}

TEST(VectorTopK, SeesWhatTheCallersTransactionSees) {
  Ledger ledger(2);
  ledger.put("far", {0, 1});
  ledger.put("mid", {1, 1});
  // The second connection shows what another transaction sees while this one is open.
  auto other = ORLITH_ASSERT_OK(Connection::open(ledger.dir.file("ledger.db"), OpenMode::ReadWrite));
  // Each search below follows one that left a copy of the table in memory.
  EXPECT_EQ(ledger.nearest({1, 0}, 1), std::vector<std::string>{"mid"});

  // An uncommitted row is seen by its own connection only, and is gone after rollback.
  ORLITH_ASSERT_OK(ledger.conn.execute("BEGIN IMMEDIATE"));
  ledger.put("near", {1, 0});
  EXPECT_EQ(ledger.nearest({1, 0}, 1), std::vector<std::string>{"near"});
  auto seen = ORLITH_ASSERT_OK(other.query_int64(
      "SELECT count(*) FROM vector_top_k('idx_embeddings_m_vec', x'0000803F00000000', 10)"));
  // The other connection sees only the two committed rows, far and mid.
  EXPECT_EQ(seen, 2);
  ORLITH_ASSERT_OK(ledger.conn.execute("ROLLBACK"));
  EXPECT_EQ(ledger.nearest({1, 0}, 1), std::vector<std::string>{"mid"});

  // Another connection's commit is seen at the next call.
  Value row[] = {std::string("near"), encode({1, 0})};
  // This insert goes to embeddings_m alone; nearest joins only that table, so no concepts row is
  // needed for the result below.
  ORLITH_ASSERT_OK(other.execute("INSERT INTO embeddings_m (concept_id, embedding) VALUES (?1, ?2)", row));
  EXPECT_EQ(ledger.nearest({1, 0}, 3), (std::vector<std::string>{"near", "mid", "far"}));

  // Outside an explicit transaction the delete commits at once, and the next search must no longer
  // return those rows.
  ORLITH_ASSERT_OK(ledger.conn.execute("DELETE FROM embeddings_m WHERE concept_id IN ('near', 'far')"));
  EXPECT_EQ(ledger.nearest({1, 0}, 3), std::vector<std::string>{"mid"});
}

TEST(VectorTopK, SkipsRowsWithoutAVectorOfTheIndexLengthAndRanksNaNLast) {
  // A hand-made table without NOT NULL, under names that need quoting.
  Ledger ledger(2);
  auto& conn = ledger.conn;
  ORLITH_ASSERT_OK(conn.execute("CREATE TABLE \"odd \"\"t\"\"\" (\"em b\" F32_BLOB(2))"));
  ORLITH_ASSERT_OK(conn.execute("CREATE INDEX odd_vec ON \"odd \"\"t\"\"\" (libsql_vector_idx(\"em b\"))"));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The values take rowids 1 to 9 in order; only rowids 2, 3, 7 and 9 hold blobs of 8 bytes, two
  // components of the index width, and every other row is skipped.
  Value rows[] = {Value(sqlite::Null{}), encode({nan, 0}), encode({1, 0}), Value(Blob{1, 2, 3}),
                  encode({1, 0, 0}),     std::string("[1, 0]"), encode({1, 1}), std::int64_t{4},
                  encode({0, 0})};
  for (const Value& v : rows) {
    Value p[] = {v};
    ORLITH_ASSERT_OK(conn.execute("INSERT INTO \"odd \"\"t\"\"\" VALUES (?1)", p));
  }
  // k = 100 is more than the table holds, so every row that qualifies comes back.
  auto stmt = ORLITH_ASSERT_OK(conn.prepare("SELECT id FROM vector_top_k('odd_vec', ?1, 100)"));
  Value params[] = {encode({1, 0})};
  ORLITH_ASSERT_OK(stmt.bind_all(params));
  std::vector<std::int64_t> ids;
  while (ORLITH_ASSERT_OK(stmt.step())) ids.push_back(ORLITH_ASSERT_OK(stmt.int64(0)));
  // Rowid 3 (same direction), 7 (45 degrees), 9 (zero vector, distance 1), then 2,
  // whose NaN distance ranks after every real one.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 7, 9, 2}));
}

}  // namespace
}  // namespace orlith::vecfn
