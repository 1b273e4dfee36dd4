// Lineage archiving. The refusals are checked inside both transactions of the move, so
// nothing can fork from the lineage or name its concepts unseen in between.
#include "temporal/lineage_archive.h"

#include <array>
#include <optional>
#include <string>

#include "error/try.h"
#include "integrity/shadow_rebuild.h"
#include "temporal/archive_move.h"
#include "temporal/archive_trust.h"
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
// A concept of the lineage whose identifier the archive holds as another concept (one
// archived before, whose identifier was then minted again): the archive cannot take
// it, and the lineage cannot go without it. {} is CONCEPT_HELD.
constexpr std::string_view kIdentifierTaken =
    "SELECT id FROM concepts\n"
    "WHERE branch_id = :branch\n"
    "AND EXISTS (SELECT 1 FROM cold.concepts archived WHERE archived.id = concepts.id)\n"
    "AND NOT {}\n"
    "LIMIT 1";

constexpr std::string_view kCopyRecord =
    "INSERT OR IGNORE INTO cold.branches\n"
    "(branch_id, parent_id, forked_at, created_at, archived_at)\n"
    "SELECT branch_id, parent_id, forked_at, created_at, ?2\n"
    "FROM branches WHERE branch_id = ?1";
// Only once the archive holds a record of the name; the first one archived under it
// is the one kept.
constexpr std::string_view kDeleteRecord =
    "DELETE FROM branches WHERE branch_id = :branch\n"
    "AND EXISTS (SELECT 1 FROM cold.branches archived WHERE archived.branch_id = branches.branch_id)";

// The first row of `sql` with ":branch" = `branch`, read as text; none without a row.
Result<std::optional<std::string>> first_text(sqlite::Connection& conn, std::string_view sql,
                                              std::string_view branch) {
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  ORLITH_TRY(stmt.bind(":branch", std::string(branch)));
  ORLITH_ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::optional<std::string>();
  ORLITH_ASSIGN_OR_RETURN(auto text, stmt.text(0));
  return std::optional<std::string>(std::move(text));
}

// Nothing when the lineage may go; its refusal otherwise.
Result<void> refusal(sqlite::Connection& conn, std::string_view branch) {
  if (branch == kTrunk) return std::unexpected(not_archivable(branch, std::string(NOT_ARCHIVABLE_TRUNK)));
  ORLITH_ASSIGN_OR_RETURN(auto known, any_row(conn, kIsRegistered, branch));
  if (!known) return std::unexpected(DbError::unknown_branch(std::string(branch)));
  ORLITH_ASSIGN_OR_RETURN(auto children, any_row(conn, kHasChildren, branch));
  if (children) return std::unexpected(not_archivable(branch, std::string(NOT_ARCHIVABLE_DESCENDANTS)));

  ORLITH_ASSIGN_OR_RETURN(auto named, first_text(conn, kNamedElsewhere, branch));
  if (named) return std::unexpected(not_archivable(branch, util::fill(NOT_ARCHIVABLE_DEPENDED_ON, {*named})));
  auto taken = first_text(conn, util::fill(kIdentifierTaken, {CONCEPT_HELD}), branch);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return std::unexpected(not_archivable(branch, util::fill(NOT_ARCHIVABLE_IDENTIFIER_TAKEN, {**taken})));
  return {};
}

Result<ArchiveReport> archive_branch_session(sqlite::Connection& conn, std::string_view branch,
                                             std::string_view stamp) {
  const std::array<NamedParam, 1> params{NamedParam{":branch", std::string(branch)}};
  const std::string on_lineage = util::fill(kOnLineage, {kTrunk});
  const std::array<sqlite::Value, 2> record{std::string(branch), std::string(stamp)};
  const Move move{
      .links = on_lineage,
      .concepts_to_copy = kConceptsOnLineage,
      .concepts = kConceptsOnLineage,
      .log = on_lineage,
      .params = params,
      .refuse = [&](sqlite::Connection& c) { return refusal(c, branch); },
      .copy_record = [&](sqlite::Connection& c) -> Result<void> {
        ORLITH_TRY(c.execute(kCopyRecord, record));
        return {};
      },
      .delete_record = [&](sqlite::Connection& c) -> Result<void> {
        // A shadow rebuild under way would hold the record by its copied rows' foreign key.
        ORLITH_TRY(integrity::shadow::forget_lineage(c, branch));
        ORLITH_TRY(delete_guarded(c, "branches", kDeleteRecord, params));
        return {};
      },
  };
  return move_to_cold(conn, move);
}

}  // namespace

DbError not_archivable(std::string_view branch, std::string reason) {
  return DbError::branch_not_archivable(std::string(branch), std::move(reason));
}

Result<bool> any_row(sqlite::Connection& conn, std::string_view sql, std::string_view branch) {
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  ORLITH_TRY(stmt.bind(":branch", std::string(branch)));
  ORLITH_ASSIGN_OR_RETURN(auto row, stmt.step());
  return row;
}

Result<ArchiveReport> archive_branch(sqlite::Connection& conn, std::string_view branch, std::string_view stamp,
                                     const std::filesystem::path& archive_path) {
  return writing_session(conn, archive_path, "archive_branch",
                         [&] { return archive_branch_session(conn, branch, stamp); });
}

}  // namespace orlith::temporal::archive
