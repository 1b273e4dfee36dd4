// The fold statements and the reading of their rows. Folding is on the path of every
// past-time read and every snapshot, so rows are decoded one at a time as the
// statement yields them and each payload is parsed exactly once.
#include "temporal/replay.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/lineage_sql.h"
#include "temporal/archive_cold.h"
#include "util/display.h"
#include "util/template_fill.h"

namespace orlith::temporal::replay {

const std::string_view HOT_FOLD =
    "SELECT seq_id, table_name, entity_id, operation, payload, branch_id\n"
    "FROM (\n"
    "    SELECT seq_id, table_name, entity_id, operation, payload, branch_id,\n"
    "           ROW_NUMBER() OVER (PARTITION BY table_name, entity_id, branch_id ORDER BY seq_id DESC) as rn\n"
    "    FROM transaction_log\n"
    "    WHERE recorded_at <= ?1\n"
    ") WHERE rn = 1";

const std::string_view ANCHORED_HOT_FOLD =
    "SELECT seq_id, table_name, entity_id, operation, payload, branch_id\n"
    "FROM (\n"
    "    SELECT seq_id, table_name, entity_id, operation, payload, branch_id,\n"
    "           ROW_NUMBER() OVER (PARTITION BY table_name, entity_id, branch_id ORDER BY seq_id DESC) as rn\n"
    "    FROM transaction_log\n"
    "    WHERE recorded_at <= ?1 AND seq_id > ?2\n"
    ") WHERE rn = 1";

namespace {

namespace lineage = graph::lineage;
using nlohmann::json;

// The cold log's rows that belong to a lineage living now (archive::LIVE_LINEAGE_ROW);
// {0} is the cold log's lineage (a column, or the trunk for a file written before
// lineages), {1} that test. Every hot row does: archiving a lineage takes all of its
// rows out of the hot log.
constexpr std::string_view kLiveColdLog =
    "SELECT c.seq_id, c.table_name, c.entity_id, c.operation, c.payload, c.recorded_at, {0} AS branch_id\n"
    "        FROM cold.transaction_log c\n"
    "        WHERE {1}";
constexpr std::string_view kColdStamp = "c.recorded_at";

// {} is kLiveColdLog.
constexpr std::string_view kColdFold =
    "SELECT seq_id, table_name, entity_id, operation, payload, branch_id\n"
    "FROM (\n"
    "    SELECT seq_id, table_name, entity_id, operation, payload, branch_id,\n"
    "           ROW_NUMBER() OVER (PARTITION BY table_name, entity_id, branch_id ORDER BY seq_id DESC) as rn\n"
    "    FROM (\n"
    "        SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id FROM main.transaction_log\n"
    "        UNION ALL\n"
    "        {}\n"
    "    ) WHERE recorded_at <= ?1\n"
    ") WHERE rn = 1";

constexpr std::string_view kAnchoredColdFold =
    "SELECT seq_id, table_name, entity_id, operation, payload, branch_id\n"
    "FROM (\n"
    "    SELECT seq_id, table_name, entity_id, operation, payload, branch_id,\n"
    "           ROW_NUMBER() OVER (PARTITION BY table_name, entity_id, branch_id ORDER BY seq_id DESC) as rn\n"
    "    FROM (\n"
    "        SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id FROM main.transaction_log\n"
    "        UNION ALL\n"
    "        {}\n"
    "    ) WHERE recorded_at <= ?1 AND seq_id > ?2\n"
    ") WHERE rn = 1";

// {} is the lineage CTE.
constexpr std::string_view kBoundedHotFold =
    "WITH {}\n"
    "SELECT seq_id, table_name, entity_id, operation, payload, branch_id\n"
    "FROM (\n"
    "    SELECT tl.seq_id, tl.table_name, tl.entity_id, tl.operation, tl.payload, tl.branch_id,\n"
    "           ROW_NUMBER() OVER (PARTITION BY tl.table_name, tl.entity_id, tl.branch_id ORDER BY tl.seq_id DESC) as rn\n"
    "    FROM transaction_log tl\n"
    "    JOIN lineage g ON g.branch_id = tl.branch_id\n"
    "    WHERE tl.recorded_at <= ?1 AND (g.cutoff IS NULL OR tl.recorded_at <= g.cutoff)\n"
    ") WHERE rn = 1";

// {} the lineage CTE, then kLiveColdLog.
constexpr std::string_view kBoundedColdFold =
    "WITH {}\n"
    "SELECT seq_id, table_name, entity_id, operation, payload, branch_id\n"
    "FROM (\n"
    "    SELECT u.seq_id, u.table_name, u.entity_id, u.operation, u.payload, u.branch_id,\n"
    "           ROW_NUMBER() OVER (PARTITION BY u.table_name, u.entity_id, u.branch_id ORDER BY u.seq_id DESC) as rn\n"
    "    FROM (\n"
    "        SELECT tl.seq_id, tl.table_name, tl.entity_id, tl.operation, tl.payload, tl.recorded_at, tl.branch_id\n"
    "        FROM main.transaction_log tl\n"
    "        UNION ALL\n"
    "        {}\n"
    "    ) u\n"
    "    -- Every column here is qualified: the union `u` and the lineage CTE both have\n"
    "    -- a branch_id column, and SQLite refuses an unqualified reference to it as\n"
    "    -- ambiguous when the statement runs, not when the text is built, so keep\n"
    "    -- the qualifiers when editing this statement.\n"
    "    JOIN lineage g ON g.branch_id = u.branch_id\n"
    "    WHERE u.recorded_at <= ?1 AND (g.cutoff IS NULL OR u.recorded_at <= g.cutoff)\n"
    ") WHERE rn = 1";

constexpr std::string_view kColdLineageColumn = "c.branch_id";
constexpr std::string_view kLegacyColdLineageColumn = "'main'";

constexpr std::uint8_t kMaxPayloadVersion = 2;

std::string live_cold_log(bool legacy) {
  const std::string_view lineage = legacy ? kLegacyColdLineageColumn : kColdLineageColumn;
  return util::fill(kLiveColdLog, {lineage, util::fill(archive::LIVE_LINEAGE_ROW, {lineage, kColdStamp})});
}

// What a fold needs of one payload, gathered in a single pass of the JSON reader
// without building a document: only top-level members of an object count, the last
// of a repeated key wins, and a member that is not a JSON string reads as absent
// text (so as the empty title, or no model).
struct Payload {
  // How a number or other value was written; the version and retired rules tell a
  // whole number written as such from 1.0, true or "1".
  enum class Kind : std::uint8_t { Absent, Unsigned, Negative, Other };
  struct Number {
    Kind kind = Kind::Absent;
    std::uint64_t magnitude = 0;  // the value for Unsigned, its negation for Negative
  };

