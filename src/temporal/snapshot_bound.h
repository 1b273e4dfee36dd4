// The most a snapshot of a ledger can take, from what the ledger stores. A file named
// like a snapshot that is larger was not written for this ledger, and is refused on
// its size before a byte of it is read or a byte allocated for it: a sparse junk file
// of gigabytes costs one fstat, not a read of gigabytes into memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::temporal::snapshot {

struct SnapshotBound {
  // The whole file.
  std::uint64_t file = std::numeric_limits<std::uint64_t>::max();
  // The record before compression, and the provenance block, each.
  std::uint64_t plain = std::numeric_limits<std::uint64_t>::max();

  // No bound: every size passes. What a file read without a ledger is held to.
  static SnapshotBound none() { return {}; }
  // The bound of a ledger whose rows take `stored` bytes in all (derivation in the .cc).
  static SnapshotBound for_stored(std::uint64_t stored);

  bool operator==(const SnapshotBound&) const = default;
};

// The bytes that hold the ledger's rows: the pages of the database on `conn` as its
// connection sees them (the WAL's included), and the archive file at `archive` with
// its WAL, when given and present. Engine when the page count cannot be read.
Result<std::uint64_t> stored_bytes(sqlite::Connection& conn, const std::optional<std::filesystem::path>& archive);

}  // namespace orlith::temporal::snapshot
