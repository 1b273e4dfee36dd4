// Rehydration from the cold archive. The full-text insert trigger indexes each
// reinserted concept under its rowid_pk. A concept given a new key leaves nothing to
// clean up under its old one: the delete trigger removed that entry when the concept
// was archived, and the old key's present entry belongs to another concept.
//
// A concept of an archived lineage whose name was forked again is taken in by the new
// lineage as a belief it learns now: its row is stamped with the rehydration's stamp
// and logged there, so the new lineage's reads show it from that stamp on and never
// before; the earlier lineage's rows, its log included, stay in the archive, which no
// view of a living lineage reads (archive::LIVE_LINEAGE_ROW).
#include "temporal/rehydrate.h"

#include <array>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/try.h"
#include "sqlite/value.h"
#include "temporal/archive_steps.h"
#include "temporal/archive_cold.h"
#include "temporal/archive_identity.h"
#include "temporal/archive_trust.h"
#include "util/template_fill.h"

namespace orlith::temporal::archive {

namespace {

constexpr std::string_view kLineageColumn = "branch_id";
// A cold file written before lineages holds only trunk concepts.
constexpr std::string_view kLegacyLineageColumn = "'main' AS branch_id";
// The same lineage as an expression, for the living-lineage test, whose subquery has
// a branch_id of its own: the cold row's columns are qualified there.
constexpr std::string_view kLineageValue = "c.branch_id";
constexpr std::string_view kLegacyLineageValue = "'main'";
// Column 10 tells whether the concept's lineage lives now (archive::LIVE_LINEAGE_ROW):
// not when it was archived, nor when its name was forked again after the concept was
// archived, since the concept then belongs to the earlier lineage of that name.
// Column 11 tells whether its lineage's name is registered now, which tells those two
// apart.
constexpr std::string_view kReadCold =
    "SELECT rowid_pk, id, title, content, embedding_model, valid_from, valid_to, recorded_at, retired, {}, {}, {} "
    "FROM cold.concepts c WHERE id IN ({})";
constexpr std::string_view kNameRegistered = "EXISTS (SELECT 1 FROM main.branches named WHERE named.branch_id = {})";
constexpr std::string_view kStamp = "c.recorded_at";
constexpr std::string_view kKeyTaken = "SELECT COUNT(*) FROM concepts WHERE rowid_pk = ?1";
// The ledger holding the archived row itself: a rehydration cut short between the
// ledger's commit and the archive's leaves the concept in both files, and the next one
// only has to take it out of the archive (inserting it again would break the key).
constexpr std::string_view kHeldHot =
    "SELECT COUNT(*) FROM concepts WHERE id = ?1 AND recorded_at = ?2 AND branch_id = ?3";
// The same for a concept a lineage forked again took in: its hot row bears the stamp
// of the rehydration that was cut short, so the stored values identify it. Every hot
// row of the name is the living lineage's, archiving having taken the earlier one's.
constexpr std::string_view kHeldTakenIn =
    "SELECT COUNT(*) FROM concepts WHERE id = ?1 AND branch_id = ?2 AND title = ?3 AND content = ?4 "
    "AND embedding_model IS ?5 AND valid_from = ?6 AND valid_to = ?7 AND retired = ?8";
constexpr std::string_view kCountHasARow = "COUNT(*) always returns a row";
constexpr std::string_view kInsertWithKey =
    "INSERT INTO concepts (rowid_pk, id, title, content, embedding_model, valid_from, valid_to, recorded_at, "
    "retired, branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr std::string_view kInsertNewKey =
    "INSERT INTO concepts (id, title, content, embedding_model, valid_from, valid_to, recorded_at, retired, "
    "branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kDeleteCold = "DELETE FROM cold.concepts WHERE id IN ({})";

DbError engine(const sqlite::Error& error) { return DbError(error); }

// "?, ?, ?" for `n` parameters.
std::string question_marks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

std::vector<sqlite::Value> as_values(std::span<const std::string> ids) {
  return std::vector<sqlite::Value>(ids.begin(), ids.end());
}

// Assigns `out` from `read`, or passes its failure on.
template <class T>
sqlite::Result<void> take(sqlite::Result<T> read, T& out) {
  if (!read) return std::unexpected(read.error());
  out = std::move(*read);
  return {};
}

// One row of the cold read: column 1 the identifier, the ColdConcept in the others.
sqlite::Result<void> read_row(const sqlite::Statement& stmt, std::string& id, ColdConcept& c) {
  for (auto r : {take(stmt.text(1), id), take(stmt.int64(0), c.rowid_pk), take(stmt.text(2), c.title),
                 take(stmt.text(3), c.content), take(stmt.optional_text(4), c.embedding_model),
                 take(stmt.text(5), c.valid_from), take(stmt.text(6), c.valid_to), take(stmt.text(7), c.recorded_at),
                 take(stmt.int64(8), c.retired), take(stmt.text(9), c.branch_id)}) {
    if (!r) return r;
  }
  return {};
}

// Where a cold concept's lineage stands now.
enum class Home : std::uint8_t {
  Living,       // it lives: the concept comes back as it was archived
  ForkedAgain,  // an earlier lineage of a name forked again: the new lineage takes it in
  Forgotten,    // no lineage of that name is registered: refused
};

// A cold concept, where its lineage stands, and whether this session has looked at it
// yet.
struct Found {
  ColdConcept concept_row;
  Home home = Home::Forgotten;
  bool seen = false;
};

Result<std::unordered_map<std::string, Found>> read_cold(sqlite::Connection& conn, std::span<const std::string> ids) {
  ORLITH_ASSIGN_OR_RETURN(auto has_branch, cold_has_branch(conn, "concepts"));
  const std::string_view lineage = has_branch ? kLineageValue : kLegacyLineageValue;
  const std::string living = util::fill(LIVE_LINEAGE_ROW, {lineage, kStamp});
  const std::string registered = util::fill(kNameRegistered, {lineage});
  auto stmt = conn.prepare(util::fill(kReadCold, {has_branch ? kLineageColumn : kLegacyLineageColumn, living,
                                                  registered, question_marks(ids.size())}));
  if (!stmt) return std::unexpected(engine(stmt.error()));
  if (auto r = stmt->bind_all(as_values(ids)); !r) return std::unexpected(engine(r.error()));

  std::unordered_map<std::string, Found> found;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(engine(row.error()));
    if (!*row) return found;
    std::string id;
    Found f;
    if (auto r = read_row(*stmt, id, f.concept_row); !r) return std::unexpected(engine(r.error()));
    auto live = stmt->int64(10);
    if (!live) return std::unexpected(engine(live.error()));
    auto named = stmt->int64(11);
    if (!named) return std::unexpected(engine(named.error()));
    f.home = *live != 0 ? Home::Living : *named != 0 ? Home::ForkedAgain : Home::Forgotten;
    found.insert_or_assign(std::move(id), std::move(f));
  }
}

// The COUNT(*) that `sql` gives with `params`.
Result<std::int64_t> count_of(sqlite::Connection& conn, std::string_view sql, std::span<const sqlite::Value> params) {
  auto value = conn.query_value(sql, params);
  if (!value) return std::unexpected(engine(value.error()));
  if (!*value) return std::unexpected(engine(sqlite::Error::misuse(std::string(kCountHasARow))));
  const auto* count = std::get_if<std::int64_t>(&**value);
  if (!count) return std::unexpected(engine(sqlite::Error::misuse(std::string(kCountHasARow))));
  return *count;
}

sqlite::Value model_of(const ColdConcept& c) {
  return c.embedding_model ? sqlite::Value(*c.embedding_model) : sqlite::Value();
}

// Whether the ledger already holds the concept as this rehydration would bring it
// back, `home` saying how.
Result<bool> held_hot(sqlite::Connection& conn, const std::string& id, const ColdConcept& c, Home home) {
  if (home == Home::ForkedAgain) {
    const std::array<sqlite::Value, 8> row{id,           c.branch_id,  c.title,    c.content,
                                           model_of(c), c.valid_from, c.valid_to, c.retired};
    ORLITH_ASSIGN_OR_RETURN(auto count, count_of(conn, kHeldTakenIn, row));
    return count > 0;
  }
  const std::array<sqlite::Value, 3> row{id, c.recorded_at, c.branch_id};
  ORLITH_ASSIGN_OR_RETURN(auto count, count_of(conn, kHeldHot, row));
  return count > 0;
}

// The marker that keeps the concept log-insert trigger quiet, present or not as the
// next insert needs: a concept back on its living lineage is no new belief, and its
// history stays where archiving left it; one a lineage forked again takes in is new
// to that lineage, and its log row is how that lineage's past reads learn of it.
class LogTrigger {
 public:
  explicit LogTrigger(sqlite::Connection& conn) : conn_(conn) {}

