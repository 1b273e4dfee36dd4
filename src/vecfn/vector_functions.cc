// Placeholder until the vector functions land.
#include "vecfn/vector_functions.h"

#include <sqlite3.h>

namespace orlith::vecfn {

int register_vector_functions(sqlite3*) { return SQLITE_OK; }

}  // namespace orlith::vecfn
