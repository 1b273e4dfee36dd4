// The fold statements and the reading of their rows. Folding is on the path of every
// past-time read and every snapshot, so rows are decoded one at a time as the
// statement yields them, and only the newest row of an entity has its payload parsed.
#include "temporal/replay.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "error/try.h"
#include "graph/lineage_sql.h"
#include "temporal/archive_cold.h"
#include "temporal/belief_set.h"
#include "temporal/hash_index.h"
#include "temporal/payload.h"
#include "util/display.h"
#include "util/template_fill.h"

namespace orlith::temporal::replay {

// The statements yield every admitted row, newest first, and the fold keeps the first
// row of each (table, entity, lineage): the newest. Reading the log in rowid order is a
// straight walk of the table; picking the newest row per partition in SQL walked the
// partition index and looked every row up in the table. "+recorded_at" keeps the
// planner off the time index, whose rows would come out of order and need a sort.
const std::string_view HOT_FOLD =
    "SELECT seq_id, table_name, entity_id, operation, payload, branch_id\n"
    "FROM transaction_log\n"
    "WHERE +recorded_at <= ?1\n"
    "ORDER BY seq_id DESC";

const std::string_view ANCHORED_HOT_FOLD =
    "SELECT seq_id, table_name, entity_id, operation, payload, branch_id\n"
    "FROM transaction_log\n"
    "WHERE +recorded_at <= ?1 AND seq_id > ?2\n"
    "ORDER BY seq_id DESC";

namespace {

namespace lineage = graph::lineage;

// Both logs' admitted rows; of the cold log's, only those of a lineage living now
// (archive::LIVE_LINEAGE_ROW). Every hot row is: archiving a lineage takes all of its
// rows out of the hot log. {0} is the cold log's lineage (a column, or the trunk for a
// file written before lineages), {1} the living-lineage test, {2} and {3} the anchor's
// bound on each log, or nothing. A compound ORDER BY merges its two arms, each read in
// rowid order: no sort.
constexpr std::string_view kColdFold =
    "SELECT seq_id, table_name, entity_id, operation, payload, branch_id\n"
    "FROM main.transaction_log\n"
    "WHERE +recorded_at <= ?1{2}\n"
    "UNION ALL\n"
    "SELECT c.seq_id, c.table_name, c.entity_id, c.operation, c.payload, {0} AS branch_id\n"
    "FROM cold.transaction_log c\n"
    "WHERE +c.recorded_at <= ?1{3} AND {1}\n"
    "ORDER BY 1 DESC";
constexpr std::string_view kHotAnchorBound = " AND seq_id > ?2";
constexpr std::string_view kColdAnchorBound = " AND c.seq_id > ?2";
constexpr std::string_view kColdStamp = "c.recorded_at";

// {} is the lineage CTE. The log is the outer loop (CROSS JOIN), so its rows come in
// rowid order and the lineage table, a handful of rows, is probed per row.
constexpr std::string_view kBoundedHotFold =
    "WITH {}\n"
    "SELECT tl.seq_id, tl.table_name, tl.entity_id, tl.operation, tl.payload, tl.branch_id\n"
    "FROM transaction_log tl CROSS JOIN lineage g\n"
    "WHERE g.branch_id = tl.branch_id AND +tl.recorded_at <= ?1 AND (g.cutoff IS NULL OR tl.recorded_at <= g.cutoff)\n"
    "ORDER BY tl.seq_id DESC";

// {0} the lineage CTE, {1} the cold log's lineage, {2} the living-lineage test. Every
// column is qualified: the logs and the lineage CTE all have a branch_id column, and
// SQLite refuses an unqualified reference to it as ambiguous when the statement runs,
// not when the text is built, so keep the qualifiers when editing this statement.
constexpr std::string_view kBoundedColdFold =
    "WITH {0}\n"
    "SELECT tl.seq_id, tl.table_name, tl.entity_id, tl.operation, tl.payload, tl.branch_id\n"
    "FROM main.transaction_log tl CROSS JOIN lineage g\n"
    "WHERE g.branch_id = tl.branch_id AND +tl.recorded_at <= ?1 AND (g.cutoff IS NULL OR tl.recorded_at <= g.cutoff)\n"
    "UNION ALL\n"
    "SELECT c.seq_id, c.table_name, c.entity_id, c.operation, c.payload, {1} AS branch_id\n"
    "FROM cold.transaction_log c CROSS JOIN lineage g\n"
    "WHERE g.branch_id = {1} AND +c.recorded_at <= ?1 AND (g.cutoff IS NULL OR c.recorded_at <= g.cutoff) AND {2}\n"
    "ORDER BY 1 DESC";

constexpr std::string_view kColdLineageColumn = "c.branch_id";
constexpr std::string_view kLegacyColdLineageColumn = "'main'";

// The cold arm's lineage: its column, or with `legacy` the trunk for every row.
std::string cold_lineage_of(bool legacy) {
  return std::string(legacy ? kLegacyColdLineageColumn : kColdLineageColumn);
}

std::string live_cold_row(bool legacy) {
  return util::fill(archive::LIVE_LINEAGE_ROW, {cold_lineage_of(legacy), kColdStamp});
}

// The (table, entity, lineage) keys a fold has decided on. Rows come newest first, so
// the first row of a key decides and every later one is passed over unread. The keys
// are stored end to end in one buffer, each as table length, table, entity length,
// entity, lineage: no two keys share their bytes, whatever bytes the texts hold.
class DecidedKeys {
 public:
  // True the first time a key is seen (it is recorded then).
  bool first_sight(std::string_view table, std::string_view entity, std::string_view branch) {
    scratch_.clear();
    append(table);
    append(entity);
    scratch_.append(branch);
    const std::uint64_t hash = hash_joined(std::array<std::string_view, 1>{scratch_});
    index_.make_room(spans_.size() + 1);
    const std::size_t slot = index_.find(hash, [&](std::uint32_t position) {
      const Span& held = spans_[position];
      return std::string_view(keys_).substr(held.offset, held.length) == scratch_;
    });
    if (index_.holds(slot)) return false;
    index_.fill(slot, hash, static_cast<std::uint32_t>(spans_.size()));
    spans_.push_back({keys_.size(), scratch_.size()});
    keys_.append(scratch_);
    return true;
  }

