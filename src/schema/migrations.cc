// The ladder's entry, the rung runner and the baseline rung. A file is never taken
// down and never skips a rung; the version changes only as a rung's last statement.
#include "schema/migrations.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <stdexcept>

#include "error/try.h"
#include "schema/baseline.h"
#include "schema/catalogue.h"
#include "schema/rungs.h"
#include "schema/upkeep.h"
#include "util/display.h"
#include "util/timestamp.h"

namespace orlith::schema::migrations {

namespace {

constexpr std::array<MigrationStep, 17> kSteps = {{
    {"baseline-0.5.4", &baseline, 0, CURRENT_VERSION, false},
    {"analytics-annotations", &add_analytics_annotations, 2, 3, false},
    {"traversal-covering-index", &add_traversal_cover, 3, 4, false},
    {"concepts-fts", &add_concepts_fts, 4, 5, false},
    {"single-open-interval-index", &add_open_interval_index, 5, 6, false},
    {"links-weight-check", &add_weight_check, 6, 7, false},
    {"concepts-rowid-pk-and-unread-indices", &add_concepts_rowid_pk, 7, 8, true},
    {"concepts-guard-marker-gated", &gate_concepts_guard_on_marker, 8, 9, false},
    {"concepts-log-insert-marker-gated", &gate_concepts_log_insert_on_marker, 9, 10, false},
    {"links-archive-indices", &add_links_archive_indices, 10, 11, false},
    {"branch-storage", &add_branch_storage, 11, 12, true},
    {"branches-archive-gate", &gate_branches_delete_guard, 12, 13, false},
    {"lineage-cut-index", &add_lineage_cut_index, 13, 14, false},
    {"links-lineage-key", &add_links_lineage_key, 14, 15, false},
    {"log-integrity-bit", &add_log_integrity, 15, 16, false},
    {"txlog-fold-partition-index", &add_fold_partition_index, 16, 17, false},
    {"branch-partition-indices", &add_branch_partition_indices, 17, CURRENT_VERSION, false},
}};

Result<void> engine(sqlite::Result<void> r) {
  if (!r) return std::unexpected(DbError(r.error()));
  return {};
}

// The ledger clock does not exist while the ladder runs, so the trunk's record is
// stamped with the wall clock.
std::string wall_clock_now() {
  return util::timestamp::format(util::timestamp::from_system(std::chrono::system_clock::now()));
}

// The transactional part of a rung: body, foreign-key check, version stamp.
Result<void> apply_inside(sqlite::Connection& conn, const MigrationStep& step) {
  ORLITH_TRY(step.apply(conn));
  if (step.suspends_fk) {
    ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare("PRAGMA foreign_key_check"));
    ORLITH_ASSIGN_OR_RETURN(auto row, stmt.step());
    if (row) {
      auto table = stmt.text(0);
      return std::unexpected(DbError::migration(
          step.to, fmt::format("step {} suspended foreign keys and left a violation in {}; the rung is wrong, not "
                               "the check",
                               util::display::quote(step.name), util::display::quote(table ? *table : "?"))));
    }
  }
  return engine(conn.execute(fmt::format("PRAGMA user_version = {}", step.to)));
}

// The refusals that come before any change: a newer version, and a file without a
// version that already holds objects. (Version 1 is refused by the climb, which has no
// rung from it.)
Result<void> refuse_untouchable(sqlite::Connection& conn, std::uint32_t version) {
  if (version > CURRENT_VERSION) {
    return std::unexpected(DbError::migration(
        CURRENT_VERSION,
        fmt::format("database is at schema v{}; this build understands v{} and will not operate on a schema it does "
                    "not know. Upgrade orlith rather than opening the file with an older build.",
                    version, CURRENT_VERSION)));
  }
  if (version == 0) {
    ORLITH_ASSIGN_OR_RETURN(auto objects,
                            conn.query_value("SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"));
    std::int64_t count = 0;
    if (objects) {
      auto* n = std::get_if<std::int64_t>(&*objects);
      if (!n) return std::unexpected(DbError(sqlite::Error::misuse("the object count is not an integer")));
      count = *n;
    }
    if (count >= 1) {
      return std::unexpected(DbError::migration(
          CURRENT_VERSION,
          fmt::format("database carries no orlith schema version but already holds {} object(s); refusing to lay "
                      "the baseline over an unrelated database. Point at a new file, or delete this one "
                      "deliberately.",
                      count)));
    }
  }
  return {};
}

}  // namespace

