// Reconstruction at an instant and on a lineage, the hot-log reach, and the snapshot
// anchor scan. The cold archive is attached for one fold at a time, on a connection of
// that fold's own, and detached on every path after a successful attach.
#include "temporal/reconstruct.h"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error/try.h"
#include "graph/lineage.h"
#include "graph/lineage_sql.h"
#include "temporal/archive_identity.h"
#include "temporal/archive_site.h"
#include "temporal/replay.h"
#include "temporal/snapshot.h"
#include "temporal/snapshot_store.h"
#include "util/log.h"
#include "util/template_fill.h"

namespace orlith::temporal::replay {

namespace {

namespace lineage = graph::lineage;
using util::fill;

// The two ends of the hot log are the only aggregates ever asked for, so each has
// its own fixed text rather than a name spliced into one.
constexpr std::string_view kOldestStamp = "SELECT MIN(recorded_at) FROM transaction_log";
constexpr std::string_view kNewestStamp = "SELECT MAX(recorded_at) FROM transaction_log";
constexpr std::string_view kIntegrity = "SELECT rows_removed FROM log_integrity WHERE id = 1";
// The hot log's size, ends and oldest stamp, for the hint of a reconstruction the hot log cannot answer.
constexpr std::string_view kHotLogSpan =
    "SELECT COUNT(*), MIN(seq_id), MAX(seq_id), MIN(recorded_at) FROM transaction_log";

constexpr std::string_view kHintUninspectable = "the hot log could not be inspected for an archive horizon";
constexpr std::string_view kHintEmpty = "the hot log is empty";
constexpr std::string_view kHintArchived =
    "{} log rows have been archived out of this database; the hot log now begins at seq_id {} ({})";

constexpr std::string_view kNoArchivePath = "state at {} predates the hot log and no archive path was given; {}";

constexpr std::string_view kSkipIncompatible = "skipping snapshot {}: {}";
constexpr std::string_view kSkipUnreadable = "skipping unreadable snapshot {}: {}";
constexpr std::string_view kScanBroke = "the snapshot scan did not finish ({}); folding from genesis";

// The operation names the failed-detach WARN lines begin with.
constexpr std::string_view kReconstructOp = "reconstruct";
constexpr std::string_view kReconstructOnOp = "reconstruct_on";

constexpr std::string_view kColdLog = "transaction_log";

// Integrity marker row 1 says no log row was ever removed. No row counts as removed.
// Cached on the connection, as every walk at a past instant asks.
Result<bool> hot_log_is_intact(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.cached(kIntegrity));
  ORLITH_ASSIGN_OR_RETURN(auto row, stmt->step());
  if (!row) return false;
  ORLITH_ASSIGN_OR_RETURN(auto removed, stmt->int64(0));
  return removed == 0;
}

// Why the hot log cannot answer `ts` and no archive can be read instead; none when an
// archive database file is there to attach. What else lies at the path is named (the
// ledger file itself among them), never opened.
std::optional<DbError> cold_refusal(sqlite::Connection& conn, const std::string& ts,
                                    const OptionalPath& archive_path) {
  if (!archive_path) return DbError::replay_corrupt(0, fill(kNoArchivePath, {ts, archive_hint(conn)}));
  const archive::ArchiveSite site = archive::inspect_archive(*archive_path, conn.file_name());
  if (site.kind == archive::SiteKind::Database) return std::nullopt;
  return archive::site_refusal(site, *archive_path, archive_hint(conn));
}

// A query-only connection of its own on the ledger file of `shared`, for one cold
// fold; none for an in-memory ledger, which has no file to open again. The `cold`
// attachment is state of a connection, and the handle's reader is shared by every
// thread that reads at once: two folds attaching there would detach each other's
// archive ("database cold is already in use"), and a statement of a third thread still
// running keeps an attachment locked past its fold, so its detach fails.
Result<std::optional<sqlite::Connection>> cold_reader(sqlite::Connection& shared) {
  const std::string file = shared.file_name();
  if (file.empty()) return std::optional<sqlite::Connection>();
  ORLITH_ASSIGN_OR_RETURN(auto own, sqlite::Connection::open(file, sqlite::OpenMode::ReadWrite));
  ORLITH_TRY(own.configure_ledger({.query_only = true, .cache_size = std::nullopt}));
  return std::optional<sqlite::Connection>(std::move(own));
}

// A fold from an anchor reads only the rows after its seq_anchor, so the anchor must
// already hold every row up to it that `ts` admits. A log whose stamps run against its
// seq_id order (two writers on one file whose stamps were taken before the write lock)
// can hold a row at or below the anchor stamped after the anchor's instant and by
// `ts`: the anchor never saw it, and the fold would skip it for good. Such an anchor
// is passed over. Each arm is a range of a time index, the seq_id read from the index.
constexpr std::string_view kHotRowsBehindAnchor =
    "SELECT EXISTS (SELECT 1 FROM transaction_log WHERE recorded_at > ?1 AND recorded_at <= ?2 AND seq_id <= ?3)";
constexpr std::string_view kRowsBehindAnchor =
    "SELECT EXISTS (SELECT 1 FROM main.transaction_log WHERE recorded_at > ?1 AND recorded_at <= ?2 AND seq_id <= ?3)\n"
    "OR EXISTS (SELECT 1 FROM cold.transaction_log WHERE recorded_at > ?1 AND recorded_at <= ?2 AND seq_id <= ?3)";
constexpr std::string_view kAnchorPassedOver =
    "passing over the snapshot anchored at seq {} ({}): the log holds rows at or below it stamped after it; "
    "folding from the start of the log";

// Whether `anchor` misses a row that `ts` admits (see kHotRowsBehindAnchor); `sql` says
// which logs are read. Logged at DEBUG when it does.
Result<bool> rows_behind(sqlite::Connection& conn, std::string_view sql, const MaterializedState& anchor,
                         const std::string& ts) {
  const std::array<sqlite::Value, 3> params{anchor.timestamp, ts, anchor.seq_anchor};
  ORLITH_ASSIGN_OR_RETURN(auto behind, conn.query_int64(sql, params));
  if (behind == 0) return false;
  log::debug(std::string(kLogTarget), fill(kAnchorPassedOver, {std::to_string(anchor.seq_anchor), anchor.timestamp}));
  return true;
}

// Attaches the archive, runs `fold` on the connection holding it (with whether the cold
// log is of the form before lineages), and detaches whatever the fold's outcome, on a
// connection of the fold's own (cold_reader). Another ledger's archive is refused
// (archive_identity.h), and so is one that does not hold the log rows this ledger moved
// out (archive_trust.h); one that holds no log while the ledger moved none reads as
// empty, so `hot_fold`, the same fold over the hot log alone, runs instead.
// `operation` names the caller in the WARN line of a failed detach.
Result<Delta> with_cold(sqlite::Connection& shared, const std::filesystem::path& archive_path,
                        std::string_view operation,
                        const std::function<Result<Delta>(sqlite::Connection&, bool)>& fold,
                        const std::function<Result<Delta>(sqlite::Connection&)>& hot_fold) {
  ORLITH_ASSIGN_OR_RETURN(auto own, cold_reader(shared));
  sqlite::Connection& conn = own ? *own : shared;
  ORLITH_TRY(archive::attach_cold(conn, archive_path));
  auto delta = [&]() -> Result<Delta> {
    ORLITH_ASSIGN_OR_RETURN(auto logged, archive::readable_archive(conn, kColdLog));
    if (!logged) return hot_fold(conn);
    return fold(conn, cold_lineage(conn));
  }();
  archive::detach_cold(conn, operation, kLogTarget);
  return delta;
}

// The rows that `ts` admits after `anchor` of the logs `behind` reads, by `whole` (from
// the start of the log, the instant bound to ?1) or `anchored` (?1 the instant, ?2 the
// anchor's seq_id). An anchor that misses one of them (rows_behind) is reset first, and
// the fold then reads from the start of the log.
Result<Delta> fold_after(sqlite::Connection& conn, std::string_view behind, std::string_view whole,
                         std::string_view anchored, std::optional<MaterializedState>& anchor, const std::string& ts) {
  if (anchor) {
    ORLITH_ASSIGN_OR_RETURN(auto missed, rows_behind(conn, behind, *anchor, ts));
    if (missed) anchor.reset();
  }
  if (!anchor) {
    const std::array<sqlite::Value, 1> params{ts};
    return fold_delta(conn, whole, params);
  }
  const std::array<sqlite::Value, 2> params{ts, anchor->seq_anchor};
  return fold_delta(conn, anchored, params);
}

// The hot log's rows after `anchor` (fold_after).
Result<Delta> hot_fold_from(sqlite::Connection& conn, std::optional<MaterializedState>& anchor,
                            const std::string& ts) {
  return fold_after(conn, kHotRowsBehindAnchor, HOT_FOLD, ANCHORED_HOT_FOLD, anchor, ts);
}

// Both logs' rows after `anchor` (fold_after), on a connection with the archive attached.
Result<Delta> cold_fold_from(sqlite::Connection& cold, bool legacy, std::optional<MaterializedState>& anchor,
                             const std::string& ts) {
  return fold_after(cold, kRowsBehindAnchor, cold_fold(legacy), anchored_cold_fold(legacy), anchor, ts);
}

}  // namespace

