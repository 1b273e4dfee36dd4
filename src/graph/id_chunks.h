// Identifier lists read through `IN (...)` statements. A list is bound in chunks, and a
// chunk's statement has one of a few fixed sizes, so each text is compiled once per
// connection and then lent by its statement cache, whatever the list's length.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::graph::id_chunks {

// The most identifiers one statement binds.
inline constexpr std::size_t kMaxChunk = 400;

// Runs `statement` (a template whose one "{}" takes the numbered placeholders) over
// `ids` chunk by chunk and calls `row` on every row it yields, stopping at the first
// error. The places a chunk leaves unbound are null, and `IN` matches no row to a null.
Result<void> for_each_row(sqlite::Connection& conn, std::string_view statement, std::span<const std::string> ids,
                          const std::function<Result<void>(const sqlite::Statement&)>& row);

}  // namespace orlith::graph::id_chunks
