// The ledger's lineages as a snapshot must record them, and the test a snapshot passes
// before it anchors a fold. The provenance is read before the state, so a file that
// cannot anchor costs a short read, not a decompression.
#include "temporal/snapshot_provenance.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "error/try.h"
#include "temporal/snapshot.h"
#include "temporal/snapshot_rejections.h"
#include "util/template_fill.h"

namespace orlith::temporal::snapshot {

namespace {

constexpr std::string_view kLineages = "SELECT branch_id, created_at FROM branches";
constexpr std::string_view kTrunk = "main";

constexpr std::string_view kUnproven =
    "it was written before snapshots named their ledger, so it cannot show that it was folded from this one";
constexpr std::string_view kForeign =
    "it was folded from another ledger (its trunk was created at {}, this ledger's at {})";
constexpr std::string_view kOutdated =
    "the lineages it was folded from are no longer the ones that live (a lineage was archived since)";
constexpr std::string_view kInstantMismatch = "its provenance names the instant {} but it holds the state at {}";

Unusable incompatible(const std::filesystem::path& path, std::string reason, bool outdated = false) {
  return Unusable{DbError::snapshot_incompatible(path_text(path), std::move(reason)), outdated};
}

// None when `found` may anchor a fold of `ledger`; otherwise why not.
std::optional<Unusable> refusal(const std::filesystem::path& path, const std::optional<Provenance>& found,
                                const LedgerLineages& ledger) {
  if (!found) return incompatible(path, std::string(kUnproven));
  if (found->ledger != ledger.ledger()) {
    return incompatible(path, util::fill(kForeign, {found->ledger, ledger.ledger()}));
  }
  if (ledger.at(found->instant) != *found) return incompatible(path, std::string(kOutdated), true);
  return std::nullopt;
}

// `failure` as an Unusable, remembered first when the file's bytes decided it.
Unusable rejected(const std::filesystem::path& path, const FileIdentity& identity, ReadFailure failure) {
  if (failure.lasting) rejections::remember(path, identity, failure.error);
  return Unusable{std::move(failure.error)};
}

// The state of the file at `path` when it may anchor a fold of `ledger`; none when
// `latest` is given and the provenance names a later instant. The file is opened once
// and every read is of that one file, whatever replaces its name meanwhile.
std::expected<std::optional<replay::MaterializedState>, Unusable> load(const std::filesystem::path& path,
                                                                       const LedgerLineages& ledger,
                                                                       const std::string* latest) {
  auto file = open_snapshot(path);
  if (!file) return std::unexpected(Unusable{std::move(file.error().error)});
  const FileIdentity& identity = file->identity;
  if (auto known = rejections::recall(path, identity)) return std::unexpected(Unusable{std::move(*known)});

  auto peeked = read_provenance(*file, path, ledger.bound());
  if (!peeked) return std::unexpected(rejected(path, identity, std::move(peeked.error())));
  if (auto refused = refusal(path, *peeked, ledger)) return std::unexpected(std::move(*refused));
  if (latest && (*peeked)->instant > *latest) return std::nullopt;

  // The provenance peeked at is not covered by a checksum yet; the full load verifies it.
  auto contents = load_snapshot_contents(*file, path, ledger.bound());
  if (!contents) return std::unexpected(rejected(path, identity, std::move(contents.error())));
  if (auto refused = refusal(path, contents->provenance, ledger)) return std::unexpected(std::move(*refused));
  if (contents->provenance->instant != contents->state.timestamp) {
    const DbError mismatch = DbError::snapshot_corrupt(
        path_text(path), util::fill(kInstantMismatch, {contents->provenance->instant, contents->state.timestamp}));
    return std::unexpected(rejected(path, identity, ReadFailure{mismatch, true}));
  }
  return std::move(contents->state);
}

}  // namespace

Result<LedgerLineages> LedgerLineages::read(sqlite::Connection& conn,
                                            const std::optional<std::filesystem::path>& archive) {
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(kLineages));
  LedgerLineages out;
  ORLITH_ASSIGN_OR_RETURN(auto stored, stored_bytes(conn, archive));
  out.bound_ = SnapshotBound::for_stored(stored);
  for (;;) {
    ORLITH_ASSIGN_OR_RETURN(auto row, stmt.step());
    if (!row) break;
    ORLITH_ASSIGN_OR_RETURN(auto name, stmt.text(0));
    ORLITH_ASSIGN_OR_RETURN(auto created, stmt.text(1));
    if (name == kTrunk) out.ledger_ = created;
    out.lineages_.push_back({std::move(name), std::move(created)});
  }
  std::sort(out.lineages_.begin(), out.lineages_.end());
  return out;
}

Provenance LedgerLineages::at(const std::string& instant) const {
  Provenance p{ledger_, instant, {}};
  // A lineage created after the instant wrote nothing the instant's fold reads.
  for (const auto& mark : lineages_) {
    if (mark.created_at <= instant) p.lineages.push_back(mark);
  }
  return p;
}

std::expected<std::optional<replay::MaterializedState>, Unusable> load_anchor_for(const std::filesystem::path& path,
                                                                                  const LedgerLineages& ledger,
                                                                                  const std::string& instant) {
  return load(path, ledger, &instant);
}

std::expected<replay::MaterializedState, Unusable> load_anchor(const std::filesystem::path& path,
                                                               const LedgerLineages& ledger) {
  auto state = load(path, ledger, nullptr);
  if (!state) return std::unexpected(std::move(state.error()));
  return std::move(**state);
}

}  // namespace orlith::temporal::snapshot