// Cached on the connection, as every walk at a past instant asks.
Result<std::optional<std::string>> hot_stamp(sqlite::Connection& conn, StampEnd end) {
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.cached(end == StampEnd::Oldest ? kOldestStamp : kNewestStamp));
  ORLITH_ASSIGN_OR_RETURN(auto row, stmt->step());
  if (!row || stmt->column_type(0) != sqlite::ColumnType::Text) return std::nullopt;
  return *stmt->text(0);
}

Result<bool> newest_stamp_covers(sqlite::Connection& conn, const std::string& ts) {
  ORLITH_ASSIGN_OR_RETURN(auto newest, hot_stamp(conn, StampEnd::Newest));
  return newest.has_value() && *newest <= ts;
}

Result<HotLogReach> hot_log_reach_within(sqlite::Connection& conn, const std::string& ts) {
  ORLITH_ASSIGN_OR_RETURN(auto covers, newest_stamp_covers(conn, ts));
  // At or after the newest row the hot log answers alone, archived rows or not: the
  // newest row of every entity always stays hot.
  if (covers) return HotLogReach::Hot;
  ORLITH_ASSIGN_OR_RETURN(auto intact, hot_log_is_intact(conn));
  if (!intact) return HotLogReach::Cold;
  ORLITH_ASSIGN_OR_RETURN(auto oldest, hot_stamp(conn, StampEnd::Oldest));
  if (!oldest || *oldest > ts) return HotLogReach::Empty;
  return HotLogReach::Hot;
}

