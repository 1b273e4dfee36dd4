// Look-ups in the generated range tables (scripts/unicode_tables.py writes them from
// the Unicode data files).
#include "util/unicode.h"

#include <algorithm>
#include <iterator>
#include <span>

namespace orlith::util::unicode {

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "util/unicode_tables.inc"

bool in(std::span<const CodePointRange> table, char32_t cp) {
  auto after = std::upper_bound(table.begin(), table.end(), cp,
                                [](char32_t c, const CodePointRange& range) { return c < range.first; });
  return after != table.begin() && cp <= std::prev(after)->last;
}

}  // namespace

bool is_alphanumeric(char32_t cp) { return in(kAlphanumeric, cp); }

bool is_white_space(char32_t cp) { return in(kWhiteSpace, cp); }

}  // namespace orlith::util::unicode
