// One line per fallible step: the two macros that pass a failed std::expected up to the
// caller (g++ 12's std::expected has no and_then or transform). A sqlite::Error passed
// up from a function returning Result becomes a DbError through DbError's converting
// constructor, the one spelling of that conversion.
#pragma once

#include <expected>
#include <utility>

#define ORLITH_TRY_CONCAT_INNER(a, b) a##b
#define ORLITH_TRY_CONCAT(a, b) ORLITH_TRY_CONCAT_INNER(a, b)

// ORLITH_TRY(expr): evaluates `expr` (any std::expected) once; on failure returns its
// error from the enclosing function, otherwise discards the value. One statement, so it
// may stand as the body of an unbraced if.
#define ORLITH_TRY(expr) ORLITH_TRY_IMPL(ORLITH_TRY_CONCAT(orlith_try_, __COUNTER__), expr)
#define ORLITH_TRY_IMPL(tmp, expr)                                 \
  if (auto tmp = (expr); !tmp) return std::unexpected(std::move(tmp).error()); \
  else (void)0

// ORLITH_ASSIGN_OR_RETURN(lhs, expr): evaluates `expr` once; on failure returns its
// error from the enclosing function, otherwise moves its value into `lhs`, which may
// declare a variable (`auto tx`, `const auto& rows`). Two statements: the declared
// variable lives on after it, so it cannot be the body of an unbraced if.
#define ORLITH_ASSIGN_OR_RETURN(lhs, expr) \
  ORLITH_ASSIGN_OR_RETURN_IMPL(ORLITH_TRY_CONCAT(orlith_result_, __COUNTER__), lhs, expr)
#define ORLITH_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)          \
  auto tmp = (expr);                                          \
  if (!tmp) return std::unexpected(std::move(tmp).error());   \
  lhs = std::move(*tmp)
