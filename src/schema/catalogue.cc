// Catalogue verification. The catalogue stores statements in its own normalised form
// (IF NOT EXISTS dropped, renamed tables quoted), so the checks compare names and a few
// named substrings, never whole statement texts.
#include "schema/catalogue.h"

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "error/try.h"
#include "schema/ddl.h"
#include "util/display.h"

namespace orlith::schema::catalogue {

namespace {

constexpr std::uint32_t kVersion = ddl::SCHEMA_VERSION;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The code point that starts at `text[i]`, with its byte count in `length`. A stored
// statement may hold any bytes; leniently, an invalid one reads as itself, one byte long.
char32_t decode(std::string_view text, std::size_t i, std::size_t& length) {
  char32_t cp = 0;
  length = util::display::decode_utf8(text, i, cp, util::display::Utf8Policy::Lenient);
  return cp;
}

// Letters and digits of every script count as part of a name. The classification
// comes from the C.UTF-8 locale, held privately so the process locale is untouched;
// without it, non-ASCII code points are taken as letters.
locale_t utf8_locale() {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8;
}

bool is_name_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  }
  if (utf8_locale() == static_cast<locale_t>(0)) return true;
  return iswalnum_l(static_cast<wint_t>(cp), utf8_locale()) != 0;
}

// Unicode's White_Space property, listed: the C library leaves out the no-break spaces.
bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The byte range of the first run of non-space code points in `text`, or an empty view.
std::string_view first_piece(std::string_view text) {
  std::size_t i = 0;
  std::size_t length = 1;
  while (i < text.size() && is_space(decode(text, i, length))) i += length;
  std::size_t stop = i;
  while (stop < text.size() && !is_space(decode(text, stop, length))) stop += length;
  return text.substr(i, stop - i);
}

std::string_view trim_to_name(std::string_view piece) {
  // Leading: step forward one code point at a time.
  std::size_t begin = 0;
  while (begin < piece.size()) {
    std::size_t length = 1;
    if (is_name_char(decode(piece, begin, length))) break;
    begin += length;
  }
  // Trailing: find the end of the last name character.
  std::size_t end = begin;
  for (std::size_t i = begin; i < piece.size();) {
    std::size_t length = 1;
    const bool keep = is_name_char(decode(piece, i, length));
    i += length;
    if (keep) end = i;
  }
  return piece.substr(begin, end - begin);
}

std::optional<std::string> name_after(std::string_view statement, std::string_view phrase) {
  std::string lowered(statement);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  const auto at = lowered.find(phrase);
  if (at == std::string::npos) return std::nullopt;
  std::string_view name = trim_to_name(first_piece(statement.substr(at + phrase.size())));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::string join(const std::vector<std::string>& items) {
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += ", ";
    joined += item;
  }
  return joined;
}

}  // namespace

std::vector<std::string> names_after(std::span<const std::string_view> statements, std::string_view phrase) {
  std::string lowered_phrase(phrase);
  std::transform(lowered_phrase.begin(), lowered_phrase.end(), lowered_phrase.begin(), ascii_lower);
  std::vector<std::string> names;
  for (std::string_view statement : statements) {
    if (auto name = name_after(statement, lowered_phrase)) names.push_back(std::move(*name));
  }
  return names;
}

std::vector<std::string> trigger_names() { return names_after(ddl::TRIGGERS, "create trigger if not exists "); }

std::vector<std::string> index_names() { return names_after(ddl::CREATE_INDICES, "create index if not exists "); }

bool has(std::span<const CatalogueRow> rows, std::string_view type, std::string_view name) {
  return std::any_of(rows.begin(), rows.end(), [&](const CatalogueRow& row) {
    return row.type == type && equals_ignoring_ascii_case(row.name, name);
  });
}

Result<void> verify(sqlite::Connection& conn) {
  std::vector<CatalogueRow> rows;
  {
    ORLITH_ASSIGN_OR_RETURN(
        auto stmt,
        conn.prepare("SELECT type, name, COALESCE(sql, '') FROM sqlite_master WHERE type IN ('table','trigger','index')"));
    while (true) {
      ORLITH_ASSIGN_OR_RETURN(auto row, stmt.step());
      if (!row) break;
      CatalogueRow entry;
      for (auto [column, field] : {std::pair{0, &entry.type}, std::pair{1, &entry.name}, std::pair{2, &entry.sql}}) {
        ORLITH_ASSIGN_OR_RETURN(auto text, stmt.text(column));
        *field = std::move(text);
      }
      rows.push_back(std::move(entry));
    }
  }

  std::vector<std::string> missing;
  for (std::string_view table : REQUIRED_TABLES) {
    if (!has(rows, "table", table)) missing.push_back(fmt::format("table {}", table));
  }
  for (const auto& trigger : trigger_names()) {
    if (!has(rows, "trigger", trigger)) missing.push_back(fmt::format("trigger {}", trigger));
  }
  for (const auto& index : index_names()) {
    if (!has(rows, "index", index)) missing.push_back(fmt::format("index {}", index));
  }
  if (!missing.empty()) {
    return std::unexpected(DbError::migration(
        kVersion, fmt::format("schema verification failed: the database is stamped v{} but is missing {}: {}",
                              kVersion, missing.size(), join(missing))));
  }

  std::string_view links_sql;
  for (const auto& row : rows) {
    if (row.type == "table" && equals_ignoring_ascii_case(row.name, "links")) {
      links_sql = row.sql;
      break;
    }
  }
  // The key must name branch_id: the batch paths stamp every row with one
  // recorded_at, so without it one edge key on two lineages in one batch collides.
  bool lineage_keyed = false;
  if (auto key = links_sql.find("PRIMARY KEY"); key != std::string_view::npos) {
    const auto columns = links_sql.substr(key + std::string_view("PRIMARY KEY").size());
    if (auto close = columns.find(')'); close != std::string_view::npos) {
      lineage_keyed = columns.substr(0, close).find("branch_id") != std::string_view::npos;
    }
  }
  if (!lineage_keyed && !links_sql.empty()) {
    return std::unexpected(DbError::migration(
        kVersion,
        fmt::format("schema verification failed: the database is stamped v{} but `links` is not keyed by lineage. "
                    "Its primary key must end in `branch_id` (v15); without it a batch asserting one edge key on two "
                    "lineages collides, because the batch paths share one `recorded_at` by contract. Upgrading "
                    "through the ladder rebuilds the table.",
                    kVersion)));
  }

  std::vector<std::string> bad_guards;
  for (std::string_view guard : DELETE_GUARDS) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const CatalogueRow& r) {
      return r.type == "trigger" && equals_ignoring_ascii_case(r.name, guard);
    });
    if (row == rows.end() || row->sql.find(ddl::ARCHIVE_SESSION_MARKER) == std::string::npos) {
      bad_guards.emplace_back(guard);
    }
  }
  if (!bad_guards.empty()) {
    return std::unexpected(DbError::migration(
        kVersion,
        fmt::format("schema verification failed: the database is stamped v{} but {} delete guard(s) do not probe "
                    "the archive-session marker: {}. A guard with the right name and a pre-v9 body refuses "
                    "archival it should permit; upgrading through the ladder replaces it.",
                    kVersion, bad_guards.size(), join(bad_guards))));
  }

  if (has(rows, "table", ddl::ARCHIVE_SESSION_MARKER)) {
    return std::unexpected(DbError::archive_session_leaked(std::string(ddl::ARCHIVE_SESSION_MARKER)));
  }
  return {};
}

}  // namespace orlith::schema::catalogue
