// The atomic batch body, its in-batch overlap rule and the long-hold estimate.
#include "connection/edge_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <utility>

#include "connection/distinct_lineages.h"
#include "connection/link_row.h"
#include "error/classify.h"
#include "error/try.h"
#include "util/display.h"
#include "util/log.h"
#include "util/timestamp.h"

namespace orlith::connection {

namespace {

using graph::edge::EdgeAssertion;
using util::timestamp::kOpenEnd;

constexpr std::string_view kLogTarget = "orlith::connection";
constexpr std::string_view kLongHold =
    "write_bulk_atomic will hold the write actor for roughly {} — it is atomic by contract (D-014) and cannot be "
    "chunked. Every other writer waits that long. Use bulk_import if the batch does not need to be all-or-nothing.";

constexpr std::uint64_t kNanosPerLog2 = 7'240;
constexpr std::uint64_t kNanosBase = 7'400;

// Orders rows by key, lineage, then start; each text bytewise.
bool key_less(const EdgeAssertion& a, const EdgeAssertion& b) {
  if (a.source != b.source) return a.source < b.source;
  if (a.target != b.target) return a.target < b.target;
  if (a.edge_type != b.edge_type) return a.edge_type < b.edge_type;
  return a.branch_name() < b.branch_name();
}

bool same_key(const EdgeAssertion& a, const EdgeAssertion& b) {
  return a.source == b.source && a.target == b.target && a.edge_type == b.edge_type &&
         a.branch_name() == b.branch_name();
}

bool is_open(const EdgeAssertion& e) { return e.valid_to == kOpenEnd; }

// Keeps the first row of the largest valid_to seen: a maximum moves only on a strictly
// larger end.
void raise_max(const EdgeAssertion*& max, const EdgeAssertion& row) {
  if (max == nullptr || row.valid_to > max->valid_to) max = &row;
}

DbError overlap_within(const EdgeAssertion& row, const EdgeAssertion& earlier) {
  return DbError::overlapping_interval(error::Overlap::make(row.source, row.target, row.edge_type,
                                                            {row.valid_from, row.valid_to},
                                                            {earlier.valid_from, earlier.valid_to}, true));
}

}  // namespace

HoldEstimate estimated_bulk_hold(std::uint64_t rows) {
  if (rows == 0) return HoldEstimate{0};
  const std::uint64_t log2 = static_cast<std::uint64_t>(std::bit_width(rows) - 1);
  const std::uint64_t per_row = log2 * kNanosPerLog2 + kNanosBase;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(rows, per_row, &total)) total = std::numeric_limits<std::uint64_t>::max();
  return HoldEstimate{total};
}

HoldEstimate estimated_bulk_hold(std::span<const EdgeAssertion> edges) { return estimated_bulk_hold(edges.size()); }

void warn_if_long_hold(std::span<const EdgeAssertion> edges) {
  const HoldEstimate estimate = estimated_bulk_hold(edges);
  if (estimate.count() <= static_cast<std::uint64_t>(kBulkAtomicWarnHold.count())) return;
  const auto signed_nanos = static_cast<std::int64_t>(
      std::min<std::uint64_t>(estimate.count(), std::numeric_limits<std::int64_t>::max()));
  log::warn(std::string(kLogTarget),
            fmt::format(fmt::runtime(kLongHold), util::display::duration_debug(std::chrono::nanoseconds(signed_nanos))),
            {{"rows", std::to_string(edges.size())}, {"estimated_hold_ms", std::to_string(estimate.count() / 1'000'000)}});
}

