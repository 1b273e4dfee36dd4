// The links a walk step follows from one node, as one lineage believes them now or at
// a past recorded instant, filtered as the walk filters them. The statement is prepared
// once per walk and run once per node the walk expands, so a walk reads what it
// reaches: a node's current rows, or its own slice of the log, never the whole ledger.
#pragma once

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

// One qualifying link leaving the node read.
struct Link {
  std::string target;
  std::string edge_type;
  double weight = 0.0;
  std::string valid_from;
  std::string valid_to;
};

// Which columns a read fills: a walk only follows targets; a subgraph load keeps edges.
enum class Columns { Targets, Edges };

// The statement text for a walk on a lineage of `shape` with `ancestors` (empty unless
// Forked). Parameters: ?1 the node, ?2 the valid instant, ?3 the minimum weight, ?4 the
// lineage name, ?5 the recorded instant, then the ancestry values. The edge types are
// not in it: as one numbered parameter each, they would cost the statement's compile the
// square of their number (SQLite looks each one's name up among all of them), so
// NeighbourRead checks each row's type against a set instead.
std::string statement(const builder::TraversalBuilder& walk, lineage::LineageShape shape,
                      std::span<const lineage::Ancestor> ancestors);

class NeighbourRead {
 public:
  // Prepares the statement and binds everything but the node. `Engine` on failure.
  static Result<NeighbourRead> prepare(sqlite::Connection& conn, const builder::TraversalBuilder& walk,
                                       const std::string& now, const lineage::Resolved& resolved, Columns columns);

  // Replaces `out` with the qualifying links leaving `node`, of the walk's edge types
  // when it names any. A link whose target reads as null leads nowhere and is left out. With `Columns::Edges`, a row whose columns
  // are not the stored types (text, a real weight) is `Engine`.
  Result<void> read(std::string_view node, std::vector<Link>& out);

  const sqlite::Statement& statement() const { return stmt_; }

 private:
  struct TypeHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view type) const { return std::hash<std::string_view>{}(type); }
  };
  using TypeSet = std::unordered_set<std::string, TypeHash, std::equal_to<>>;

  NeighbourRead(sqlite::Statement stmt, Columns columns, TypeSet types)
      : stmt_(std::move(stmt)), columns_(columns), types_(std::move(types)) {}

  sqlite::Statement stmt_;
  Columns columns_;
  TypeSet types_;  // empty: every type
};

}  // namespace orlith::graph::neighbours
