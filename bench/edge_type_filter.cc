// What a long list of edge types costs a subgraph load: the load with 4,000, 16,000 and
// 64,000 types (one of them the type of the stored links), against the baseline of the
// same filter written as one numbered parameter per type, compiled in the same run. A
// cost that grows linearly shows about 4x per row; the numbered form grows about 16x.
//
//   edge_type_filter
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "graph/builder.h"
#include "graph/subgraph_load.h"
#include "schema/migrations.h"
#include "sqlite/connection.h"

namespace {

using orlith::sqlite::Connection;
using Clock = std::chrono::steady_clock;

// The same instant is used as recorded_at for every stored concept and link and as the instant the
// load reads at, so every stored row already exists at the reading point.
constexpr const char* kNow = "2024-06-01T12:00:00.000000Z";

// Prints the message and exits with status 1 at once, so the temporary directory made by main is
// left behind on any failure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "edge_type_filter: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns n names with the matching type last, so the filter has to carry the whole list; for
// example, n = 4 gives T1, T2, T3, REL.
std::vector<std::string> types(int n) {
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(fmt::format("T{}", i));
  out.push_back("REL");
  return out;
}

// Builds the type list and the traversal before the clock starts, so only the load itself is
// timed.
double load_seconds(Connection& conn, int n) {
  const auto builder = orlith::graph::builder::TraversalBuilder("c0", 3, 0.0).edge_types(types(n));
  const auto start = Clock::now();
  auto loaded = orlith::graph::subgraph::load_subgraph_with(conn, builder, kNow, 1 << 30);
  if (!loaded) die(loaded.error().message());
  // The stored chain c0→c1→c2→c3 holds three REL links, so a count other than 3 means the filter
  // dropped the stored type.
  if (loaded->edge_count() != 3) die("the load missed the stored links");
  return seconds_since(start);
}

// The filter as it was: " AND l.edge_type IN (?1, ?2, ...)", prepared only.
double numbered_seconds(Connection& conn, int n) {
  // Builds the numbered form; for example, n = 3 gives "IN (?1, ?2, ?3)".
  std::string sql = "SELECT 1 FROM links l WHERE l.edge_type IN (";
  for (int i = 1; i <= n; ++i) sql += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
  sql += ")";
  // Only the prepare is timed; the statement is never bound or run.
  const auto start = Clock::now();
  if (auto stmt = conn.prepare(sql); !stmt) die(stmt.error().describe());
  return seconds_since(start);
}

}  // namespace

int main() {
  // The process id in the directory name keeps runs that happen at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("orlith-edge-types-{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    auto conn = Connection::open((dir / "ledger.db").string(), orlith::sqlite::OpenMode::ReadWriteCreate);
    if (!conn) die(conn.error().describe());
    if (auto r = conn->configure_ledger({}); !r) die(r.error().describe());
    if (auto climbed = orlith::schema::migrations::run(*conn); !climbed) die(climbed.error().message());
    for (int c = 0; c < 4; ++c) {
      const std::vector<orlith::sqlite::Value> row{fmt::format("c{}", c), std::string("2024-01-01T00:00:00.000000Z"),
                                                   std::string(kNow)};
      if (auto r = conn->execute("INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES (?1, ?1, ?2, ?3)", row);
          !r) {
        die(r.error().describe());
      }
      // Concept c0 has no predecessor, so the chain gets three links for four concepts.
      if (c == 0) continue;
      const std::vector<orlith::sqlite::Value> link{fmt::format("c{}", c - 1), fmt::format("c{}", c),
                                                    std::string("2024-01-01T00:00:00.000000Z"), std::string(kNow)};
      if (auto r = conn->execute("INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, "
                                 "valid_to, weight, properties, branch_id) VALUES (?1, ?2, 'REL', ?3, ?4, "
                                 "'9999-12-31T23:59:59.999999Z', 1.0, '{}', 'main')",
                                 link);
          !r) {
        die(r.error().describe());
      }
    }
    std::printf("%s\n", fmt::format("{:>8} {:>12} {:>16} {:>10}", "types", "load (s)", "numbered (s)", "ratio").c_str());
    for (int n : {4000, 16000, 64000}) {
      const double load = load_seconds(*conn, n);
      const double numbered = numbered_seconds(*conn, n);
      // A ratio above 1 means the numbered form took longer than the whole load.
      std::printf("%s\n", fmt::format("{:>8} {:>12.4f} {:>16.4f} {:>9.1f}x", n, load, numbered, numbered / load).c_str());
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
