// A value as SQLite stores it: null, integer, real, text or blob.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace orlith::sqlite {

struct Null {
  bool operator==(const Null&) const = default;
};

using Blob = std::vector<std::uint8_t>;

// The alternatives are in SQLite's own order of storage classes.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

enum class ColumnType { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

const char* column_type_name(ColumnType type);

// A count as a statement takes it. Counts are unsigned in the engine and signed in SQL;
// a count past the signed range asks for "everything" either way, so it is pinned to
// the largest one rather than wrapped into a negative number, which LIMIT reads as no
// limit and vector_top_k refuses.
constexpr std::int64_t sql_count(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace orlith::sqlite