Result<HotLogReach> hot_log_reach(sqlite::Connection& conn, const std::string& ts, const OptionalPath& archive_path) {
  if (archive_path && archive::archive_present(*archive_path)) {
    // With an archive on disk, anything before the newest stamp is read from both logs;
    // an instant before all history then folds to nothing rather than being Empty.
    ORLITH_ASSIGN_OR_RETURN(auto covers, newest_stamp_covers(conn, ts));
    return covers ? HotLogReach::Hot : HotLogReach::Cold;
  }
  return hot_log_reach_within(conn, ts);
}

Result<bool> hot_log_answers_for(sqlite::Connection& conn, const std::string& ts) {
  ORLITH_ASSIGN_OR_RETURN(auto reach, hot_log_reach_within(conn, ts));
  return reach != HotLogReach::Cold;
}

std::string archive_hint(sqlite::Connection& conn) {
  auto stmt = conn.prepare(kHotLogSpan);
  if (!stmt) return std::string(kHintUninspectable);
  auto row = stmt->step();
  if (!row || !*row) return std::string(kHintUninspectable);
  const std::int64_t count = stmt->int64(0).value_or(0);
  if (count == 0) return std::string(kHintEmpty);
  const std::int64_t oldest_seq = stmt->int64(1).value_or(0);
  const std::int64_t newest_seq = stmt->int64(2).value_or(0);
  const std::string oldest_stamp = stmt->text(3).value_or(std::string());
  return fmt::format(fmt::runtime(kHintArchived), newest_seq - count, oldest_seq, oldest_stamp);
}

bool cold_lineage(sqlite::Connection& conn) {
  auto has_branch = archive::cold_has_branch(conn, "transaction_log");
  return !has_branch || !*has_branch;
}

std::optional<MaterializedState> newest_usable_snapshot(const std::filesystem::path& dir, const std::string& ts,
                                                        const snapshot::LedgerLineages& ledger) {
  for (const snapshot::SnapshotFile& candidate : snapshot::snapshots_newest_first(dir)) {
    auto state = snapshot::load_anchor_for(candidate.path, ledger, ts);
    if (state) {
      if (*state) return std::move(**state);
      continue;  // taken after the instant: not an anchor for it, and not worth a line
    }
    const DbError& error = state.error().error;
    const std::string* reason = error.text("reason");
    const std::string why = reason ? *reason : std::string();
    if (state.error().outdated) {
      log::debug(std::string(kLogTarget), fill(kSkipIncompatible, {snapshot::path_debug(candidate.path), why}));
    } else if (error.kind() == error::Kind::SnapshotIncompatible) {
      log::warn(std::string(kLogTarget), fill(kSkipIncompatible, {snapshot::path_debug(candidate.path), why}));
    } else {
      log::warn(std::string(kLogTarget),
                fill(kSkipUnreadable, {snapshot::path_debug(candidate.path), error.message()}));
    }
  }
  return std::nullopt;
}

std::optional<MaterializedState> snapshot_anchor(sqlite::Connection& conn, const std::filesystem::path& dir,
                                                 const std::string& ts, const OptionalPath& archive_path) {
  // The scan is a cache lookup: whatever breaks it off (the lineages unreadable, memory,
  // the file layer) must cost only the anchor, so the reconstruction folds from the
  // start of the log.
  try {
    auto ledger = snapshot::LedgerLineages::read(conn, archive_path);
    if (!ledger) {
      log::warn(std::string(kLogTarget), fill(kScanBroke, {ledger.error().message()}));
      return std::nullopt;
    }
    return newest_usable_snapshot(dir, ts, *ledger);
  } catch (const std::exception& e) {
    log::warn(std::string(kLogTarget), fill(kScanBroke, {e.what()}));
  } catch (...) {
    log::warn(std::string(kLogTarget), fill(kScanBroke, {"unknown failure"}));
  }
  return std::nullopt;
}