Result<void> reject_overlaps_within(std::span<const EdgeAssertion> edges) {
  std::vector<std::size_t> order(edges.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Batch order breaks the last tie, so of two rows with one start the later one is
  // the row refused and the earlier the one it names.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const EdgeAssertion& x = edges[a];
    const EdgeAssertion& y = edges[b];
    if (!same_key(x, y)) return key_less(x, y);
    if (x.valid_from != y.valid_from) return x.valid_from < y.valid_from;
    return a < b;
  });

  for (std::size_t run = 0; run < order.size();) {
    const EdgeAssertion& first = edges[order[run]];
    std::size_t run_end = run;
    while (run_end < order.size() && same_key(edges[order[run_end]], first)) ++run_end;

    const EdgeAssertion* all_max = nullptr;     // largest valid_to of earlier groups
    const EdgeAssertion* closed_max = nullptr;  // the same among their closed rows
    for (std::size_t group = run; group < run_end;) {
      std::size_t group_end = group;
      while (group_end < run_end && edges[order[group_end]].valid_from == edges[order[group]].valid_from) ++group_end;
      for (std::size_t k = group; k < group_end; ++k) {
        const EdgeAssertion& row = edges[order[k]];
        // An open row meets only a closed one still running at its start; two open
        // rows of different starts are the single-open trigger's.
        const EdgeAssertion* earlier = is_open(row) ? closed_max : all_max;
        if (earlier != nullptr && row.valid_from < earlier->valid_to && row.valid_from < row.valid_to) {
          return std::unexpected(overlap_within(row, *earlier));
        }
        // Two rows of one start, whatever their ends, weights or properties: sharing
        // the batch's stamp they would be one row of `links`, and its key would refuse
        // the second with a bare constraint failure naming no edge.
        if (k > group) return std::unexpected(overlap_within(row, edges[order[group]]));
      }
      for (std::size_t k = group; k < group_end; ++k) {
        const EdgeAssertion& row = edges[order[k]];
        raise_max(all_max, row);
        if (!is_open(row)) raise_max(closed_max, row);
      }
      group = group_end;
    }
    run = run_end;
  }
  return {};
}

std::vector<std::string> distinct_branches(std::span<const EdgeAssertion> edges) {
  std::vector<std::string> names = distinct_lineages(edges);
  if (names.empty()) names.emplace_back(graph::edge::kTrunk);
  return names;
}

Result<std::size_t> write_edges_atomic(ActorState& state, sqlite::Connection& conn,
                                       std::span<const EdgeAssertion> edges, std::string_view stamp) {
  if (edges.empty()) return std::size_t{0};
  ORLITH_TRY(reject_overlaps_within(edges));
  const std::vector<std::string> names = distinct_branches(edges);
  ORLITH_ASSIGN_OR_RETURN(auto checked, check_lineages_with(state, conn, names));

  ORLITH_ASSIGN_OR_RETURN(auto tx, sqlite::ImmediateTransaction::begin(conn));
  const auto fail = [&](DbError error) -> Result<std::size_t> {
    (void)tx.rollback();
    return std::unexpected(std::move(error));
  };

  {
    // One guard per lineage, in the order of `names`; a batch names few lineages, so
    // a row finds its guard by a short scan.
    std::vector<OverlapGuard*> guards;
    guards.reserve(names.size());
    state.trim_batch_guards();
    for (const std::string& name : names) {
      auto guard = state.batch_guard(conn, *checked.lineages, name, checked.shape);
      if (!guard) return fail(std::move(guard.error()));
      guards.push_back(*guard);
    }
    // Every row is tested before any is inserted, so a collision anywhere in the batch
    // costs no insert at all.
    for (const EdgeAssertion& e : edges) {
      const auto at = std::find(names.begin(), names.end(), e.branch_name()) - names.begin();
      if (auto r = check_prepared(*guards[static_cast<std::size_t>(at)], e); !r) return fail(std::move(r.error()));
    }
  }

  auto prepared = state.batch_insert(conn);
  if (!prepared) return fail(DbError(prepared.error()));
  sqlite::Statement& insert = **prepared;
  for (const EdgeAssertion& e : edges) {
    insert.reset();
    if (auto r = insert.bind_all(edge_params(e, stamp)); !r) return fail(DbError(r.error()));
    if (auto r = insert.run(); !r) {
      // Classified before the reset and the rollback, inside the transaction, as
      // classify requires.
      auto error = error::classify(conn, r.error(), error::ErrorContext::Edge{e.source, e.target, e.edge_type});
      insert.reset();
      return fail(std::move(error));
    }
  }
  insert.reset();
  if (auto r = tx.commit(); !r) return fail(DbError(r.error()));
  return edges.size();
}

}  // namespace orlith::connection
