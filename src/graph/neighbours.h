// The links a walk step follows from one node, as one lineage believes them now or at
// a past recorded instant, filtered as the walk filters them. The statement is borrowed
// from the connection's cache once per walk and run once per node the walk expands, so
// a walk reads what it reaches: a node's current rows, or its own slice of the log,
// never the whole ledger.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "error/db_error.h"
#include "graph/builder.h"
#include "graph/lineage.h"
#include "sqlite/connection.h"

namespace orlith::graph::neighbours {

// One qualifying link leaving the node read. The interval's texts are views into the
// read that produced it (most links of a ledger share a few bounds, so a read keeps one
// copy of each run of equal texts); they stay valid while that NeighbourRead lives.
struct Link {
  std::string target;
  std::string edge_type;
  double weight = 0.0;
  std::string_view valid_from;
  std::string_view valid_to;
};

// Which columns a read fills: a walk only follows targets; a subgraph load keeps edges.
enum class Columns { Targets, Edges };

// The statement text for a walk on a lineage of `shape` with `ancestors` (empty unless
// Forked), answering `columns`: the link's five, or for Targets the target and the edge
// type. Parameters: ?1 the node, ?2 the valid instant, ?3 the minimum weight, ?4 the
// lineage name, ?5 the recorded instant, then the ancestry values. The edge types are
// not in it: as one numbered parameter each, they would cost the statement's compile the
// square of their number (SQLite looks each one's name up among all of them), so
// NeighbourRead checks each row's type against a set instead. A forked lineage at the
// present gets the first of the two statements it is read with: the node's rows on
// every lineage (?1 the node, ?2 the valid instant, ?3 the minimum weight).
std::string statement(const builder::TraversalBuilder& walk, lineage::LineageShape shape,
                      std::span<const lineage::Ancestor> ancestors, Columns columns);

// The log probe of the forked present (parameters: the log key, the lineage, the fork
// instant, the valid instant, the minimum weight); the rows it probes for are read by
// `statement` of a forked lineage at the present.
std::string fork_probe_statement();

class NeighbourRead {
 public:
  // Prepares the statement and binds everything but the node. `Engine` on failure.
  static Result<NeighbourRead> prepare(sqlite::Connection& conn, const builder::TraversalBuilder& walk,
                                       const std::string& now, const lineage::Resolved& resolved, Columns columns);

  // Replaces `out` with the qualifying links leaving `node`, of the walk's edge types
  // when it names any. A link whose target reads as null leads nowhere and is left out.
  // With `Columns::Edges`, a row whose columns are not the stored types (text, a real
  // weight) is `Engine`.
  Result<void> read(std::string_view node, std::vector<Link>& out);

  // The virtual-machine steps of this read's statements so far.
  int vm_steps() const;

 private:
  // A candidate row of a forked lineage's present: one lineage's version of a link.
  struct Candidate {
    sqlite::Value target, edge_type, weight, valid_from, valid_to;
    std::optional<std::string> target_text;  // the target as text, as a walk row names it
    std::uint64_t dist = 0;
    bool passes = false;  // the walk's filters hold for this version
  };

  struct TypeHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view type) const { return std::hash<std::string_view>{}(type); }
  };
  using TypeSet = std::unordered_set<std::string, TypeHash, std::equal_to<>>;

  NeighbourRead(sqlite::CachedStatement stmt, Columns columns, TypeSet types)
      : stmt_(std::move(stmt)), columns_(columns), types_(std::move(types)) {}

  // The forked present: every ancestry lineage's candidate, the nearest lineage's per
  // (target, edge type, start), those passing the filters, in that key order.
  Result<void> bind_node(std::string_view node);
  Result<void> read_forked(std::string_view node, std::vector<Link>& out);
  // Appends the candidate of `stmt`'s current row (columns 0-4 the link, `passes_column`
  // the filters) at distance `dist`.
  void add_candidate(const sqlite::Statement& stmt, int passes_column, std::uint64_t dist);
  // The link of a chosen candidate, or nothing for a null target in a walk; with
  // `Columns::Edges`, `Engine` when a column is not of its stored type. Moves the
  // candidate's texts into the link, so the candidate is not compared afterwards.
  Result<std::optional<Link>> link_of(Candidate& candidate);

  // Whether a link of `type` (nothing when it is not text) is of the walk's edge types.
  bool of_walked_type(std::optional<std::string_view> type) const {
    return types_.empty() || (type && types_.contains(*type));
  }

  // `text` kept in `texts_`: the last text kept for the same column when equal, a new
  // entry otherwise.
  std::string_view kept(std::string_view text, std::string_view& last);

  sqlite::CachedStatement stmt_;
  Columns columns_;
  TypeSet types_;  // empty: every type
  std::deque<std::string> texts_;  // never moves an entry, so views into it stay valid
  std::string_view last_valid_from_;
  std::string_view last_valid_to_;
  // Whether the slice row read last answers for `node`: its payload's source is the
  // node and the walk's filters hold for it.
  bool slice_passes(std::string_view node) const;

  // A past read of a lineage without ancestors: the rows are the node's log slice,
  // newest first per key and lineage, and only the first of each may answer. The
  // filters' bound values, and the key and lineage of the row read last.
  struct Slice {
    sqlite::Value valid;
    sqlite::Value min_weight;
    std::string last_key = {};
    std::string last_lineage = {};
  };
  std::optional<Slice> slice_;
  // Forked present only: the log probe of a row rewritten after an ancestor's fork
  // instant, the ancestry, and the candidates of the node being read.
  std::optional<sqlite::CachedStatement> probe_;
  std::vector<lineage::Ancestor> ancestry_;
  std::vector<Candidate> candidates_;
};

}  // namespace orlith::graph::neighbours
