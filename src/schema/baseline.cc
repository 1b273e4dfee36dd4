// The baseline of a new ledger file: the version-18 statements in laying order.
#include "schema/baseline.h"

#include <array>
#include <span>
#include <string>

#include "error/try.h"
#include "schema/ddl.h"

namespace orlith::schema {

sqlite::Result<void> seed_root_branch(sqlite::Connection& conn, std::string_view laid_at) {
  const std::array<sqlite::Value, 1> params{std::string(laid_at)};
  return conn.execute(ddl::SEED_ROOT_BRANCH, params);
}

sqlite::Result<void> lay_baseline(sqlite::Connection& conn, std::string_view laid_at) {
  ORLITH_TRY(conn.execute(ddl::CREATE_BRANCHES));
  ORLITH_TRY(seed_root_branch(conn, laid_at));
  // The log-integrity row follows its table at once; its gap test reads the log and
  // sqlite_sequence, both empty here, so it lays (1, 0).
  for (std::string_view statement :
       {ddl::CREATE_CONCEPTS, ddl::CREATE_LINKS, ddl::CREATE_LINKS_CURRENT, ddl::CREATE_TRANSACTION_LOG,
        ddl::CREATE_ANALYTICS_ANNOTATIONS, ddl::CREATE_LOG_INTEGRITY, ddl::LAY_LOG_INTEGRITY_ROW,
        ddl::CREATE_CONCEPTS_FTS}) {
    ORLITH_TRY(conn.execute(statement));
  }
  using Statements = std::span<const std::string_view>;
  for (Statements indices : {Statements(ddl::CREATE_INDICES), Statements(ddl::READ_INDICES)}) {
    for (std::string_view statement : indices) {
      ORLITH_TRY(conn.execute(statement));
    }
  }
  for (std::string_view statement : ddl::TRIGGERS) {
    ORLITH_TRY(conn.execute(statement));
  }
  return {};
}

}  // namespace orlith::schema
