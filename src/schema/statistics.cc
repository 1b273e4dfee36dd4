// The hand-written planner statistics and their installation.
#include "schema/statistics.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <variant>

#include "error/try.h"
#include "util/template_fill.h"

namespace orlith::schema::statistics {

// The figures describe a ledger of a million rows per table, the size SQLite assumes of
// a table it has no statistics for, so that choices between an index and a scan, and
// the order of joins with tables left without figures, stay what they were. Shape:
// a node has about ten links out (or in); an edge key names one row per start and
// lineage; a lineage, an interval bound or a weight narrows nothing; a stamp is shared
// by the rows of one batch (about a hundred); a log entity has a couple of versions;
// forks hold about a tenth of the rows, among ten of them (the partial indices).
const std::vector<Figure> FIGURES = {
    // (source_id, target_id, edge_type, valid_from, branch_id)
    {"links_current", "sqlite_autoindex_links_current_1", "1000000 10 1 1 1 1"},
    // (source_id, valid_from, valid_to, weight, edge_type, target_id)
    {"links_current", "idx_lc_traversal_cover", "1000000 10 10 10 10 10 1"},
    // (source_id, target_id, edge_type, valid_to, valid_from)
    {"links_current", "idx_lc_open_interval", "1000000 10 1 1 1 1"},
    // (branch_id, recorded_at, source_id, target_id, edge_type, valid_from, valid_to, weight)
    {"links_current", "idx_lc_lineage_cut", "1000000 1000000 100 10 1 1 1 1 1"},
    // (source_id, branch_id, valid_from, valid_to, weight, edge_type, target_id, recorded_at)
    {"links_current", "idx_lc_lineage_walk", "1000000 10 10 10 10 10 10 1 1"},
    // (source_id, target_id, edge_type, valid_from, recorded_at, branch_id)
    {"links", "sqlite_autoindex_links_1", "1000000 10 1 1 1 1 1"},
    {"links", "idx_links_recorded_at", "1000000 100"},
    {"links", "idx_links_target", "1000000 10"},
    {"links", "idx_links_branch", "100000 10000"},
    {"transaction_log", "idx_txlog_time", "1000000 100"},
    {"transaction_log", "idx_txlog_entity", "1000000 2"},
    // (table_name, entity_id, branch_id, seq_id)
    {"transaction_log", "idx_txlog_fold_partition", "1000000 500000 2 2 1"},
    {"transaction_log", "idx_txlog_branch", "100000 10000"},
};

namespace {

constexpr std::string_view kHasStatTable = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_stat1'";
constexpr std::string_view kTableHasRow = "SELECT 1 FROM sqlite_stat1 WHERE tbl = ?1 LIMIT 1";
constexpr std::string_view kInsertFigure = "INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES (?1, ?2, ?3)";
constexpr std::string_view kCountedFigure = "SELECT stat FROM sqlite_stat1 WHERE tbl = ?1 AND idx = ?2";
constexpr std::string_view kSetFigure = "UPDATE sqlite_stat1 SET stat = ?3 WHERE tbl = ?1 AND idx = ?2";
// Analysing the schema table gathers nothing (SQLite skips its own tables), but creates
// sqlite_stat1 when the file has none and loads its rows into this connection's planner,
// expiring this connection's prepared statements so that they are planned again.
constexpr std::string_view kLoadStatistics = "ANALYZE sqlite_schema";
// Other connections load statistics only when they read the schema again, which they
// do when its version moves. Writing rows into an existing sqlite_stat1 does not move
// it, so it is moved by one, under the write lock, as any schema change moves it.
constexpr std::string_view kSchemaVersion = "PRAGMA schema_version";
constexpr std::string_view kSetSchemaVersion = "PRAGMA schema_version = {}";

std::vector<std::string_view> figured_tables() {
  std::vector<std::string_view> tables;
  for (const Figure& figure : FIGURES) {
    if (std::find(tables.begin(), tables.end(), figure.table) == tables.end()) tables.push_back(figure.table);
  }
  return tables;
}

// The tables of FIGURES without a row in sqlite_stat1, which must exist.
Result<std::vector<std::string_view>> without_rows(sqlite::Connection& conn) {
  std::vector<std::string_view> missing;
  for (std::string_view table : figured_tables()) {
    const sqlite::Value name{std::string(table)};
    ORLITH_ASSIGN_OR_RETURN(auto row, conn.query_value(kTableHasRow, std::span(&name, 1)));
    if (!row) missing.push_back(table);
  }
  return missing;
}

// The whitespace-separated words of a stat column.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(text.find(' ', start), text.size());
    out.push_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

// The figure `word` holds, or -1 when it holds none.
std::int64_t number(std::string_view word) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc{} || end != word.data() + word.size()) return -1;
  return value;
}

