// The audit statement: rows of links_current missing from the projection plus rows of
// the projection missing from links_current.
#include "integrity/audit.h"

#include "error/try.h"
#include "integrity/projection.h"

namespace orlith::integrity::audit {

namespace {

constexpr std::string_view kHead =
    "\n        WITH materialized AS (\n"
    "            SELECT source_id, target_id, edge_type, valid_from,\n"
    "                   valid_to, weight, properties, recorded_at, branch_id\n"
    "            FROM links_current\n"
    "        ),\n"
    "        projection AS (";
constexpr std::string_view kTail =
    ")\n"
    "        SELECT\n"
    "            (SELECT COUNT(*) FROM (\n"
    "                SELECT * FROM materialized EXCEPT SELECT * FROM projection))\n"
    "          + (SELECT COUNT(*) FROM (\n"
    "                SELECT * FROM projection EXCEPT SELECT * FROM materialized))\n"
    "    ";

}  // namespace

Result<std::uint64_t> audit_current(sqlite::Connection& conn) {
  std::string sql(kHead);
  sql.append(latest_belief_projection()).append(kTail);
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  ORLITH_ASSIGN_OR_RETURN(auto row, stmt.step());
  // A count that cannot be read is not "no drift": reporting 0 here would let a
  // rebuild prove itself with an audit that never looked.
  if (!row) return std::unexpected(DbError(sqlite::Error::misuse("the audit statement yielded no row")));
  ORLITH_ASSIGN_OR_RETURN(auto drift, stmt.int64(0));
  if (drift > 0) return std::unexpected(DbError::current_drift(static_cast<std::uint64_t>(drift)));
  return 0;
}

}  // namespace orlith::integrity::audit
