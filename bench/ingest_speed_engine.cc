// The engine-handle half of bench/ingest_speed.py: writes edges into a prepared ledger
// through Database::bulk_import_with (chunked, the path the Python binding does not
// offer yet), Database::write_bulk_atomic in batches of 1,000, or one assert_edge per
// edge, and prints the seconds taken.
//
//   ingest_speed_engine <ledger> <edges.tsv> <bulk_import|atomic_1000|single>
//
// edges.tsv holds "source<TAB>target" per line; every edge is an open interval of type
// REL from 2024-01-01. Output: "seconds <s>", "rows <n>", and the WAL checkpoint passes
// the writer's commits and the background thread ran ("writer_passes <n>",
// "background_passes <n>").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connection/database.h"

namespace {

using orlith::connection::Database;
using orlith::graph::edge::EdgeAssertion;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "ingest_speed_engine: {}\n", what);
  std::exit(1);
}

std::vector<EdgeAssertion> read_edges(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  std::vector<EdgeAssertion> edges;
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) fail("a line without a tab in " + path);
    EdgeAssertion edge = EdgeAssertion::make(line.substr(0, tab), line.substr(tab + 1), "REL");
    edge.valid_from = "2024-01-01T00:00:00Z";
    edge.weight = 0.5;
    edges.push_back(std::move(edge));
  }
  return edges;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: ingest_speed_engine <ledger> <edges.tsv> <bulk_import|atomic_1000|single>");
  const std::string mode = argv[3];
  std::vector<EdgeAssertion> edges = read_edges(argv[2]);
  const std::size_t rows = edges.size();

  orlith::connection::Tuning tuning;
  tuning.cadence = orlith::connection::Cadence::disabled();
  auto db = Database::open_tuned(argv[1], std::move(tuning));
  if (!db) fail(db.error().message());

  const auto start = std::chrono::steady_clock::now();
  if (mode == "bulk_import") {
    auto written = db->bulk_import_with(std::move(edges));
    if (!written) fail(written.error().error.message());
  } else if (mode == "atomic_1000") {
    for (std::size_t at = 0; at < rows; at += 1000) {
      std::vector<EdgeAssertion> batch(edges.begin() + static_cast<std::ptrdiff_t>(at),
                                       edges.begin() + static_cast<std::ptrdiff_t>(std::min(rows, at + 1000)));
      auto written = db->write_bulk_atomic(std::move(batch));
      if (!written) fail(written.error().message());
    }
  } else if (mode == "single") {
    for (EdgeAssertion& edge : edges) {
      if (auto r = db->assert_edge(std::move(edge)); !r) fail(r.error().message());
    }
  } else {
    fail("unknown mode " + mode);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto writer_passes = db->wal().writer_passes();
  const auto background_passes = db->wal().background_passes();
  if (auto closed = std::move(*db).close(); !closed) fail(closed.error().message());
  fmt::print("seconds {:.6f}\nrows {}\nwriter_passes {}\nbackground_passes {}\n", seconds, rows, writer_passes,
             background_passes);
  return 0;
}
