// Lineage archiving. The refusals are checked inside the transaction that moves the
// rows, so nothing can fork from the lineage or name its concepts in between.
#include "temporal/lineage_archive.h"

#include <array>
#include <string>

#include "integrity/shadow_rebuild.h"
#include "util/template_fill.h"

namespace orlith::temporal::archive {

namespace {

constexpr std::string_view kTrunk = "main";

constexpr std::string_view kIsRegistered = "SELECT 1 FROM branches WHERE branch_id = :branch";
constexpr std::string_view kHasChildren = "SELECT 1 FROM branches WHERE parent_id = :branch";
constexpr std::string_view kNamedElsewhere =
    "SELECT c.id FROM concepts c\n"
    "WHERE c.branch_id = :branch\n"
    "AND EXISTS (\n"
    "SELECT 1 FROM links l\n"
    "WHERE l.branch_id <> :branch\n"
    "AND (l.source_id = c.id OR l.target_id = c.id)\n"
    ")\n"
    "LIMIT 1";

// The trunk is spliced in as a literal, so these never match a trunk row whatever the
// name parameter holds.
constexpr std::string_view kOnLineage = "branch_id = :branch AND branch_id <> '{}'";

constexpr std::string_view kConceptsOnLineage = "branch_id = :branch";

constexpr std::string_view kCopyRecord =
    "INSERT OR IGNORE INTO cold.branches\n"
    "(branch_id, parent_id, forked_at, created_at, archived_at)\n"
    "SELECT branch_id, parent_id, forked_at, created_at, ?2\n"
    "FROM branches WHERE branch_id = ?1";
constexpr std::string_view kDeleteRecord = "DELETE FROM branches WHERE branch_id = :branch";

// Nothing when the lineage may go; its refusal otherwise.
Result<void> refusal(sqlite::Connection& conn, std::string_view branch) {
  if (branch == kTrunk) return std::unexpected(not_archivable(branch, std::string(NOT_ARCHIVABLE_TRUNK)));
  auto known = any_row(conn, kIsRegistered, branch);
  if (!known) return std::unexpected(known.error());
  if (!*known) return std::unexpected(DbError::unknown_branch(std::string(branch)));
  auto children = any_row(conn, kHasChildren, branch);
  if (!children) return std::unexpected(children.error());
  if (*children) return std::unexpected(not_archivable(branch, std::string(NOT_ARCHIVABLE_DESCENDANTS)));

  auto stmt = conn.prepare(kNamedElsewhere);
  if (!stmt) return std::unexpected(DbError(stmt.error()));
  if (auto r = stmt->bind(":branch", std::string(branch)); !r) return std::unexpected(DbError(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(DbError(row.error()));
  if (*row) {
    auto id = stmt->text(0);
    if (!id) return std::unexpected(DbError(id.error()));
    return std::unexpected(not_archivable(branch, util::fill(NOT_ARCHIVABLE_DEPENDED_ON, {*id})));
  }
  return {};
}

Result<ArchiveReport> archive_branch_session(sqlite::Connection& conn, std::string_view branch,
                                             std::string_view stamp) {
  const std::array<NamedParam, 1> params{NamedParam{":branch", std::string(branch)}};
  const std::string on_lineage = util::fill(kOnLineage, {kTrunk});
  ArchiveReport report;

  auto tx = sqlite::ImmediateTransaction::begin(conn);
  if (!tx) return std::unexpected(DbError(tx.error()));
  if (auto r = lay_cold_schema(conn); !r) return std::unexpected(r.error());
  if (auto r = refusal(conn, branch); !r) return std::unexpected(r.error());
  if (auto r = create_marker(conn); !r) return std::unexpected(r.error());

  auto links = execute_named(conn, util::fill(COPY_LINKS, {on_lineage}), params);
  if (!links) return std::unexpected(links.error());
  report.links_archived = *links;
  if (auto r = collect_archived_keys(conn, on_lineage, params); !r) return std::unexpected(r.error());
  auto deleted = delete_guarded(conn, "links", util::fill(DELETE_LINKS, {on_lineage}), params);
  if (!deleted) return std::unexpected(deleted.error());
  if (*deleted > 0) {
    if (auto r = repair_archived_keys(conn); !r) return std::unexpected(r.error());
  }

  auto copied = execute_named(conn, util::fill(COPY_CONCEPTS, {kConceptsOnLineage}), params);
  if (!copied) return std::unexpected(copied.error());
  if (*copied > 0) {
    // A concept whose identifier the archive already held stays hot; the delete of
    // the lineage record below then fails on its foreign key and nothing moves.
    const std::string condition = copied_concepts(kConceptsOnLineage);
    if (auto r = delete_concept_dependents(conn, condition, params); !r) return std::unexpected(r.error());
    auto concepts = delete_guarded(conn, "concepts", util::fill(DELETE_CONCEPTS, {condition}), params);
    if (!concepts) return std::unexpected(concepts.error());
    report.concepts_archived = *concepts;
  }

  auto log_rows = execute_named(conn, util::fill(COPY_LOG, {on_lineage}), params);
  if (!log_rows) return std::unexpected(log_rows.error());
  report.log_entries_archived = *log_rows;
  if (auto r = delete_guarded(conn, "transaction_log", util::fill(DELETE_LOG, {on_lineage}), params); !r) {
    return std::unexpected(r.error());
  }

  // A shadow rebuild under way would hold the record by its copied rows' foreign key.
  if (auto r = integrity::shadow::forget_lineage(conn, branch); !r) return std::unexpected(r.error());
  const std::array<sqlite::Value, 2> record{std::string(branch), std::string(stamp)};
  if (auto r = conn.execute(kCopyRecord, record); !r) return std::unexpected(DbError(r.error()));
  if (auto r = delete_guarded(conn, "branches", kDeleteRecord, params); !r) return std::unexpected(r.error());

  auto horizon = hot_log_horizon(conn);
  if (!horizon) return std::unexpected(horizon.error());
  report.horizon = *horizon;

  if (auto r = drop_marker(conn); !r) return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(DbError(r.error()));
  return report;
}

}  // namespace

DbError not_archivable(std::string_view branch, std::string reason) {
  return DbError::branch_not_archivable(std::string(branch), std::move(reason));
}

Result<bool> any_row(sqlite::Connection& conn, std::string_view sql, std::string_view branch) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(DbError(stmt.error()));
  if (auto r = stmt->bind(":branch", std::string(branch)); !r) return std::unexpected(DbError(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(DbError(row.error()));
  return *row;
}

Result<ArchiveReport> archive_branch(sqlite::Connection& conn, std::string_view branch, std::string_view stamp,
                                     const std::filesystem::path& archive_path) {
  if (auto r = attach_cold(conn, archive_path); !r) return std::unexpected(r.error());
  auto result = archive_branch_session(conn, branch, stamp);
  detach_cold(conn, "archive_branch");
  return result;
}

}  // namespace orlith::temporal::archive