Result<MaterializedState> reconstruct(sqlite::Connection& conn, const std::string& ts, const OptionalPath& archive_path,
                                      const OptionalPath& snapshots_dir) {
  std::optional<MaterializedState> anchor;
  if (snapshots_dir) anchor = snapshot_anchor(conn, *snapshots_dir, ts, archive_path);
  return reconstruct_from(conn, ts, archive_path, std::move(anchor));
}

Result<MaterializedState> reconstruct_from(sqlite::Connection& conn, const std::string& ts,
                                           const OptionalPath& archive_path, std::optional<MaterializedState> anchor) {
  ORLITH_ASSIGN_OR_RETURN(auto reach, hot_log_reach(conn, ts, archive_path));

  switch (reach) {
    case HotLogReach::Empty: {
      MaterializedState state = MaterializedState::empty(ts);
      state.predates_recorded_history = true;
      return state;
    }
    case HotLogReach::Hot: {
      ORLITH_ASSIGN_OR_RETURN(auto delta, hot_fold_from(conn, anchor, ts));
      return std::move(delta).apply_to(anchor ? std::move(*anchor) : MaterializedState::empty(ts), ts);
    }
    case HotLogReach::Cold: break;
  }

  if (auto refusal = cold_refusal(conn, ts, archive_path)) return std::unexpected(std::move(*refusal));
  auto from_anchor = [&](sqlite::Connection& cold, bool legacy) { return cold_fold_from(cold, legacy, anchor, ts); };
  auto hot_from_anchor = [&](sqlite::Connection& hot) { return hot_fold_from(hot, anchor, ts); };
  ORLITH_ASSIGN_OR_RETURN(auto delta, with_cold(conn, *archive_path, kReconstructOp, from_anchor, hot_from_anchor));
  return std::move(delta).apply_to(anchor ? std::move(*anchor) : MaterializedState::empty(ts), ts);
}

Result<MaterializedState> reconstruct_on(sqlite::Connection& conn, const std::string& ts,
                                         const branch::BranchId& branch, const OptionalPath& archive_path,
                                         const OptionalPath& snapshots_dir) {
  ORLITH_ASSIGN_OR_RETURN(auto resolved, lineage::resolve_for(conn, branch.str()));
  if (resolved.shape == lineage::LineageShape::Single) return reconstruct(conn, ts, archive_path, snapshots_dir);

  std::vector<lineage::Ancestor> ancestry = std::move(resolved.ancestry);
  if (ancestry.empty()) ancestry.push_back({branch.str(), 0, std::nullopt});

  std::vector<sqlite::Value> params{ts};
  for (auto& value : lineage::ancestry_params(ancestry)) params.push_back(std::move(value));
  const std::size_t count = ancestry.size();
  // The lineage statements number the ancestry from ?2, right after the instant.
  constexpr unsigned kFirstAncestryParam = 2;

  ORLITH_ASSIGN_OR_RETURN(auto reach, hot_log_reach(conn, ts, archive_path));

  MaterializedState state;
  switch (reach) {
    case HotLogReach::Empty:
      state = MaterializedState::empty(ts);
      state.predates_recorded_history = true;
      break;
    case HotLogReach::Hot: {
      ORLITH_ASSIGN_OR_RETURN(auto delta, fold_delta(conn, bounded_hot_fold(count, kFirstAncestryParam), params));
      state = std::move(delta).apply_to(MaterializedState::empty(ts), ts);
      break;
    }
    case HotLogReach::Cold: {
      if (auto refusal = cold_refusal(conn, ts, archive_path)) return std::unexpected(std::move(*refusal));
      auto bounded = [&](sqlite::Connection& cold, bool legacy) {
        return fold_delta(cold, bounded_cold_fold(legacy, count, kFirstAncestryParam), params);
      };
      auto bounded_hot = [&](sqlite::Connection& hot) {
        return fold_delta(hot, bounded_hot_fold(count, kFirstAncestryParam), params);
      };
      ORLITH_ASSIGN_OR_RETURN(auto delta, with_cold(conn, *archive_path, kReconstructOnOp, bounded, bounded_hot));
      state = std::move(delta).apply_to(MaterializedState::empty(ts), ts);
      break;
    }
  }
  state.edges = resolve_beliefs(state.edges, ancestry);
  return state;
}

}  // namespace orlith::temporal::replay
