// The oldest-hot-stamp read of windowed archiving.
#include "connection/archive_requests.h"

#include <array>

#include "util/template_fill.h"

namespace orlith::connection {

Result<std::optional<std::string>> oldest_hot_stamp(sqlite::Connection& reader, std::string_view cutoff) {
  std::optional<std::string> oldest;
  const std::array<sqlite::Value, 1> params{std::string(cutoff)};
  for (std::string_view table : kOldestStampTables) {
    auto value = reader.query_value(util::fill(kOldestHotStamp, {table}), params);
    if (!value) return std::unexpected(DbError::engine(value.error()));
    if (!*value) continue;
    const auto* text = std::get_if<std::string>(&**value);
    if (!text) continue;
    if (!oldest || *text < *oldest) oldest = *text;
  }
  return oldest;
}

}  // namespace orlith::connection
