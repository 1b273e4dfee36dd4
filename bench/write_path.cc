// What the ledger's bookkeeping costs on the write path: N edges inserted through the
// version-18 schema (constraints, indices and the link triggers: single-open check,
// current-belief upsert, log row) against the same rows into a bare table without
// triggers or indices, each in one immediate transaction, in one run.
//
//   write_path [N]      N defaults to 100000
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "schema/migrations.h"
#include "sqlite/connection.h"

namespace {

using orlith::sqlite::Connection;
using orlith::sqlite::Value;

constexpr int kConcepts = 1000;
constexpr const char* kStamp = "2024-06-01T12:00:00.000000Z";
constexpr const char* kValidFrom = "2024-01-01T00:00:00.000000Z";
constexpr const char* kOpen = "9999-12-31T23:59:59.999999Z";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "write_path: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto check(R result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, orlith::sqlite::Error(result.error()).describe()));
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*result);
}

std::string concept_id(std::int64_t n) { return fmt::format("c{:04}", n); }

Connection open_writer(const std::filesystem::path& path) {
  auto conn = check(Connection::open(path.string(), orlith::sqlite::OpenMode::ReadWriteCreate), "open");
  check(conn.configure_ledger({}), "configure");
  return conn;
}

// Inserts `n` distinct open edges with one prepared statement inside one immediate
// transaction; returns the seconds it took, commit included.
double insert_edges(Connection& conn, const std::string& table, std::int64_t n) {
  auto stmt = check(conn.prepare(fmt::format(
                        "INSERT INTO {} (source_id, target_id, edge_type, valid_from, recorded_at, valid_to, "
                        "weight, properties, branch_id) VALUES (?1, ?2, 'REL', ?3, ?4, ?5, ?6, '{{}}', 'main')",
                        table)),
                    "prepare insert");
  const auto start = std::chrono::steady_clock::now();
  auto tx = check(orlith::sqlite::ImmediateTransaction::begin(conn), "begin");
  for (std::int64_t i = 0; i < n; ++i) {
    // Source and target walk the concepts so that every (source, target) pair is new.
    const std::vector<Value> row{concept_id(i % kConcepts), concept_id((i / kConcepts + i) % kConcepts),
                                 std::string(kValidFrom), std::string(kStamp), std::string(kOpen),
                                 0.25 + static_cast<double>(i % 7) / 8.0};
    check(stmt.bind_all(row), "bind");
    check(stmt.run(), "insert");
    stmt.reset();
  }
  check(tx.commit(), "commit");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t n = 100000;
  if (argc > 1) n = std::atoll(argv[1]);
  if (n <= 0 || n > static_cast<std::int64_t>(kConcepts) * kConcepts) die("N must be between 1 and 1000000");

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("orlith-write-path-{}", ::getpid());
  std::filesystem::create_directories(dir);

  double ledger_seconds = 0;
  double bare_seconds = 0;
  {
    auto ledger = open_writer(dir / "ledger.db");
    if (auto climbed = orlith::schema::migrations::run(ledger); !climbed) die(climbed.error().message());
    check(ledger.execute("BEGIN IMMEDIATE"), "begin concepts");
    for (int c = 0; c < kConcepts; ++c) {
      const std::vector<Value> row{concept_id(c), std::string(kValidFrom), std::string(kStamp)};
      check(ledger.execute("INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES (?1, ?1, ?2, ?3)", row),
            "insert concept");
    }
    check(ledger.execute("COMMIT"), "commit concepts");
    ledger_seconds = insert_edges(ledger, "links", n);

    auto bare = open_writer(dir / "bare.db");
    check(bare.execute("CREATE TABLE bare_links (source_id TEXT, target_id TEXT, edge_type TEXT, valid_from TEXT, "
                       "recorded_at TEXT, valid_to TEXT, weight REAL, properties TEXT, branch_id TEXT)"),
          "create bare table");
    bare_seconds = insert_edges(bare, "bare_links", n);
  }
  std::filesystem::remove_all(dir);

  const double ledger_rate = static_cast<double>(n) / ledger_seconds;
  const double bare_rate = static_cast<double>(n) / bare_seconds;
  std::printf("%s\n", fmt::format("edges: {}", n).c_str());
  std::printf("%s\n", fmt::format("ledger v18 with triggers: {:.3f} s, {:.0f} rows/s", ledger_seconds, ledger_rate).c_str());
  std::printf("%s\n", fmt::format("bare table:               {:.3f} s, {:.0f} rows/s", bare_seconds, bare_rate).c_str());
  std::printf("%s\n", fmt::format("ratio (bare / ledger):    {:.2f}x", bare_rate / ledger_rate).c_str());
  return 0;
}
