// Catalogue verification: proof that a file stamped with the current version really
// holds the schema (every table, trigger and index, `links` keyed by lineage, delete
// guards that probe the archive-session marker, and no leaked marker). Reads only.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::schema::catalogue {

// One row of the catalogue: type, name and statement text ("" when none is stored,
// as for automatic indices).
struct CatalogueRow {
  std::string type;
  std::string name;
  std::string sql;
};

// The tables the current schema requires, by name.
inline constexpr std::string_view REQUIRED_TABLES[] = {
    "branches", "concepts", "links", "links_current", "transaction_log", "analytics_annotations",
    "concepts_fts", "log_integrity"};

// The delete guards, which must probe the archive-session marker.
inline constexpr std::string_view DELETE_GUARDS[] = {
    "trg_concepts_guard_delete", "trg_links_guard_delete", "trg_txlog_guard_delete",
    "trg_branches_frozen_delete"};

// The name each statement declares right after `phrase` (matched ignoring ASCII
// case): the first whitespace-separated piece after it, trimmed of everything that is
// not a letter, digit or "_", in the statement's own letter case. A statement without
// the phrase or without such a piece declares nothing and is skipped.
std::vector<std::string> names_after(std::span<const std::string_view> statements, std::string_view phrase);
// The seventeen trigger names of ddl::TRIGGERS and the ten index names of
// ddl::CREATE_INDICES, in list order.
std::vector<std::string> trigger_names();
std::vector<std::string> index_names();

// True when some row has exactly `type` and a name equal to `name` ignoring ASCII case.
bool has(std::span<const CatalogueRow> rows, std::string_view type, std::string_view name);

// Succeeds when the catalogue holds the current schema. Otherwise the first failing
// test: Migration{18} listing every missing object (tables, then triggers, then
// indices); Migration{18} for `links` not keyed by lineage; Migration{18} naming the
// delete guards that do not probe the marker; ArchiveSessionLeaked when the marker is
// committed state. Engine when the catalogue cannot be read. Changes nothing.
Result<void> verify(sqlite::Connection& conn);

}  // namespace orlith::schema::catalogue