std::span<const MigrationStep> steps() { return kSteps; }

const MigrationStep* rung_from(std::uint32_t version) {
  for (const auto& step : kSteps) {
    if (step.from == version) return &step;
  }
  return nullptr;
}

Result<std::uint32_t> read_user_version(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto value, conn.query_value("PRAGMA user_version"));
  if (!value) return 0;
  auto* version = std::get_if<std::int64_t>(&*value);
  if (!version) return std::unexpected(DbError(sqlite::Error::misuse("PRAGMA user_version is not an integer")));
  return static_cast<std::uint32_t>(*version);
}

DbError no_path_from(std::uint32_t version) {
  return DbError::migration(
      CURRENT_VERSION,
      fmt::format("database is at schema v{}, written by a pre-0.5.4 build: its timestamps are second-precision "
                  "and its tables carry none of the canonical-form CHECK constraints (D-029). This build provides "
                  "no migration path \u2014 create a new database.",
                  version));
}

Result<void> create_indices(sqlite::Connection& conn, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    auto statement = ddl::statement_naming(ddl::CREATE_INDICES, name);
    // A fault of the ladder itself, not of the file: no caller can handle it.
    if (!statement) throw std::logic_error(fmt::format("{} is not declared in ddl::CREATE_INDICES", name));
    ORLITH_TRY(conn.execute(*statement));
  }
  return {};
}

Result<void> baseline(sqlite::Connection& conn) { return engine(lay_baseline(conn, wall_clock_now())); }

Result<void> seed_root_branch_at_wall_clock(sqlite::Connection& conn) {
  return engine(schema::seed_root_branch(conn, wall_clock_now()));
}

Result<std::uint32_t> apply_step(sqlite::Connection& conn, const MigrationStep& step) {
  // Foreign-key enforcement can only change outside a transaction.
  if (step.suspends_fk) {
    ORLITH_TRY(conn.execute("PRAGMA foreign_keys = OFF"));
  }
  auto result = [&]() -> Result<std::uint32_t> {
    ORLITH_ASSIGN_OR_RETURN(auto tx, sqlite::ImmediateTransaction::begin(conn));
    // The version `run` read was read without the write lock. Another process opening
    // the same file may have climbed it while this one waited for the lock, and rungs
    // are not idempotent: rung 6 to 7 laid over a file at 15 would copy `links` into
    // a table without `branch_id` and the lineage of every edge would be lost.
    ORLITH_ASSIGN_OR_RETURN(auto at, read_user_version(conn));
    if (at != step.from) {
      (void)tx.rollback();
      return at;
    }
    if (auto inside = apply_inside(conn, step); !inside) {
      (void)tx.rollback();  // the rung's own error is what the caller needs
      return std::unexpected(DbError::migration(
          step.to, fmt::format("step {}: {}", util::display::quote(step.name), inside.error().message())));
    }
    ORLITH_TRY(tx.commit());
    return step.to;
  }();
  if (step.suspends_fk) {
    ORLITH_TRY(conn.execute("PRAGMA foreign_keys = ON"));
  }
  return result;
}

Result<Climb> run(sqlite::Connection& conn) {
  ORLITH_ASSIGN_OR_RETURN(auto from, read_user_version(conn));
  ORLITH_TRY(refuse_untouchable(conn, from));
  for (std::uint32_t v = from; v != CURRENT_VERSION;) {
    const MigrationStep* rung = v < CURRENT_VERSION ? rung_from(v) : nullptr;
    if (rung == nullptr) return std::unexpected(no_path_from(v));
    ORLITH_ASSIGN_OR_RETURN(auto reached, apply_step(conn, *rung));
    if (reached != rung->to) {
      // Another connection moved the file while this one waited for the write lock:
      // go on from where the file now stands, under the same refusals.
      ORLITH_TRY(refuse_untouchable(conn, reached));
    }
    v = reached;
  }
  ORLITH_TRY(catalogue::verify(conn));
  // A rung waits for the lock, as it must; what a current file may lack can wait for
  // the handle's first write instead.
  ORLITH_ASSIGN_OR_RETURN(auto kept, upkeep::keep_up(conn, std::chrono::milliseconds(0)));
  return Climb{from, CURRENT_VERSION, kept == upkeep::Kept::Left};
}

}  // namespace orlith::schema::migrations
