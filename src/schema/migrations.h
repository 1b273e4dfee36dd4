// The migration ladder's entry: reads a ledger file's schema version, refuses files it
// must not touch, lays the baseline on a new file or climbs an older one rung by rung,
// each rung in its own immediate transaction, verifies the catalogue, and ends with the
// open's upkeep (schema/upkeep.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error/db_error.h"
#include "schema/catalogue.h"
#include "schema/ddl.h"
#include "sqlite/connection.h"

namespace orlith::schema::migrations {

inline constexpr std::uint32_t CURRENT_VERSION = ddl::SCHEMA_VERSION;

// One rung: `apply` runs inside the rung's transaction; `suspends_fk` rungs run with
// foreign-key enforcement off and are checked with PRAGMA foreign_key_check after.
struct MigrationStep {
  std::string_view name;
  Result<void> (*apply)(sqlite::Connection& conn);
  std::uint32_t from;
  std::uint32_t to;
  bool suspends_fk;
};

// The rungs in ladder order. Each starts from exactly one version and ends at one.
std::span<const MigrationStep> steps();
// The rung that starts from `version`, or nullptr when that version has no path.
const MigrationStep* rung_from(std::uint32_t version);

// What `run` found and left: `from` 0 is a new file, 18 a current one, anything
// between an upgraded one; `to` is always 18. `upkeep_left`: the read indices or
// planner figures the file lacks were not laid, another connection holding the write
// lock; the first write of the handle lays them.
struct Climb {
  std::uint32_t from;
  std::uint32_t to;
  bool upkeep_left = false;
  bool operator==(const Climb&) const = default;
};

// Requires the writer connection, set up with the ledger PRAGMAs (foreign keys on,
// recursive triggers off), before anything else uses the file. Refuses, touching
// nothing, a newer version, version 1 and a non-empty file without a version
// (Migration{18}). A failing rung is rolled back and returned wrapped in Migration;
// rungs before it stay committed. Reading the version or counting objects fails as
// Engine; verification's findings are returned as they are. A verified file then gets
// the read indices and planner figures it lacks when the write lock is free: a current
// file is opened without waiting for another writer.
Result<Climb> run(sqlite::Connection& conn);

// PRAGMA user_version; no row reads as 0.
Result<std::uint32_t> read_user_version(sqlite::Connection& conn);

// Runs one rung in its own immediate transaction and stamps `step.to` as its last
// statement; returns `step.to`. The version is read again once the transaction holds
// the write lock: when another connection has moved the file on from `step.from`
// meanwhile, the rung is not applied (a rung laid over a later schema would rebuild
// its tables in an older shape) and the version found is returned instead.
Result<std::uint32_t> apply_step(sqlite::Connection& conn, const MigrationStep& step);

// For each name in order, executes the first entry of ddl::CREATE_INDICES whose text
// contains it. A name no entry contains is a fault of the ladder itself: it throws
// std::logic_error "{name} is not declared in ddl::CREATE_INDICES".
Result<void> create_indices(sqlite::Connection& conn, std::span<const std::string_view> names);

// The rung body that lays the version-18 baseline on a new file; the trunk's record is
// stamped with the wall clock (the ledger clock does not exist yet).
Result<void> baseline(sqlite::Connection& conn);

// The trunk's record stamped with the wall clock ("INSERT OR IGNORE": an existing
// 'main' row stays as it was); for the baseline and the rung that adds lineages.
Result<void> seed_root_branch_at_wall_clock(sqlite::Connection& conn);

// The refusal of a version the ladder has no path from (version 1).
DbError no_path_from(std::uint32_t version);

}  // namespace orlith::schema::migrations
