// Names of SQLite's storage classes, for messages.
#include "sqlite/value.h"

namespace orlith::sqlite {

const char* column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "integer";
    case ColumnType::Real: return "real";
    case ColumnType::Text: return "text";
    case ColumnType::Blob: return "blob";
    case ColumnType::Null: return "null";
  }
  return "unknown";
}

}  // namespace orlith::sqlite
