// The per-node link reads of a walk, one text per way a lineage is read. Each answers
// what the whole-ledger lowering answers, restricted to one source: the same newest
// version per logged key and lineage, the same nearest-lineage choice, the same filters
// applied after both.
#include "graph/neighbours.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "error/try.h"
#include "graph/lineage_sql.h"
#include "util/template_fill.h"

namespace orlith::graph::neighbours {

namespace {

using lineage::LineageShape;

constexpr unsigned kFirstAncestryIdx = 6;
constexpr std::string_view kMain = "main";

// The outer select: the walk's filters over whatever the lineage believes of ?1's links.
constexpr std::string_view kSelect =
    "{}SELECT {}\n"
    "FROM {} l\n"
    "WHERE l.valid_from <= ?2 AND ?2 < l.valid_to\n"
    "  AND l.weight >= ?3{}";
constexpr std::string_view kCurrentFilter = " AND l.source_id = ?1";
// Node and lineage together are a prefix of idx_lc_lineage_walk, which holds every
// column read, so the step reads that index alone.
constexpr std::string_view kCurrentRootFilter = " AND l.source_id = ?1 AND l.branch_id = ?4";
constexpr std::string_view kLinksCurrent = "links_current";
// What the outer select answers: the link, or for a walk that follows targets only the
// target and the type its filter checks. SQLite copies each text column it answers into
// a buffer of its own, allocated at a run's first row and freed when the run ends, so
// every column left out is one allocation less per node read (and one less turn at
// SQLite's process-wide memory mutex, while the process keeps memory statistics).
constexpr std::string_view kLinkOutput = "l.target_id, l.edge_type, l.weight, l.valid_from, l.valid_to";
constexpr std::string_view kTargetOutput = "l.target_id, l.edge_type";

// A node's slice of the log: its links' keys all begin "source|" (identifiers never hold
// a bar), so they form one range of the fold index; '}' is the character after '|'. The
// payload's own source is checked too, so a hand-written key cannot pass for another
// node's. The unary plus keeps the time index, which would scan every row logged before
// the instant, out of the plan.
//
// A lineage without ancestors reads its slice in the fold index's own order, newest
// first per key and lineage, and NeighbourRead keeps the first row of each: the newest
// version within the instant, found in one pass rather than by asking, per version,
// whether a newer one exists. Its source check and the walk's filters are made on that
// row in code (slice_passes), so each payload member is extracted once; a key whose
// newest version fails them answers nothing, as no older version may stand in for it.
// ?4 the lineage of a root.
constexpr std::string_view kLoggedSlice =
    "SELECT json_extract(t.payload, '$.target_id'), json_extract(t.payload, '$.edge_type'),\n"
    "       json_extract(t.payload, '$.weight'), json_extract(t.payload, '$.valid_from'),\n"
    "       json_extract(t.payload, '$.valid_to'), json_extract(t.payload, '$.source_id'),\n"
    "       t.entity_id, t.branch_id\n"
    "FROM transaction_log t\n"
    "WHERE t.table_name = 'links'\n"
    "  AND t.entity_id >= ?1 || '|' AND t.entity_id < ?1 || '}}'{}\n"
    "  AND +t.recorded_at <= ?5\n"
    "ORDER BY t.entity_id, t.branch_id, t.seq_id DESC";
constexpr std::string_view kLoggedRoot = " AND +t.branch_id = ?4";
// The columns of a slice row after the link's: the payload's source, then the key and
// lineage the row is a version of.
constexpr int kSliceSource = 5;
constexpr int kSliceKey = 6;
constexpr int kSliceLineage = 7;

// A forked lineage's slice: per ancestry step, the versions within the instant and the
// step's cutoff; the newest version per key and step is the one no later row (within
// the same bounds) supersedes.
constexpr std::string_view kLoggedCte =
    "logged(target_id, edge_type, valid_from, valid_to, weight, dist) AS (\n"
    "    SELECT json_extract(t.payload, '$.target_id'), json_extract(t.payload, '$.edge_type'),\n"
    "           json_extract(t.payload, '$.valid_from'), json_extract(t.payload, '$.valid_to'),\n"
    "           json_extract(t.payload, '$.weight'), g.dist\n"
    "    FROM lineage g\n"
    "    JOIN transaction_log t\n"
    "    WHERE t.table_name = 'links'\n"
    "      AND t.entity_id >= ?1 || '|' AND t.entity_id < ?1 || '}' AND +t.branch_id = g.branch_id\n"
    "      AND +t.recorded_at <= ?5 AND (g.cutoff IS NULL OR +t.recorded_at <= g.cutoff)\n"
    "      AND json_extract(t.payload, '$.source_id') = ?1\n"
    "      AND NOT EXISTS (\n"
    "          SELECT 1 FROM transaction_log n\n"
    "          WHERE n.table_name = 'links' AND n.entity_id = t.entity_id AND n.branch_id = t.branch_id\n"
    "            AND n.seq_id > t.seq_id AND +n.recorded_at <= ?5 AND (g.cutoff IS NULL OR +n.recorded_at <= g.cutoff)\n"
    "      )\n"
    ")";
constexpr std::string_view kLogged = "logged";

// A forked lineage's present is resolved in code (read_forked) from two statements
// run per node: the node's current rows on every lineage, from the one index that holds
// all their columns, and for a row its lineage rewrote after an ancestor's fork instant,
// the newest logged version at that instant: newest first down the fold index, stopping
// at the first version within the instant. Both carry the walk's filters as a column, so
// SQLite compares the values as the single statement did; the edge types are checked
// on the chosen version, as on every read's rows. Parameters of the rows: ?1 the node,
// ?2 the valid instant, ?3 the minimum weight; of the probe: ?1 the log key, ?2 the
// lineage, ?3 the fork instant, ?4 the valid instant, ?5 the minimum weight.
constexpr std::string_view kForkRows =
    "SELECT l.target_id, l.edge_type, l.weight, l.valid_from, l.valid_to,\n"
    "       l.valid_from <= ?2 AND ?2 < l.valid_to AND l.weight >= ?3, l.branch_id, l.recorded_at\n"
    "FROM links_current l\n"
    "WHERE l.source_id = ?1";
constexpr std::string_view kForkProbe =
    "SELECT v.target_id, v.edge_type, v.weight, v.valid_from, v.valid_to,\n"
    "       v.valid_from <= ?4 AND ?4 < v.valid_to AND v.weight >= ?5\n"
    "FROM (\n"
    "    SELECT json_extract(t.payload, '$.target_id') AS target_id,\n"
    "           json_extract(t.payload, '$.edge_type') AS edge_type,\n"
    "           json_extract(t.payload, '$.weight') AS weight,\n"
    "           json_extract(t.payload, '$.valid_from') AS valid_from,\n"
    "           json_extract(t.payload, '$.valid_to') AS valid_to\n"
    "    FROM transaction_log t\n"
    "    WHERE t.seq_id = (\n"
    "        SELECT n.seq_id FROM transaction_log n\n"
    "        WHERE n.table_name = 'links' AND n.entity_id = ?1 AND n.branch_id = ?2 AND +n.recorded_at <= ?3\n"
    "        ORDER BY n.seq_id DESC LIMIT 1\n"
    "    )\n"
    ") v";
constexpr int kRowsPasses = 5;
constexpr int kRowsBranch = 6;
constexpr int kRowsRecordedAt = 7;
constexpr int kProbePasses = 5;
// The output columns of a link read, by position.
constexpr std::array<std::string_view, 5> kLinkColumns = {"target_id", "edge_type", "weight", "valid_from",
                                                          "valid_to"};

// For every key and start, the row of the nearest lineage.
constexpr std::string_view kVisibleCte =
    "visible(target_id, edge_type, valid_from, valid_to, weight) AS (\n"
    "    SELECT target_id, edge_type, valid_from, valid_to, weight FROM (\n"
    "        SELECT b.target_id, b.edge_type, b.valid_from, b.valid_to, b.weight,\n"
    "               ROW_NUMBER() OVER (PARTITION BY b.target_id, b.edge_type, b.valid_from ORDER BY b.dist) AS rn\n"
    "        FROM {} b\n"
    "    ) WHERE rn = 1\n"
    ")";
constexpr std::string_view kVisible = "visible";

constexpr std::string_view kWith = "WITH {}\n";

sqlite::ColumnType type_of(const sqlite::Value& v) {
  switch (v.index()) {
    case 0: return sqlite::ColumnType::Null;
    case 1: return sqlite::ColumnType::Integer;
    case 2: return sqlite::ColumnType::Real;
    case 3: return sqlite::ColumnType::Text;
    default: return sqlite::ColumnType::Blob;
  }
}

// SQLite's order of values: null, numbers by value, texts and blobs by their bytes.
int compare(const sqlite::Value& a, const sqlite::Value& b) {
  // Storage classes in SQLite's order, integers and reals together.
  auto rank = [](const sqlite::Value& v) -> int {
    switch (type_of(v)) {
      case sqlite::ColumnType::Null: return 0;
      case sqlite::ColumnType::Integer:
      case sqlite::ColumnType::Real: return 1;
      case sqlite::ColumnType::Text: return 2;
      case sqlite::ColumnType::Blob: break;
    }
    return 3;
  };
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return 0;
  if (ra == 1) {
    // long double holds every 64-bit integer exactly.
    auto number = [](const sqlite::Value& v) -> long double {
      if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<long double>(*i);
      return static_cast<long double>(std::get<double>(v));
    };
    const long double x = number(a), y = number(b);
    return x < y ? -1 : y < x ? 1 : 0;
  }
  auto bytes = [](const sqlite::Value& v) -> std::string_view {
    if (const auto* text = std::get_if<std::string>(&v)) return *text;
    const auto& blob = std::get<sqlite::Blob>(v);
    return {reinterpret_cast<const char*>(blob.data()), blob.size()};
  };
  const int c = bytes(a).compare(bytes(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Result<void> bind_fork_filters(sqlite::Statement& stmt, const builder::TraversalBuilder& walk, const std::string& now,
                               int valid_idx) {
  if (auto r = stmt.bind(valid_idx, walk.as_of_valid().value_or(now)); !r) return std::unexpected(DbError(r.error()));
  if (auto r = stmt.bind(valid_idx + 1, walk.min_weight()); !r) return std::unexpected(DbError(r.error()));
  return {};
}

std::string_view column_text(sqlite3_stmt* stmt, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))};
}

}  // namespace

std::string fork_probe_statement() { return std::string(kForkProbe); }

std::string statement(const builder::TraversalBuilder& walk, LineageShape shape,
                      std::span<const lineage::Ancestor> ancestors, Columns columns) {
  const bool recorded = walk.as_of_recorded().has_value();

  if (shape == LineageShape::Forked && !recorded) return std::string(kForkRows);
  if (shape != LineageShape::Forked && recorded) {
    return util::fill(kLoggedSlice, {shape == LineageShape::Root ? kLoggedRoot : ""});
  }

  std::vector<std::string> ctes;
  std::string_view source;
  std::string_view filter;
  if (shape == LineageShape::Forked) {
    ctes.push_back(lineage::ancestry_values(ancestors.size(), kFirstAncestryIdx, ""));
    ctes.push_back(std::string(kLoggedCte));
    ctes.push_back(util::fill(kVisibleCte, {kLogged}));
    source = kVisible;
  } else {
    source = kLinksCurrent;
    filter = shape == LineageShape::Root ? kCurrentRootFilter : kCurrentFilter;
  }
  std::string with;
  if (!ctes.empty()) {
    std::string joined;
    for (const auto& cte : ctes) {
      if (!joined.empty()) joined += ",\n";
      joined += cte;
    }
    with = util::fill(kWith, {joined});
  }
  return util::fill(kSelect, {with, columns == Columns::Targets ? kTargetOutput : kLinkOutput, source, filter});
}

Result<NeighbourRead> NeighbourRead::prepare(sqlite::Connection& conn, const builder::TraversalBuilder& walk,
                                             const std::string& now, const lineage::Resolved& resolved,
                                             Columns columns) {
  auto stmt = conn.cached(neighbours::statement(walk, resolved.shape, resolved.ancestry, columns));
  if (!stmt) return std::unexpected(DbError(stmt.error()));
  if (resolved.shape == LineageShape::Forked && !walk.as_of_recorded()) {
    auto probe = conn.cached(kForkProbe);
    if (!probe) return std::unexpected(DbError(probe.error()));
    if (auto r = bind_fork_filters(**stmt, walk, now, 2); !r) return std::unexpected(r.error());
    if (auto r = bind_fork_filters(**probe, walk, now, 4); !r) return std::unexpected(r.error());
    NeighbourRead read(std::move(*stmt), columns, TypeSet(walk.edge_types().begin(), walk.edge_types().end()));
    read.probe_ = std::move(*probe);
    read.ancestry_ = resolved.ancestry;
    return read;
  }
  std::vector<sqlite::Value> params;
  params.emplace_back(std::string());  // the node, bound per read
  params.emplace_back(walk.as_of_valid().value_or(now));
  params.emplace_back(walk.min_weight());
  params.emplace_back(walk.branch().value_or(std::string(kMain)));
  if (walk.as_of_recorded()) {
    params.emplace_back(*walk.as_of_recorded());
  } else {
    params.emplace_back(sqlite::Value{});
  }
  for (auto& value : lineage::ancestry_params(resolved.ancestry)) params.push_back(std::move(value));
  if (auto bound = (*stmt)->bind_all(params); !bound) return std::unexpected(DbError(bound.error()));
  NeighbourRead read(std::move(*stmt), columns, TypeSet(walk.edge_types().begin(), walk.edge_types().end()));
  if (walk.as_of_recorded() && resolved.shape != LineageShape::Forked) {
    // Bound as SQLite binds them: a NaN weight becomes a null, which no weight passes.
    const double floor = walk.min_weight();
    read.slice_ = Slice{.valid = params[1], .min_weight = std::isnan(floor) ? sqlite::Value{} : sqlite::Value{floor}};
  }
  return read;
}

std::string_view NeighbourRead::kept(std::string_view text, std::string_view& last) {
  if (text != last) last = texts_.emplace_back(text);
  return last;
}

int NeighbourRead::vm_steps() const {
  int steps = sqlite3_stmt_status(stmt_->handle(), SQLITE_STMTSTATUS_VM_STEP, 0);
  if (probe_) steps += sqlite3_stmt_status((*probe_)->handle(), SQLITE_STMTSTATUS_VM_STEP, 0);
  return steps;
}

void NeighbourRead::add_candidate(const sqlite::Statement& stmt, int passes_column, std::uint64_t dist) {
  Candidate& c = candidates_.emplace_back();
  c.target = stmt.value(0);
  c.edge_type = stmt.value(1);
  c.weight = stmt.value(2);
  c.valid_from = stmt.value(3);
  c.valid_to = stmt.value(4);
  // Read after the typed values: asking for text converts the column in place.
  if (const auto* text = sqlite3_column_text(stmt.handle(), 0)) {
    c.target_text.emplace(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), 0)));
  }
  c.dist = dist;
  c.passes = stmt.column_type(passes_column) == sqlite::ColumnType::Integer &&
             sqlite3_column_int64(stmt.handle(), passes_column) == 1;
}