  Number v;
  Number retired;
  std::optional<std::string> title, content, embedding_model;
  std::optional<std::string> source_id, target_id, edge_type, valid_from, valid_to;
};

class PayloadReader {
 public:
  explicit PayloadReader(Payload& out) : out_(out) {}

  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return other(); }
  bool boolean(bool) { return other(); }
  bool binary(binary_t&) { return other(); }
  bool number_float(number_float_t, const string_t&) { return other(); }
  bool number_unsigned(number_unsigned_t n) { return number({Payload::Kind::Unsigned, n}); }
  bool number_integer(number_integer_t n) {
    // The reader hands non-negative integers to number_unsigned; this is a negative one.
    return number({n < 0 ? Payload::Kind::Negative : Payload::Kind::Unsigned,
                   n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n)});
  }
  bool string(string_t& s) {
    if (auto* slot = take_text_slot()) *slot = std::move(s);
    return true;
  }
  bool start_object(std::size_t) {
    other();
    if (depth_ == 0) top_is_object_ = true;
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    other();
    ++depth_;
    return true;
  }
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }
  bool key(string_t& k) {
    if (depth_ == 1 && top_is_object_) slot_ = slot_of(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  enum class Slot : std::uint8_t {
    None, V, Retired, Title, Content, Model, Source, Target, EdgeType, ValidFrom, ValidTo
  };

  static Slot slot_of(const std::string& k) {
    static const std::unordered_map<std::string_view, Slot> slots = {
        {"v", Slot::V},
        {"retired", Slot::Retired},
        {"title", Slot::Title},
        {"content", Slot::Content},
        {"embedding_model", Slot::Model},
        {"source_id", Slot::Source},
        {"target_id", Slot::Target},
        {"edge_type", Slot::EdgeType},
        {"valid_from", Slot::ValidFrom},
        {"valid_to", Slot::ValidTo},
    };
    auto it = slots.find(k);
    return it == slots.end() ? Slot::None : it->second;
  }

  // The slot a value at the top level of the object fills, consumed by that value.
  Slot take_slot() {
    if (depth_ != 1 || !top_is_object_) return Slot::None;
    return std::exchange(slot_, Slot::None);
  }

  std::optional<std::string>* text_slot(Slot slot) {
    switch (slot) {
      case Slot::Title: return &out_.title;
      case Slot::Content: return &out_.content;
      case Slot::Model: return &out_.embedding_model;
      case Slot::Source: return &out_.source_id;
      case Slot::Target: return &out_.target_id;
      case Slot::EdgeType: return &out_.edge_type;
      case Slot::ValidFrom: return &out_.valid_from;
      case Slot::ValidTo: return &out_.valid_to;
      default: return nullptr;
    }
  }

  std::optional<std::string>* take_text_slot() {
    const Slot slot = take_slot();
    if (auto* number = number_slot(slot)) *number = {Payload::Kind::Other, 0};
    return text_slot(slot);
  }

  Payload::Number* number_slot(Slot slot) {
    if (slot == Slot::V) return &out_.v;
    if (slot == Slot::Retired) return &out_.retired;
    return nullptr;
  }

  bool number(Payload::Number n) {
    const Slot slot = take_slot();
    if (auto* number = number_slot(slot)) *number = n;
    if (auto* text = text_slot(slot)) text->reset();
    return true;
  }

  // A value that is neither a whole number nor a text: clears what its key held.
  bool other() { return number({Payload::Kind::Other, 0}); }

  Payload& out_;
  Slot slot_ = Slot::None;
  int depth_ = 0;
  bool top_is_object_ = false;
  std::string error_;
};

std::string text_or_empty(std::optional<std::string>& text) { return text ? std::move(*text) : std::string(); }

// A version written as a whole number without sign or fraction; everything else
// (absent, negative, fractional, not a number) passes as a version the fold reads.
std::optional<std::uint64_t> unsupported_version(const Payload& p) {
  if (p.v.kind != Payload::Kind::Unsigned || p.v.magnitude <= kMaxPayloadVersion) return std::nullopt;
  return p.v.magnitude;
}

// Retires when "retired" is a whole number other than 0 that fits a signed 64-bit
// integer. true, 1.0, 0.5 and "1" do not retire: the triggers write 0 or 1 as integers.
bool retires(const Payload& p) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  switch (p.retired.kind) {
    case Payload::Kind::Unsigned: return p.retired.magnitude != 0 && p.retired.magnitude <= max;
    case Payload::Kind::Negative: return true;
    default: return false;
  }
}