 private:
  struct Span {
    std::size_t offset;
    std::size_t length;
  };

  void append(std::string_view text) {
    const auto length = static_cast<std::uint32_t>(text.size());
    scratch_.append(reinterpret_cast<const char*>(&length), sizeof length);
    scratch_.append(text);
  }

  std::string keys_;
  std::vector<Span> spans_;
  HashIndex index_;  // positions in spans_
  std::string scratch_;
};

// A text column without a copy, valid until the next step; the strict reader's error
// for any other storage class.
sqlite::Result<std::string_view> text_view(const sqlite::Statement& row, int column) {
  if (row.column_type(column) != sqlite::ColumnType::Text) return std::unexpected(row.text(column).error());
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row.handle(), column));
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), column)));
}

std::string text_or_empty(std::optional<std::string>& text) { return text ? std::move(*text) : std::string(); }

std::string d_operation_reason(std::string_view table_name, std::string_view entity_id) {
  return fmt::format(
      "transaction_log carries a 'D' operation for {} entity {}; Doctrine V permits no physical delete outside an "
      "archive session, and the archive logs none. This row was not written by this crate.",
      table_name, util::display::quote(std::string(entity_id)));
}

// One row into `delta` unless its key was decided by a newer row; columns 0-5 as the
// fold statements yield them.
Result<void> read_row(const sqlite::Statement& row, Delta& delta, DecidedKeys& decided) {
  ORLITH_ASSIGN_OR_RETURN(auto seq, row.int64(0));
  ORLITH_ASSIGN_OR_RETURN(auto table_name, text_view(row, 1));
  ORLITH_ASSIGN_OR_RETURN(auto entity_id, text_view(row, 2));
  auto branch_id = text_view(row, 5);
  if (!branch_id) return std::unexpected(branch_id.error());

  // Every row read counts towards max_seq, also one that changes no belief.
  delta.max_seq = std::max(delta.max_seq, seq);
  if (!decided.first_sight(table_name, entity_id, *branch_id)) return {};

  ORLITH_ASSIGN_OR_RETURN(auto operation, text_view(row, 3));
  ORLITH_ASSIGN_OR_RETURN(auto payload, text_view(row, 4));

  if (operation == "D") {
    return std::unexpected(error::DbError::replay_corrupt(seq, d_operation_reason(table_name, entity_id)));
  }

  ORLITH_ASSIGN_OR_RETURN(auto parsed, parse_payload(seq, payload));
  Payload& p = parsed;

  if (table_name == "concepts") {
    if (retires(p)) {
      delta.retired.emplace(entity_id);
      return {};
    }
    std::string id(entity_id);
    NodeAttributes attrs{
        .id = id,
        .title = text_or_empty(p.title),
        .content = text_or_empty(p.content),
        .embedding_model = std::move(p.embedding_model),
    };
    delta.concepts.insert_or_assign(std::move(id), std::move(attrs));
  } else if (table_name == "links") {
    delta.edges.push_back(EdgeBelief{
        .source_id = text_or_empty(p.source_id),
        .target_id = text_or_empty(p.target_id),
        .edge_type = text_or_empty(p.edge_type),
        .valid_from = text_or_empty(p.valid_from),
        .valid_to = text_or_empty(p.valid_to),
        .branch_id = std::string(*branch_id),
    });
  }
  return {};
}

}  // namespace