Result<std::optional<Link>> NeighbourRead::link_of(Candidate& c) {
  if (columns_ == Columns::Targets) {
    if (!c.target_text) return std::nullopt;
    Link link;
    link.target = std::move(*c.target_text);
    return link;
  }
  const std::array<const sqlite::Value*, 5> values = {&c.target, &c.edge_type, &c.weight, &c.valid_from,
                                                      &c.valid_to};
  for (int i = 0; i < 5; ++i) {
    const auto wanted = i == 2 ? sqlite::ColumnType::Real : sqlite::ColumnType::Text;
    if (type_of(*values[i]) != wanted) {
      return std::unexpected(DbError(sqlite::mismatch(i, kLinkColumns[i], type_of(*values[i]), wanted)));
    }
  }
  return Link{std::move(std::get<std::string>(c.target)), std::move(std::get<std::string>(c.edge_type)),
              std::get<double>(c.weight), kept(std::get<std::string>(c.valid_from), last_valid_from_),
              kept(std::get<std::string>(c.valid_to), last_valid_to_)};
}

bool NeighbourRead::slice_passes(std::string_view node) const {
  const sqlite::Statement& row = *stmt_;
  const sqlite::Value source = row.value(kSliceSource);
  const auto* source_text = std::get_if<std::string>(&source);
  if (source_text == nullptr || *source_text != node) return false;
  // The comparisons as SQLite makes them between values without affinity; one with a
  // null is null, which fails the filter.
  auto order = [](const sqlite::Value& a, const sqlite::Value& b) -> std::optional<int> {
    if (type_of(a) == sqlite::ColumnType::Null || type_of(b) == sqlite::ColumnType::Null) return std::nullopt;
    return compare(a, b);
  };
  const auto from = order(row.value(3), slice_->valid);
  const auto to = order(slice_->valid, row.value(4));
  const auto weight = order(slice_->min_weight, row.value(2));
  return from && *from <= 0 && to && *to < 0 && weight && *weight <= 0;
}

