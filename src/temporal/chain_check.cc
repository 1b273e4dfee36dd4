// The snapshot chain checks and the comparison they share. Hash maps iterate in an
// arbitrary order, so every list is sorted before it is cut to its sample.
#include "temporal/chain_check.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <set>
#include <string_view>
#include <vector>

#include "error/try.h"
#include "temporal/snapshot.h"
#include "temporal/snapshot_store.h"
#include "util/log.h"
#include "util/template_fill.h"

namespace orlith::temporal::replay {

namespace {

using util::fill;

// Filled with the file's debug path and its load error; logged at DEBUG when the file is only
// outdated, otherwise at WARN.
constexpr std::string_view kSkipForLink = "skipping snapshot {} for the link check: {}";
constexpr std::string_view kScanBroke = "the snapshot scan for the link check did not finish ({})";

// "<source>|<target>|<type>|<valid_from>|<branch>|<valid_to>". A set, because a state
// read from a damaged or foreign file may hold one belief twice; it counts once.
std::set<std::string> renderings(const MaterializedState& state) {
  std::set<std::string> out;
  // The valid_to is appended after the belief key, so two beliefs of one key that end differently
  // give two distinct renderings.
  for (const EdgeBelief& edge : state.edges) out.insert(edge.belief_key() + "|" + edge.valid_to);
  return out;
}

bool same_text(const NodeAttributes& a, const NodeAttributes& b) {
  return a.title == b.title && a.content == b.content && a.embedding_model == b.embedding_model;
}

std::optional<std::pair<MaterializedState, MaterializedState>> scan_two_newest(
    const std::filesystem::path& dir, const snapshot::LedgerLineages& ledger) {
  // Holds at most two states, newest first, because the listing yields newest first; it is
  // returned reversed as (older, newer).
  std::vector<MaterializedState> taken;
  for (const snapshot::SnapshotFile& candidate : snapshot::snapshots_newest_first(dir)) {
    auto state = snapshot::load_anchor(candidate.path, ledger);
    if (!state) {
      const std::string line =
          fill(kSkipForLink, {snapshot::path_debug(candidate.path), state.error().error.message()});
      if (state.error().outdated) {
        log::debug(std::string(kLogTarget), line);
      } else {
        log::warn(std::string(kLogTarget), line);
      }
      continue;
    }
    // Two files of one anchor (a copy, a file renamed by hand) are one link end.
    if (!taken.empty() && taken.front().seq_anchor == state->seq_anchor) continue;
    taken.push_back(std::move(*state));
    if (taken.size() == 2) return std::pair{std::move(taken[1]), std::move(taken[0])};
  }
  return std::nullopt;
}

}  // namespace

ChainCheck ChainCheck::compare(const std::string& at, const MaterializedState& composed,
                               const MaterializedState& folded) {
  ChainCheck check;
  check.at = at;

  // The union of both sides' identifiers is sorted and deduplicated, so each id is judged once and
  // the list comes out in byte order. For example, ids {b, a} and {a, c} give a, b, c.
  std::vector<std::string> ids;
  ids.reserve(composed.concepts.size() + folded.concepts.size());
  for (const auto& [id, attrs] : composed.concepts) ids.push_back(id);
  for (const auto& [id, attrs] : folded.concepts) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::string& id : ids) {
    auto c = composed.concepts.find(id);
    auto f = folded.concepts.find(id);
    // An id missing from either side fails its find and so disagrees without its texts being
    // compared.
    const bool agree = c != composed.concepts.end() && f != folded.concepts.end() && same_text(c->second, f->second);
    if (agree) continue;
    // Past the cap, a disagreement only sets truncated. With 40 disagreeing ids, the first 32 in
    // byte order are kept and truncated is true.
    if (check.concept_disagreements.size() < SAMPLE_LIMIT) {
      check.concept_disagreements.push_back(id);
    } else {
      check.truncated = true;
    }
  }

  const std::set<std::string> composed_edges = renderings(composed);
  const std::set<std::string> folded_edges = renderings(folded);
  std::vector<std::string> edges;
  // Both inputs are std::set and so already ascending, as set_symmetric_difference requires; its
  // output is ascending too.
  std::set_symmetric_difference(composed_edges.begin(), composed_edges.end(), folded_edges.begin(),
                                folded_edges.end(), std::back_inserter(edges));
  // The cut comes after the whole difference is built, so the kept renderings are the first
  // SAMPLE_LIMIT in byte order.
  if (edges.size() > SAMPLE_LIMIT) {
    edges.resize(SAMPLE_LIMIT);
    check.truncated = true;
  }
  check.edge_disagreements = std::move(edges);

  check.composed_anchor = composed.seq_anchor;
  check.folded_anchor = folded.seq_anchor;
  check.composed_concepts = composed.concepts.size();
  check.folded_concepts = folded.concepts.size();
  // These are set sizes, so a belief held twice on one side counts once.
  check.composed_edges = composed_edges.size();
  check.folded_edges = folded_edges.size();
  return check;
}

std::optional<std::pair<MaterializedState, MaterializedState>> two_newest_snapshots(
    const std::filesystem::path& dir, const snapshot::LedgerLineages& ledger) {
  // The scan runs on the caller's thread; whatever breaks it off (memory, the file
  // layer) costs only this link check, never the caller.
  try {
    return scan_two_newest(dir, ledger);
  } catch (const std::exception& e) {
    log::warn(std::string(kLogTarget), fill(kScanBroke, {e.what()}));
  } catch (...) {
    log::warn(std::string(kLogTarget), fill(kScanBroke, {"unknown failure"}));
  }
  return std::nullopt;
}

Result<std::optional<ChainCheck>> verify_last_link(sqlite::Connection& conn, const std::filesystem::path& snapshots_dir,
                                                   const OptionalPath& archive_path) {
  ORLITH_ASSIGN_OR_RETURN(auto ledger, snapshot::LedgerLineages::read(conn, archive_path));
  auto pair = two_newest_snapshots(snapshots_dir, ledger);
  // Fewer than two usable snapshots, or a broken scan, means no link to check: none, not an error.
  if (!pair) return std::optional<ChainCheck>();
  auto& [older, newer] = *pair;
  // The fold targets the newer snapshot's own instant, so it covers just the log rows between the
  // two anchors.
  const std::string at = newer.timestamp;
  // The older state is moved in as the fold's anchor and is not used again; the newer stays as the
  // composed side.
  ORLITH_ASSIGN_OR_RETURN(auto rederived, reconstruct_from(conn, at, archive_path, std::move(older)));
  return std::optional<ChainCheck>(ChainCheck::compare(at, newer, rederived));
}

Result<ChainCheck> verify_snapshot_chain(sqlite::Connection& conn, const std::string& ts,
                                         const std::filesystem::path& archive_path,
                                         const std::filesystem::path& snapshots_dir) {
  // This reconstruction runs first, so if both would fail, its error is the one returned.
  ORLITH_ASSIGN_OR_RETURN(auto composed, reconstruct(conn, ts, archive_path, snapshots_dir));
  // Passing no snapshot directory makes this fold start from the beginning of the log.
  ORLITH_ASSIGN_OR_RETURN(auto folded, reconstruct(conn, ts, archive_path, std::nullopt));
  return ChainCheck::compare(ts, composed, folded);
}

}  // namespace orlith::temporal::replay
