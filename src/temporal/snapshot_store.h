// The snapshot directory beside a ledger: which entries are snapshots, the newest
// anchor on disk, and retention. The store keeps no index; a directory listing is
// the whole truth, and retention reads only the 38-byte headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "error/db_error.h"

namespace orlith::temporal::snapshot {

// Snapshots kept whatever their age: the highest anchor sequences.
inline constexpr std::size_t kKeepNewest = 5;
// Calendar days, ending at the latest creation day found, that keep their newest snapshot.
inline constexpr std::int64_t kKeepDays = 30;

// The largest anchor among the snapshot names in `dir` (headers are not read); 0 when
// the directory cannot be listed or holds none. Never fails.
std::int64_t newest_anchor_on_disk(const std::filesystem::path& dir);

// A snapshot file found by its name.
struct SnapshotFile {
  std::int64_t seq;
  std::filesystem::path path;
};

// The snapshot files of `dir` (by name; headers are not read), highest anchor first,
// files of one anchor in listing order. A directory that cannot be listed lists
// nothing; a listing that breaks off lists what it had reached. Never fails.
std::vector<SnapshotFile> snapshots_newest_first(const std::filesystem::path& dir);

// Applies retention to `dir` and returns how many snapshot files it removed. Keeps the
// five highest anchors and, for each of the 30 days ending at the latest creation day,
// that day's highest anchor; removes the temporary files of saves that no writer holds
// any longer (snapshot_temp.h), never one being written, and nothing else that is not a
// snapshot. A missing directory is not an error (0); one that cannot be listed is
// `ReplayCorrupt` with seq 0.
error::Result<std::uint64_t> cleanup_expired_snapshots(const std::filesystem::path& dir);

}  // namespace orlith::temporal::snapshot
