// The identifier rule for concepts and edge endpoints: any non-empty text without the
// vertical bar, which joins the parts of transaction-log entity keys ("src|dst|TYPE|from"),
// so an identifier carrying one would make such a key ambiguous.
#pragma once

#include <string_view>

#include "error/db_error.h"

namespace orlith::util::ids {

// Succeeds for a valid identifier; otherwise InvalidId with the text as given and the
// reason "identifier is empty", the reserved-character reason, or the NUL reason: the
// log's payloads are read back through SQLite's JSON functions, which stop at U+0000,
// so such an identifier would read back as a different one.
Result<void> validate_id(std::string_view id);

}  // namespace orlith::util::ids
