// Lineage names from Python. A name is always bound, never spliced, so the rule is
// about readability: a trailing blank would make a second, append-only lineage that
// prints exactly like the first.
#pragma once

#include <string>

#include "branch/branch.h"

namespace orlith::py_binding::branch {

// The BranchId for `text` (UTF-8): 1 to 128 bytes, no control character (below
// U+0020, U+007F to U+009F), no Unicode whitespace at either end. Otherwise raises
// InvalidBranchIdError. Whether the lineage exists is the engine's question.
orlith::branch::BranchId branch_id(std::string text);

}  // namespace orlith::py_binding::branch