  Result<void> quiet(bool want) {
    if (want == quiet_) return {};
    ORLITH_TRY(want ? create_marker(conn_) : drop_marker(conn_));
    quiet_ = want;
    return {};
  }

 private:
  sqlite::Connection& conn_;
  bool quiet_ = false;
};

// Reinserts one concept; true when it needed a new key.
Result<bool> reinsert(sqlite::Connection& conn, const std::string& id, const ColdConcept& c) {
  const std::array<sqlite::Value, 1> key{c.rowid_pk};
  ORLITH_ASSIGN_OR_RETURN(auto count, count_of(conn, kKeyTaken, key));

  const sqlite::Value model = model_of(c);
  if (count == 0) {
    const std::array<sqlite::Value, 10> row{c.rowid_pk,    id,          c.title,   c.content, model,
                                            c.valid_from, c.valid_to, c.recorded_at, c.retired, c.branch_id};
    if (auto r = conn.execute(kInsertWithKey, row); !r) return std::unexpected(engine(r.error()));
    return false;
  }
  const std::array<sqlite::Value, 9> row{id,         c.title,       c.content, model,      c.valid_from,
                                         c.valid_to, c.recorded_at, c.retired, c.branch_id};
  if (auto r = conn.execute(kInsertNewKey, row); !r) return std::unexpected(engine(r.error()));
  return true;
}

}  // namespace

