// The ledger file at schema version 18 as constant statement texts: the tables, the
// log-integrity row, the full-text table, the ten indices and the seventeen triggers.
// The baseline lays them in order, the migration rungs lay single entries, and the
// catalogue check derives the names it requires from them, so they live only here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orlith::schema::ddl {

// The schema version these statements make, kept in PRAGMA user_version.
inline constexpr std::uint32_t SCHEMA_VERSION = 18;

// The open end of a valid-time interval, the default of every `valid_to` that has one.
inline constexpr std::string_view OPEN_END = "9999-12-31T23:59:59.999999Z";

// The table that announces an archive session. It exists only inside a session's
// transaction; while it does, the delete guards let deletes through and concept
// inserts write no log row.
inline constexpr std::string_view ARCHIVE_SESSION_MARKER = "orlith_archive_session";

// Tables, in the order a new file receives them. Every statement begins
// "CREATE TABLE IF NOT EXISTS" (the full-text one "CREATE VIRTUAL TABLE IF NOT
// EXISTS"), so laying one twice is harmless.
extern const std::string_view CREATE_BRANCHES;
extern const std::string_view CREATE_CONCEPTS;
// Column order matters to positional reads: `recorded_at` is the fifth column.
extern const std::string_view CREATE_LINKS;
// Also the template of the shadow table of the chunked rebuild, which replaces the
// table name in it; its column order differs from `links` (`recorded_at` eighth).
extern const std::string_view CREATE_LINKS_CURRENT;
extern const std::string_view CREATE_TRANSACTION_LOG;
extern const std::string_view CREATE_ANALYTICS_ANNOTATIONS;
extern const std::string_view CREATE_LOG_INTEGRITY;
// Writes row 1 of `log_integrity` from a gap test of the log (rows removed when the log
// holds fewer rows than the highest `seq_id` ever issued). Replaces an existing row,
// so laying it again recomputes the mark from the present log.
extern const std::string_view LAY_LOG_INTEGRITY_ROW;
extern const std::string_view CREATE_CONCEPTS_FTS;
// Refills `concepts_fts` from `concepts`.
extern const std::string_view REBUILD_CONCEPTS_FTS;
// The trunk's record; ?1 is the instant it is laid. An existing 'main' row is kept.
extern const std::string_view SEED_ROOT_BRANCH;

// The ten index statements, each one line beginning "CREATE INDEX IF NOT EXISTS".
extern const std::array<std::string_view, 10> CREATE_INDICES;

// Indices the reads want that the version-18 catalogue does not require, so a file
// without them is still a current file: laid on a new file after CREATE_INDICES, on an
// existing one when it is opened (schema/upkeep.h), and again wherever their table is
// rebuilt. Each begins "CREATE INDEX IF NOT EXISTS".
extern const std::array<std::string_view, 1> READ_INDICES;

// The seventeen trigger statements, in laying order, each beginning
// "CREATE TRIGGER IF NOT EXISTS" and its name.
extern const std::array<std::string_view, 17> TRIGGERS;

// The first statement of `statements` whose text contains `name`; the ladder names
// indices and triggers this way.
std::optional<std::string_view> statement_naming(std::span<const std::string_view> statements,
                                                 std::string_view name);

}  // namespace orlith::schema::ddl
