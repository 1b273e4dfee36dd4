// Snapshot files this process found unusable for what their own bytes hold (damage, a
// foreign or other-version format), remembered by path and identity: while the file at
// a path is unchanged it fails the same way, so its failure is given again without a
// second read. A file replaced, rewritten or touched has another identity and is read
// afresh. Failures that depend on the moment (a read error) or on the ledger (its size
// bound, its lineages) are not remembered.
//
// The memory is the process's, shared by every handle and thread, and holds the most
// recent kCapacity rejections; an older one is forgotten and costs one more read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "error/db_error.h"
#include "temporal/snapshot_file.h"

namespace orlith::temporal::snapshot::rejections {

inline constexpr std::size_t kCapacity = 256;

// The failure remembered for the file at `path` with `identity`, if any.
std::optional<DbError> recall(const std::filesystem::path& path, const FileIdentity& identity);

// Remembers `error` as the failure of the file at `path` with `identity`.
void remember(const std::filesystem::path& path, const FileIdentity& identity, const DbError& error);

}  // namespace orlith::temporal::snapshot::rejections