// Reset keeps the other bindings; the node is bound without a copy and stays alive
// for the statement's whole run.
Result<void> NeighbourRead::bind_node(std::string_view node) {
  sqlite3_stmt* raw = stmt_->handle();
  sqlite3_reset(raw);
  if (int rc = sqlite3_bind_text(raw, 1, node.data(), static_cast<int>(node.size()), SQLITE_STATIC);
      rc != SQLITE_OK) {
    return std::unexpected(DbError(sqlite::Error::capture(sqlite3_db_handle(raw))));
  }
  return {};
}

// What the single statement of the forked present answered: per ancestry lineage (a
// lineage may appear twice in a cyclic ancestry, once per step), the node's current
// rows recorded within that lineage's fork instant, and for those recorded after it
// the newest logged version at it (none: the row is not seen); of every (target, edge
// type, start) the nearest lineage's version; those passing the filters, in key order.
Result<void> NeighbourRead::read_forked(std::string_view node, std::vector<Link>& out) {
  candidates_.clear();
  ORLITH_TRY(bind_node(node));
  sqlite3_stmt* raw = stmt_->handle();
  std::string key;
  while (true) {
    auto more = stmt_->step();
    if (!more) {
      sqlite3_reset(raw);
      return std::unexpected(DbError(more.error()));
    }
    if (!*more) break;
    const auto branch = stmt_->text_view(kRowsBranch);
    const auto recorded_at = stmt_->text_view(kRowsRecordedAt);
    if (!branch || !recorded_at) continue;  // the table's CHECKs keep both text
    for (const lineage::Ancestor& step : ancestry_) {
      if (step.branch_id != *branch) continue;
      if (!step.cutoff || *recorded_at <= *step.cutoff) {
        add_candidate(*stmt_, kRowsPasses, step.dist);
        continue;
      }
      const auto target = stmt_->text_view(0);
      const auto edge_type = stmt_->text_view(1);
      const auto valid_from = stmt_->text_view(3);
      if (!target || !edge_type || !valid_from) continue;
      key = fmt::format("{}|{}|{}|{}", node, *target, *edge_type, *valid_from);
      sqlite3_stmt* probe = (*probe_)->handle();
      sqlite3_reset(probe);
      sqlite3_bind_text(probe, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_text(probe, 2, step.branch_id.data(), static_cast<int>(step.branch_id.size()), SQLITE_STATIC);
      sqlite3_bind_text(probe, 3, step.cutoff->data(), static_cast<int>(step.cutoff->size()), SQLITE_STATIC);
      auto found = (*probe_)->step();
      if (!found) {
        sqlite3_reset(probe);
        sqlite3_reset(raw);
        return std::unexpected(DbError(found.error()));
      }
      if (*found) add_candidate(**probe_, kProbePasses, step.dist);
      sqlite3_reset(probe);
    }
  }
  sqlite3_reset(raw);

  std::stable_sort(candidates_.begin(), candidates_.end(), [](const Candidate& a, const Candidate& b) {
    for (auto member : {&Candidate::target, &Candidate::edge_type, &Candidate::valid_from}) {
      if (const int c = compare(a.*member, b.*member); c != 0) return c < 0;
    }
    return a.dist < b.dist;
  });
  auto same_key = [](const Candidate& a, const Candidate& b) {
    return compare(a.target, b.target) == 0 && compare(a.edge_type, b.edge_type) == 0 &&
           compare(a.valid_from, b.valid_from) == 0;
  };
  // The nearest version of a key comes first; the rest of its run stands behind it.
  // Whether the next candidate repeats this one's key is settled before link_of moves
  // this one's texts out.
  bool repeats_key = false;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    Candidate& c = candidates_[i];
    const bool behind = repeats_key;
    repeats_key = i + 1 < candidates_.size() && same_key(c, candidates_[i + 1]);
    const auto* type = std::get_if<std::string>(&c.edge_type);
    if (behind || !c.passes || !of_walked_type(type ? std::optional<std::string_view>(*type) : std::nullopt)) {
      continue;
    }
    auto link = link_of(c);
    if (!link) return std::unexpected(std::move(link.error()));
    if (*link) out.push_back(std::move(**link));
  }
  return {};
}

