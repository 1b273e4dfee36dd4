// The authorizer of the diagnostic connection and its pragma lists.
#include "connection/diagnostic_gate.h"

#include <algorithm>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orlith::connection {

namespace {

using Kind = sqlite::Access::Kind;

// Pragmas that report on the schema or the file; an argument names what to report on.
constexpr std::string_view kReportingPragmas[] = {
    "table_info",  "table_xinfo",       "table_list",      "index_list",  "index_info",
    "index_xinfo", "foreign_key_list",  "foreign_key_check", "integrity_check", "quick_check",
};

// Settings a caller may read. Given a value, each of them would change something.
constexpr std::string_view kReadableSettings[] = {
    "compile_options", "data_version",  "database_list", "schema_version", "user_version",
    "application_id",  "page_count",    "page_size",     "freelist_count", "encoding",
    "collation_list",  "function_list", "module_list",   "pragma_list",    "busy_timeout",
    "cache_size",
};

// Pragma names are matched without regard to ASCII case, as SQLite matches them.
bool same_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::any_of(names, [&](std::string_view listed_name) { return same_name(listed_name, name); });
}

struct OwnSetting {
  std::string name;
  std::string value;
};

bool allows_pragma(const sqlite::Access& access, std::span<const OwnSetting> own) {
  if (listed(kReportingPragmas, access.first)) return true;
  if (!access.second) return listed(kReadableSettings, access.first);
  // The engine's own settings, again, at the values it applies: a caller who writes
  // the same changes nothing.
  return std::any_of(own.begin(), own.end(), [&](const OwnSetting& setting) {
    return same_name(setting.name, access.first) && setting.value == *access.second;
  });
}

}  // namespace

void gate_reading_only(sqlite::Connection& conn, std::optional<std::int64_t> cache_size) {
  std::vector<OwnSetting> own{{"busy_timeout", fmt::format("{}", sqlite::kBusyTimeoutMs)}};
  if (cache_size) own.push_back({"cache_size", fmt::format("{}", *cache_size)});
  conn.set_authorizer([own = std::move(own)](const sqlite::Access& access) {
    switch (access.kind) {
      case Kind::Read:
      case Kind::Select:
      case Kind::Function:
      case Kind::Recursive:
      case Kind::Transaction:
      case Kind::Savepoint:
        return true;
      // A statement that writes is refused whole once prepared. SQLite also asks for
      // these while it sets up a table-valued function (pragma_table_info(), json_each()),
      // which writes nothing, so refusing them here would refuse those reads.
      case Kind::Insert:
      case Kind::Update:
      case Kind::Delete:
        return true;
      case Kind::Pragma:
        return allows_pragma(access, own);
      case Kind::Other:
        return false;
    }
    return false;
  });
}

}  // namespace orlith::connection