std::string d_operation_reason(const std::string& table_name, const std::string& entity_id) {
  return fmt::format(
      "transaction_log carries a 'D' operation for {} entity {}; Doctrine V permits no physical delete outside an "
      "archive session, and the archive logs none. This row was not written by this crate.",
      table_name, util::display::quote(entity_id));
}

// The payload of log row `seq`: `ReplayCorrupt` when it is not JSON, `PayloadVersion`
// when its version is beyond what this fold reads.
Result<Payload> parse_payload(std::int64_t seq, const std::string& text) {
  Payload p;
  PayloadReader reader(p);
  if (!json::sax_parse(text, &reader)) {
    return std::unexpected(error::DbError::replay_corrupt(seq, fmt::format("Failed to parse payload JSON: {}", reader.error())));
  }
  if (auto version = unsupported_version(p)) {
    const auto got = static_cast<std::uint8_t>(std::min<std::uint64_t>(*version, std::numeric_limits<std::uint8_t>::max()));
    return std::unexpected(error::DbError::payload_version(got, kMaxPayloadVersion));
  }
  return p;
}

// One row into `delta`; columns 0-5 as the fold statements yield them.
Result<void> read_row(const sqlite::Statement& row, Delta& delta) {
  auto seq = row.int64(0);
  if (!seq) return std::unexpected(seq.error());
  auto table_name = row.text(1);
  if (!table_name) return std::unexpected(table_name.error());
  auto entity_id = row.text(2);
  if (!entity_id) return std::unexpected(entity_id.error());
  auto operation = row.text(3);
  if (!operation) return std::unexpected(operation.error());
  auto payload = row.text(4);
  if (!payload) return std::unexpected(payload.error());
  auto branch_id = row.text(5);
  if (!branch_id) return std::unexpected(branch_id.error());

  // Every row read counts towards max_seq, also one that changes no belief.
  delta.max_seq = std::max(delta.max_seq, *seq);

  if (*operation == "D") {
    return std::unexpected(error::DbError::replay_corrupt(*seq, d_operation_reason(*table_name, *entity_id)));
  }

  auto parsed = parse_payload(*seq, *payload);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Payload& p = *parsed;

  if (*table_name == "concepts") {
    if (retires(p)) {
      delta.retired.insert(std::move(*entity_id));
      return {};
    }
    NodeAttributes attrs{
        .id = *entity_id,
        .title = text_or_empty(p.title),
        .content = text_or_empty(p.content),
        .embedding_model = std::move(p.embedding_model),
    };
    delta.concepts.insert_or_assign(std::move(*entity_id), std::move(attrs));
  } else if (*table_name == "links") {
    EdgeBelief belief{
        .source_id = text_or_empty(p.source_id),
        .target_id = text_or_empty(p.target_id),
        .edge_type = text_or_empty(p.edge_type),
        .valid_from = text_or_empty(p.valid_from),
        .valid_to = text_or_empty(p.valid_to),
        .branch_id = std::move(*branch_id),
    };
    auto key = belief.belief_key();
    delta.edges.insert_or_assign(std::move(key), std::move(belief));
  }
  return {};
}

}  // namespace