Result<void> NeighbourRead::read(std::string_view node, std::vector<Link>& out) {
  out.clear();
  if (probe_) return read_forked(node, out);
  ORLITH_TRY(bind_node(node));
  sqlite3_stmt* raw = stmt_->handle();
  bool first_row = true;
  while (true) {
    auto more = stmt_->step();
    if (!more) {
      sqlite3_reset(raw);
      return std::unexpected(DbError(more.error()));
    }
    if (!*more) break;
    if (slice_) {
      // Only the first row of a key and lineage answers; the rows after it are older.
      const std::string_view key = column_text(raw, kSliceKey), lineage = column_text(raw, kSliceLineage);
      if (!first_row && key == slice_->last_key && lineage == slice_->last_lineage) continue;
      first_row = false;
      slice_->last_key.assign(key);
      slice_->last_lineage.assign(lineage);
      if (!slice_passes(node)) continue;
    }
    if (!of_walked_type(sqlite3_column_type(raw, 1) == SQLITE_TEXT ? std::optional(column_text(raw, 1))
                                                                    : std::nullopt)) {
      continue;
    }
    Link link;
    if (columns_ == Columns::Targets) {
      // A walk row names its node as text, whatever the payload stored.
      const auto* text = sqlite3_column_text(raw, 0);
      if (text == nullptr) continue;
      link.target.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
      out.push_back(std::move(link));
      continue;
    }
    auto target = stmt_->text(0);
    if (!target) return std::unexpected(DbError(target.error()));
    auto edge_type = stmt_->text(1);
    if (!edge_type) return std::unexpected(DbError(edge_type.error()));
    auto weight = stmt_->real(2);
    if (!weight) return std::unexpected(DbError(weight.error()));
    for (int i : {3, 4}) {
      if (auto text = stmt_->text_view(i); !text) return std::unexpected(DbError(text.error()));
    }
    out.push_back({std::move(*target), std::move(*edge_type), *weight,
                   kept(*stmt_->text_view(3), last_valid_from_), kept(*stmt_->text_view(4), last_valid_to_)});
  }
  // Unbound before the node's text goes away; the statement holds no row meanwhile.
  sqlite3_reset(raw);
  return {};
}

}  // namespace orlith::graph::neighbours
