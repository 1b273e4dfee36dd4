// The archive tests' ledger: a file laid by the migration ladder, rows written with
// the statements the write path uses, and a cold file read through its own connection.
#include "temporal/archive_ledger.h"

#include <fmt/format.h>

#include <array>

#include "schema/migrations.h"
#include "sqlite/value.h"
#include "temporal/snapshot.h"

namespace orlith::testing {

namespace {
}

// Pads the second to two digits, so sec(5) gives "2024-01-01T00:00:05.000000Z" and sec(30) gives
// the ":30" stamp the archive tests use as their cutoff.
std::string sec(int second) { return fmt::format("2024-01-01T00:00:{:02}.000000Z", second); }

// The last call writes a second version of the a>b key under a later recorded_at. The key then
// holds two versions, and only the newer one carries a closing valid_to.
void abc_history(ArchiveLedger& l) {
  l.concept_row("a", sec(1));
  l.concept_row("b", sec(1));
  l.concept_row("c", sec(1));
  l.link_row("a", "b", sec(1));
  l.link_row("b", "c", sec(2));
  l.link_row("a", "b", sec(3), sec(30));
}

// The parameters take `to` and `branch` before `from`, so callers can drop them from the right.
// The aggregate is filled in its own order: source, target, type, from, to, branch.
temporal::replay::EdgeBelief rel(std::string source, std::string target, std::string to, std::string branch,
                                 std::string from) {
  return {std::move(source), std::move(target), "REL", std::move(from), std::move(to), std::move(branch)};
}

// Both files sit in the same temporary directory. Only the hot file is opened and migrated here,
// so the cold file exists only once something creates it.
ArchiveLedger::ArchiveLedger() : path_(dir_.file("ledger.db")), cold_path_(dir_.file("ledger.cold.db")) {
  reopen();
  ORLITH_ASSERT_OK(schema::migrations::run(conn_));
}

// Replaces conn_ with a fresh connection. ReadWriteCreate lets the first call create the file, and
// each new connection gets the default ledger configuration.
void ArchiveLedger::reopen() {
  conn_ = ORLITH_ASSERT_OK(sqlite::Connection::open(path_, sqlite::OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(conn_.configure_ledger({}));
}

void ArchiveLedger::concept_row(std::string_view id, std::string_view stamp, std::string_view branch) {
  // The array order matches ?1..?5. The title is derived from the id ("a" becomes "title a"),
  // valid_from is always kValidFrom, and the content is the literal 'body'.
  const std::array<sqlite::Value, 5> p{std::string(id), "title " + std::string(id), std::string(kValidFrom),
                                       std::string(stamp), std::string(branch)};
  ORLITH_ASSERT_OK(conn_.execute(
      "INSERT INTO concepts (id, title, content, valid_from, recorded_at, branch_id) "
      "VALUES (?1, ?2, 'body', ?3, ?4, ?5)",
      p));
}

void ArchiveLedger::retire_concept(std::string_view id, std::string_view stamp, std::string_view valid_to) {
  const std::array<sqlite::Value, 3> p{std::string(id), std::string(stamp), std::string(valid_to)};
  // The WHERE clause matches on id alone, so every row with that id is touched, whatever its
  // branch.
  ORLITH_ASSERT_OK(
      conn_.execute("UPDATE concepts SET retired = 1, recorded_at = ?2, valid_to = ?3 WHERE id = ?1", p));
}

void ArchiveLedger::link_row(std::string_view source, std::string_view target, std::string_view stamp,
                             std::string_view valid_to, std::string_view branch, std::string_view valid_from) {
  // valid_to binds to ?5 and branch to ?6, following the column list rather than the parameter
  // order. Weight and properties are fixed at 1.0 and '{}'.
  const std::array<sqlite::Value, 6> p{std::string(source), std::string(target), std::string(valid_from),
                                       std::string(stamp),  std::string(valid_to), std::string(branch)};
  ORLITH_ASSERT_OK(conn_.execute(
      "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, valid_to, weight, properties, "
      "branch_id) VALUES (?1, ?2, 'REL', ?3, ?4, ?5, 1.0, '{}', ?6)",
      p));
}

void ArchiveLedger::fork(std::string_view branch, std::string_view parent, std::string_view at) {
  const std::array<sqlite::Value, 3> p{std::string(branch), std::string(parent), std::string(at)};
  // ?3 fills both the third and the fourth column with the fork instant.
  ORLITH_ASSERT_OK(conn_.execute("INSERT INTO branches VALUES (?1, ?2, ?3, ?3)", p));
}

void ArchiveLedger::annotate(std::string_view concept_id) {
  const std::array<sqlite::Value, 1> p{std::string(concept_id)};
  ORLITH_ASSERT_OK(conn_.execute(
      "INSERT INTO analytics_annotations VALUES (?1, 'rank', '1', '2024-01-01T00:00:00.000000Z')", p));
}

void ArchiveLedger::embed(std::string_view concept_id) {
  // The table comes from no migration, so the first embed creates it and the flag keeps later
  // calls to plain inserts.
  if (!embeddings_laid_) {
    ORLITH_ASSERT_OK(conn_.execute(
        "CREATE TABLE embeddings_m (concept_id TEXT PRIMARY KEY REFERENCES concepts(id), embedding BLOB)"));
    embeddings_laid_ = true;
  }
  const std::array<sqlite::Value, 1> p{std::string(concept_id)};
  ORLITH_ASSERT_OK(conn_.execute("INSERT INTO embeddings_m VALUES (?1, x'00000000')", p));
}

temporal::snapshot::Provenance ArchiveLedger::provenance(const std::string& instant) {
  // Reads the lineages of every branch, then picks the entry for `instant` with at().
  return ORLITH_ASSERT_OK(temporal::snapshot::LedgerLineages::read(conn_, std::nullopt)).at(instant);
}

std::filesystem::path ArchiveLedger::save_snapshot(const std::filesystem::path& dir,
                                                   const temporal::replay::MaterializedState& state) {
  // Provenance is taken at the state's own timestamp, so the saved snapshot describes the instant
  // it holds.
  return ORLITH_ASSERT_OK(temporal::snapshot::save_snapshot(dir, state, provenance(state.timestamp)));
}

std::int64_t ArchiveLedger::count(std::string_view sql) { return ORLITH_ASSERT_OK(conn_.query_int64(sql)); }

std::int64_t ArchiveLedger::cold_count(std::string_view sql) {
  // Opens without create, so the cold file must already exist. The connection closes on return
  // while the hot one stays open.
  auto cold = ORLITH_ASSERT_OK(sqlite::Connection::open(cold_path_, sqlite::OpenMode::ReadWrite));
  return ORLITH_ASSERT_OK(cold.query_int64(sql));
}

namespace {
std::string text_of(sqlite::Connection& conn, std::string_view sql) {
  auto value = ORLITH_ASSERT_OK(conn.query_value(sql));
  // NULL gives "", and so does any non-text result such as an integer.
  if (!value) return "";
  if (const auto* t = std::get_if<std::string>(&*value)) return *t;
  return "";
}
}  // namespace

std::string ArchiveLedger::text(std::string_view sql) { return text_of(conn_, sql); }

std::string ArchiveLedger::cold_text(std::string_view sql) {
  // Uses a fresh connection on each call, like cold_count.
  auto cold = ORLITH_ASSERT_OK(sqlite::Connection::open(cold_path_, sqlite::OpenMode::ReadWrite));
  return text_of(cold, sql);
}

}  // namespace orlith::testing
