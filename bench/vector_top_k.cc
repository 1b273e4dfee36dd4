// Times nearest-neighbour queries through vector_top_k as the vector search issues them.
// Loads raw float32 vectors into a fresh ledger-shaped file, runs each query vector
// through the search statement and prints the ids found and the median query time.
// Driven by bench/vector_top_k.py, which compares it with a numpy brute-force search.
//
//   vector_top_k <vectors.f32> <queries.f32> <dim> [k] [mmap_size]
//
// Output, one item a line: "load_seconds <s>", then "ids <query> <id>..." for each
// query (0-based row numbers, nearest first), then "median_ms <ms>".
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sqlite/connection.h"

namespace {

using orlith::sqlite::Blob;
using orlith::sqlite::Connection;
using orlith::sqlite::Value;
using Clock = std::chrono::steady_clock;

constexpr const char* kSearch =
    "SELECT e.rowid, vector_distance_cos(e.embedding, ?1)\n"
    "FROM vector_top_k('idx_embeddings_bench_vec', ?1, ?2) AS t\n"
    "JOIN embeddings_bench AS e ON e.rowid = t.id\n"
    "ORDER BY 2 ASC\n"
    "LIMIT ?2";

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "vector_top_k: {}\n", what);
  std::exit(1);
}

template <class R>
auto check(R&& result, const char* what) {
  if (!result) fail(fmt::format("{}: {}", what, result.error().describe()));
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*result);
}

std::vector<Blob> read_vectors(const std::string& path, std::size_t dim) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t width = dim * 4;
  if (bytes.empty() || bytes.size() % width != 0) fail(path + " is not a whole number of vectors");
  std::vector<Blob> vectors;
  for (std::size_t at = 0; at < bytes.size(); at += width) {
    vectors.emplace_back(bytes.begin() + at, bytes.begin() + at + width);
  }
  return vectors;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) fail("usage: vector_top_k <vectors.f32> <queries.f32> <dim> [k] [mmap_size]");
  std::size_t dim = std::stoul(argv[3]);
  std::int64_t k = argc > 4 ? std::stoll(argv[4]) : 10;
  std::int64_t mmap_size = argc > 5 ? std::stoll(argv[5]) : 0;
  std::vector<Blob> rows = read_vectors(argv[1], dim);
  std::vector<Blob> queries = read_vectors(argv[2], dim);

  std::string dir_template = (std::filesystem::temp_directory_path() / "vector_top_k.XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) fail("cannot make a temporary directory");
  std::filesystem::path dir = dir_template;

  {
    auto conn = check(Connection::open((dir / "ledger.db").string(), orlith::sqlite::OpenMode::ReadWriteCreate), "open");
    check(conn.configure_ledger({}), "configure");
    // The ledger leaves memory mapping off; a size here shows what mapping would buy.
    if (mmap_size > 0) check(conn.execute(fmt::format("PRAGMA mmap_size = {}", mmap_size)), "mmap_size");
    check(conn.execute("CREATE TABLE concepts (id TEXT PRIMARY KEY)"), "concepts");
    check(conn.execute(fmt::format(
              "CREATE TABLE IF NOT EXISTS embeddings_bench (\n    concept_id  TEXT PRIMARY KEY REFERENCES concepts(id),\n"
              "    embedding   F32_BLOB({}) NOT NULL\n);", dim)),
          "table");
    check(conn.execute("CREATE INDEX IF NOT EXISTS idx_embeddings_bench_vec ON embeddings_bench (libsql_vector_idx(embedding));"),
          "index");

    auto started = Clock::now();
    check(conn.execute("BEGIN IMMEDIATE"), "begin");
    auto concept_insert = check(conn.prepare("INSERT INTO concepts (id) VALUES (?1)"), "prepare");
    auto embedding_insert = check(conn.prepare("INSERT INTO embeddings_bench (concept_id, embedding) VALUES (?1, ?2)"), "prepare");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string id = fmt::format("c{:07}", i);
      check(concept_insert.bind(1, Value(id)), "bind");
      check(concept_insert.run(), "insert concept");
      concept_insert.reset();
      check(embedding_insert.bind(1, Value(id)), "bind");
      check(embedding_insert.bind(2, Value(rows[i])), "bind");
      check(embedding_insert.run(), "insert embedding");
      embedding_insert.reset();
    }
    check(conn.execute("COMMIT"), "commit");
    fmt::print("load_seconds {:.3f}\n", std::chrono::duration<double>(Clock::now() - started).count());

    auto search = check(conn.prepare(kSearch), "prepare search");
    std::vector<double> millis;
    // The first round warms the page cache and is not counted.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t q = 0; q < queries.size(); ++q) {
        auto start = Clock::now();
        check(search.bind(1, Value(queries[q])), "bind");
        check(search.bind(2, Value(k)), "bind");
        std::vector<std::int64_t> ids;
        while (check(search.step(), "step")) ids.push_back(check(search.int64(0), "read") - 1);
        search.reset();
        auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (round == 0) continue;
        millis.push_back(elapsed);
        fmt::print("ids {} {}\n", q, fmt::join(ids, " "));
      }
    }
    std::sort(millis.begin(), millis.end());
    fmt::print("median_ms {:.3f}\n", millis[millis.size() / 2]);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