Result<ConceptPayload> read_concept_payload(std::int64_t seq, std::string entity_id, const std::string& payload) {
  auto parsed = parse_payload(seq, payload);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Payload& p = *parsed;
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

std::string cold_fold(bool legacy) { return fmt::format(fmt::runtime(kColdFold), live_cold_log(legacy)); }

std::string anchored_cold_fold(bool legacy) {
  return fmt::format(fmt::runtime(kAnchoredColdFold), live_cold_log(legacy));
}

std::string bounded_hot_fold(std::size_t count, unsigned first) {
  return fmt::format(fmt::runtime(kBoundedHotFold), lineage::ancestry_values(count, first, ""));
}

std::string bounded_cold_fold(bool legacy, std::size_t count, unsigned first) {
  return fmt::format(fmt::runtime(kBoundedColdFold), lineage::ancestry_values(count, first, ""),
                     live_cold_log(legacy));
}

Result<Delta> fold_delta(sqlite::Connection& conn, std::string_view sql, std::span<const sqlite::Value> params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(bound.error());

  Delta delta;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto r = read_row(*stmt, delta); !r) return std::unexpected(std::move(r.error()));
  }
  return delta;
}

Result<MaterializedState> fold(sqlite::Connection& conn, const std::string& as_of, std::string_view sql) {
  const sqlite::Value params[] = {sqlite::Value(as_of)};
  auto delta = fold_delta(conn, sql, params);
  if (!delta) return std::unexpected(std::move(delta.error()));
  return std::move(*delta).apply_to(MaterializedState::empty(as_of), as_of);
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
  std::stable_sort(seen.begin(), seen.end());
  return seen;
}

}  // namespace orlith::temporal::replay
