// A value as SQLite stores it: null, integer, real, text or blob.
#pragma once

#include <cstdint>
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

}  // namespace orlith::sqlite