Result<ConceptPayload> read_concept_payload(std::int64_t seq, std::string entity_id, const std::string& payload) {
  ORLITH_ASSIGN_OR_RETURN(auto parsed, parse_payload(seq, payload));
  Payload& p = parsed;
  ConceptPayload out;
  out.retired = retires(p);
  out.attributes = NodeAttributes{
      .id = std::move(entity_id),
      .title = text_or_empty(p.title),
      .content = text_or_empty(p.content),
      .embedding_model = std::move(p.embedding_model),
  };
  out.valid_from = std::move(p.valid_from);
  out.valid_to = std::move(p.valid_to);
  return out;
}

std::string cold_fold(bool legacy) {
  return util::fill(kColdFold, {cold_lineage_of(legacy), live_cold_row(legacy), "", ""});
}

std::string anchored_cold_fold(bool legacy) {
  return util::fill(kColdFold, {cold_lineage_of(legacy), live_cold_row(legacy), kHotAnchorBound, kColdAnchorBound});
}

std::string bounded_hot_fold(std::size_t count, unsigned first) {
  return util::fill(kBoundedHotFold, {lineage::ancestry_values(count, first, "")});
}

std::string bounded_cold_fold(bool legacy, std::size_t count, unsigned first) {
  return util::fill(kBoundedColdFold,
                    {lineage::ancestry_values(count, first, ""), cold_lineage_of(legacy), live_cold_row(legacy)});
}

Result<Delta> fold_delta(sqlite::Connection& conn, std::string_view sql, std::span<const sqlite::Value> params) {
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  ORLITH_TRY(stmt.bind_all(params));

  Delta delta;
  DecidedKeys decided;
  while (true) {
    ORLITH_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) break;
    ORLITH_TRY(read_row(stmt, delta, decided));
  }
  return delta;
}

Result<MaterializedState> fold(sqlite::Connection& conn, const std::string& as_of, std::string_view sql) {
  const sqlite::Value params[] = {sqlite::Value(as_of)};
  ORLITH_ASSIGN_OR_RETURN(auto delta, fold_delta(conn, sql, params));
  return std::move(delta).apply_to(MaterializedState::empty(as_of), as_of);
}

std::vector<EdgeBelief> resolve_beliefs(std::span<const EdgeBelief> beliefs,
                                        std::span<const graph::lineage::Ancestor> ancestry) {
  std::unordered_map<std::string_view, std::uint64_t> dist_of;
  for (const auto& step : ancestry) dist_of.insert_or_assign(step.branch_id, step.dist);

  struct Candidate {
    const EdgeBelief* belief;
    std::uint64_t dist;
  };
  std::unordered_map<std::string, Candidate> by_interval;
  for (const auto& belief : beliefs) {
    auto found = dist_of.find(belief.branch_id);
    if (found == dist_of.end()) continue;
    const std::uint64_t dist = found->second;
    auto key = fmt::format("{}|{}|{}|{}", belief.source_id, belief.target_id, belief.edge_type, belief.valid_from);
    auto [it, inserted] = by_interval.try_emplace(std::move(key), Candidate{&belief, dist});
    if (inserted) continue;
    Candidate& held = it->second;
    if (dist < held.dist || (dist == held.dist && belief < *held.belief)) held = Candidate{&belief, dist};
  }

  std::vector<EdgeBelief> seen;
  seen.reserve(by_interval.size());
  for (const auto& [key, candidate] : by_interval) seen.push_back(*candidate.belief);
  sort_beliefs(seen);
  return seen;
}

}  // namespace orlith::temporal::replay
