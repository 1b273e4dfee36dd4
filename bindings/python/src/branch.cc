// The lineage-name check of the binding.
#include "branch.h"

#include <string_view>

#include "errors.h"
#include "util/display.h"

namespace orlith::py_binding::branch {
namespace {

constexpr std::size_t kMaxBytes = 128;

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Unicode's White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool acceptable(std::string_view text) {
  if (text.empty() || text.size() > kMaxBytes) return false;
  char32_t first = 0;
  char32_t last = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = util::display::decode_utf8(text, i, cp);
    if (len == 0) return false;  // a Python str always encodes cleanly; anything else is refused
    if (is_control(cp)) return false;
    if (i == 0) first = cp;
    last = cp;
    i += len;
  }
  return !is_white_space(first) && !is_white_space(last);
}

}  // namespace

orlith::branch::BranchId branch_id(std::string text) {
  if (!acceptable(text)) errors::raise_db_error(error::DbError::invalid_branch_id(std::move(text)));
  return orlith::branch::BranchId(std::move(text));
}

}  // namespace orlith::py_binding::branch