// `counted` with every figure after the first raised to `floor`'s at the same place,
// though never past the first (no equality matches more rows than the index holds);
// words that are not figures (SQLite's own flags after them) are kept as they are.
std::string raised(std::string_view counted, std::string_view floor) {
  const std::vector<std::string_view> have = words(counted);
  const std::vector<std::string_view> least = words(floor);
  const std::int64_t rows = have.empty() ? -1 : number(have[0]);
  std::string out;
  for (std::size_t i = 0; i < have.size(); ++i) {
    if (i) out += ' ';
    const std::int64_t value = number(have[i]);
    const std::int64_t bound = std::min(i < least.size() ? number(least[i]) : -1, rows);
    if (i > 0 && value >= 0 && value < bound) {
      out += std::to_string(bound);
    } else {
      out += have[i];
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::string_view>> tables_without_figures(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto has_table, conn.query_value(kHasStatTable));
  if (!has_table) return figured_tables();
  return without_rows(conn);
}

Result<std::vector<std::string_view>> install_missing(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto has_table, conn.query_value(kHasStatTable));
  if (!has_table) {
    ORLITH_TRY(conn.execute(kLoadStatistics));
  }
  ORLITH_ASSIGN_OR_RETURN(auto written, without_rows(conn));
  for (std::string_view table : written) {
    for (const Figure& figure : FIGURES) {
      if (figure.table != table) continue;
      const std::array<sqlite::Value, 3> values{std::string(figure.table), std::string(figure.index),
                                                std::string(figure.stat)};
      ORLITH_TRY(conn.execute(kInsertFigure, values));
    }
  }
  if (written.empty()) return written;
  ORLITH_TRY(conn.execute(kLoadStatistics));
  ORLITH_ASSIGN_OR_RETURN(auto version, conn.query_int64(kSchemaVersion));
  ORLITH_TRY(conn.execute(util::fill(kSetSchemaVersion, {std::to_string(version + 1)})));
  return written;
}

Result<std::vector<Raise>> figures_below_floor(sqlite::Connection& conn) {
  std::vector<Raise> raises;
  ORLITH_ASSIGN_OR_RETURN(auto has_table, conn.query_value(kHasStatTable));
  if (!has_table) return raises;
  for (const Figure& figure : FIGURES) {
    const std::array<sqlite::Value, 2> key{std::string(figure.table), std::string(figure.index)};
    ORLITH_ASSIGN_OR_RETURN(auto counted, conn.query_value(kCountedFigure, key));
    if (!counted || !std::holds_alternative<std::string>(*counted)) continue;
    const std::string& now = std::get<std::string>(*counted);
    std::string floored = raised(now, figure.stat);
    if (floored != now) raises.push_back({&figure, std::move(floored)});
  }
  return raises;
}

Result<void> floor_counted(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto raises, figures_below_floor(conn));
  for (Raise& raise : raises) {
    const std::array<sqlite::Value, 3> values{std::string(raise.figure->table), std::string(raise.figure->index),
                                              std::move(raise.stat)};
    ORLITH_TRY(conn.execute(kSetFigure, values));
  }
  if (!raises.empty()) {
    ORLITH_TRY(conn.execute(kLoadStatistics));
  }
  return {};
}

}  // namespace orlith::schema::statistics
