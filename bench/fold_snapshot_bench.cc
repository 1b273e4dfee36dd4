// Folds a log of 1,000,000 entries into the state at its head, then saves and loads
// that state as a snapshot. Prints entries/s for the fold and MB/s for save and load.
// The log is the ledger's transaction_log with its fold index; rows are written
// directly, as the triggers would have written them, so only the fold is measured.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <type_traits>

#include <unistd.h>

#include <fmt/format.h>

#include "sqlite/connection.h"
#include "temporal/replay.h"
#include "temporal/snapshot.h"
#include "temporal/snapshot_codec.h"

namespace {

using orlith::sqlite::Connection;
using orlith::sqlite::Value;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 1'000'000;
constexpr char kOpenEnd[] = "9999-12-31T23:59:59.999999Z";

std::string stamp(std::int64_t micros) {
  return fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", 1 + micros / 2'592'000'000'000LL % 12,
                     1 + micros / 86'400'000'000LL % 28, micros / 3'600'000'000LL % 24, micros / 60'000'000 % 60,
                     micros / 1'000'000 % 60, micros % 1'000'000);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string describe(const orlith::sqlite::Error& e) { return e.describe(); }
std::string describe(const orlith::error::DbError& e) { return e.message(); }

// The value of a result, or the end of the run with its error.
template <class R>
decltype(auto) must(R&& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, describe(r.error()).c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

// A realistic mix: concepts written and rewritten, some retired; links asserted, some
// closed later by a second row of the same interval. Stamps rise with the log.
void fill_log(Connection& conn) {
  must(conn.execute_script(
           "CREATE TABLE transaction_log (seq_id INTEGER PRIMARY KEY AUTOINCREMENT, table_name TEXT NOT NULL,"
           " entity_id TEXT NOT NULL, operation TEXT NOT NULL, payload TEXT NOT NULL, recorded_at TEXT NOT NULL,"
           " branch_id TEXT NOT NULL DEFAULT 'main');"
           "CREATE INDEX idx_txlog_fold_partition ON transaction_log (table_name, entity_id, branch_id, seq_id DESC);"),
       "create log");
  must(conn.execute("BEGIN IMMEDIATE"), "begin");
  auto insert = must(conn.prepare("INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at,"
                                  " branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
                     "prepare");
  std::mt19937_64 rng(42);
  const int concepts = 150'000;
  int written_concepts = 0;
  for (int i = 0; i < kEntries; ++i) {
    const std::string at = stamp(static_cast<std::int64_t>(i) * 1000);
    const std::string branch = rng() % 10 == 0 ? "experiment" : "main";
    const auto dice = rng() % 100;
    Value row[6];
    if (dice < 40) {  // concept write or rewrite, 5% of them retiring
      const int id = written_concepts < concepts ? written_concepts++ : static_cast<int>(rng() % concepts);
      const int retired = rng() % 20 == 0 ? 1 : 0;
      const bool with_model = id % 3 == 0;
      row[0] = std::string("concepts");
      row[1] = fmt::format("concept-{}", id);
      row[2] = std::string(id < written_concepts - 1 ? "U" : "I");
      row[3] = fmt::format(
          R"({{"v":2,"title":"Concept number {}","content":"Some content about concept {} that runs for a sentence or two, as notes do.","valid_from":"{}","valid_to":"{}","retired":{},"embedding_model":{}}})",
          id, id, at, kOpenEnd, retired, with_model ? "\"minilm_l6\"" : "null");
    } else {  // link asserted, or (a third of them) a close of an earlier interval
      const int source = static_cast<int>(rng() % concepts);
      const int target = static_cast<int>(rng() % concepts);
      const bool close = dice >= 80;
      const std::string from = stamp(static_cast<std::int64_t>(source % 97) * 1'000'000);
      row[0] = std::string("links");
      row[1] = fmt::format("concept-{}|concept-{}|RELATES_TO|{}", source, target, from);
      row[2] = std::string("I");
      row[3] = fmt::format(
          R"({{"v":1,"source_id":"concept-{}","target_id":"concept-{}","edge_type":"RELATES_TO","valid_from":"{}","valid_to":"{}","weight":{},"properties":{{"why":"bench"}}}})",
          source, target, from, close ? at : kOpenEnd, 0.5 + static_cast<double>(rng() % 100) / 100.0);
    }
    row[4] = at;
    row[5] = branch;
    must(insert.bind_all(row), "bind");
    must(insert.run(), "insert");
    insert.reset();
  }
  must(conn.execute("COMMIT"), "commit");
}

}  // namespace

int main() {
  namespace replay = orlith::temporal::replay;
  namespace snapshot = orlith::temporal::snapshot;

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("orlith-fold-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto conn = must(Connection::open((dir / "log.db").string(), orlith::sqlite::OpenMode::ReadWriteCreate), "open");

  auto start = Clock::now();
  fill_log(conn);
  std::printf("log written: %d entries in %.2f s\n", kEntries, seconds_since(start));

  const std::string head = "2025-01-01T00:00:00.000000Z";
  // The fold in its two halves: reading the rows into a delta, then laying it over
  // the empty state (which sorts the edges).
  start = Clock::now();
  const Value params[] = {head};
  auto delta = must(replay::fold_delta(conn, replay::HOT_FOLD, params), "fold_delta");
  const double rows_s = seconds_since(start);
  const auto apply_start = Clock::now();
  auto state = std::move(delta).apply_to(replay::MaterializedState::empty(head), head);
  const double apply_s = seconds_since(apply_start);
  const double fold_s = seconds_since(start);
  std::printf("fold: %d entries in %.3f s = %.0f entries/s (rows %.3f s, apply %.3f s; %zu concepts, %zu edges)\n",
              kEntries, fold_s, kEntries / fold_s, rows_s, apply_s, state.concepts.size(), state.edges.size());

  start = Clock::now();
  // The bench's log has no lineage table; the provenance only rides along.
  const snapshot::Provenance provenance{"bench", head, {}};
  auto path = must(snapshot::save_snapshot(dir / "snapshots", state, provenance), "save");
  const double save_s = seconds_since(start);
  const double file_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

  start = Clock::now();
  auto loaded = must(snapshot::load_snapshot(path), "load");
  const double load_s = seconds_since(start);
  if (loaded != state) {
    std::fprintf(stderr, "loaded state differs from the saved one\n");
    return 1;
  }
  // Rates are given of the record's plain bytes (the state's own size) and of the file.
  const double plain_mb = static_cast<double>(snapshot::encoded_length(state)) / 1e6;
  std::printf("snapshot: %.2f MB plain, %.2f MB file\n", plain_mb, file_mb);
  std::printf("save: %.3f s = %.1f MB/s plain, %.1f MB/s file\n", save_s, plain_mb / save_s, file_mb / save_s);
  std::printf("load: %.3f s = %.1f MB/s plain, %.1f MB/s file\n", load_s, plain_mb / load_s, file_mb / load_s);

  std::filesystem::remove_all(dir);
  return 0;
}