Result<RehydrateReport> rehydrate_session(sqlite::Connection& conn, std::span<const std::string> ids,
                                          std::string_view stamp) {
  auto tx = sqlite::ImmediateTransaction::begin(conn);
  if (!tx) return std::unexpected(engine(tx.error()));
  LogTrigger log(conn);
  ORLITH_TRY(log.quiet(true));

  ORLITH_ASSIGN_OR_RETURN(auto cold, read_cold(conn, ids));

  RehydrateReport report;
  std::vector<std::string> back;
  for (const auto& id : ids) {
    const auto entry = cold.find(id);
    // Not archived, or not any more: nothing to bring back, nothing counted.
    if (entry == cold.end()) continue;
    const Home home = entry->second.home;
    if (home == Home::Forgotten) {
      return std::unexpected(DbError::branch_archived(entry->second.concept_row.branch_id, id));
    }
    ColdConcept c = entry->second.concept_row;
    if (home == Home::ForkedAgain) c.recorded_at = std::string(stamp);
    // Asked once per identifier, before this session inserts it: an identifier listed
    // twice still meets the key the second time.
    if (!entry->second.seen) {
      entry->second.seen = true;
      ORLITH_ASSIGN_OR_RETURN(auto held, held_hot(conn, id, c, home));
      if (held) {
        ++report.concepts_rehydrated;
        back.push_back(id);
        continue;
      }
    }
    ORLITH_TRY(log.quiet(home == Home::Living));
    ORLITH_ASSIGN_OR_RETURN(auto reassigned, reinsert(conn, id, c));
    if (reassigned) ++report.rowids_reassigned;
    ++report.concepts_rehydrated;
    back.push_back(id);
  }

  if (!back.empty()) {
    if (auto r = conn.execute(util::fill(kDeleteCold, {question_marks(back.size())}), as_values(back)); !r) {
      return std::unexpected(engine(r.error()));
    }
  }
  ORLITH_TRY(log.quiet(false));
  if (auto r = tx->commit(); !r) return std::unexpected(engine(r.error()));
  return report;
}

Result<RehydrateReport> rehydrate_with(sqlite::Connection& conn, std::span<const std::string> ids,
                                       const std::filesystem::path& archive_path,
                                       const std::function<Result<RehydrateReport>()>& session) {
  if (ids.empty()) return RehydrateReport{};
  ORLITH_ASSIGN_OR_RETURN(auto there, admit_archive(conn, archive_path, ArchiveUse::Read));
  if (!there) return RehydrateReport{};
  ORLITH_TRY(attach_cold(conn, archive_path));
  auto result = [&]() -> Result<RehydrateReport> {
    // Another ledger's archive is refused, and one short of the log rows this ledger
    // moved out; one without concepts has none to give back, unless it should have.
    ORLITH_ASSIGN_OR_RETURN(auto laid, readable_archive(conn, "concepts"));
    if (!laid) {
      ORLITH_TRY(check_archive_laid(conn));
      return RehydrateReport{};
    }
    return session();
  }();
  if (result) vouch_for_archive(conn);
  detach_cold(conn, "rehydrate");
  return result;
}

Result<RehydrateReport> rehydrate(sqlite::Connection& conn, std::span<const std::string> ids,
                                  const std::filesystem::path& archive_path, std::string_view stamp) {
  return rehydrate_with(conn, ids, archive_path, [&] { return rehydrate_session(conn, ids, stamp); });
}

}  // namespace orlith::temporal::archive
