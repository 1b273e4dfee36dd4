// The temporary files of snapshot saves. Several writers (handles, processes) may save
// into one directory at once, often the same anchor, so each save writes a file whose
// name no other save uses, and holds an advisory lock on it from its creation until it
// is published: a clean-up removes a temporary file only when it can take that lock,
// which the kernel frees when its writer ends in any way, kill -9 included.
//
//   temporary name := <file_name stem> "." writer ".tmp"     e.g. 0000000000000000042.snap.4711-3.tmp
//   writer         := process id "-" save number within the process
//
// Saves of builds before these names wrote "<stem>.tmp" (0000000000000000042.snap.tmp)
// and took no lock; such a file is recognised too, and removed as abandoned.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "temporal/snapshot_file.h"

namespace orlith::temporal::snapshot {

// The temporary name of the `save`-th save of process `pid` of anchor `seq_anchor`.
std::string temp_file_name(std::int64_t seq_anchor, std::int64_t pid, std::uint64_t save);

// Whether the final component of `path` is a temporary name of a snapshot save, of
// this build or of an earlier one.
bool is_temp_file_name(const std::filesystem::path& path);

// A temporary file created for one save, locked by it.
struct TempFile {
  FileDescriptor fd;  // open for writing; closing it gives up the lock
  std::filesystem::path path;
};

// Creates a new temporary file for anchor `seq_anchor` in `dir` (which must exist),
// never one that exists already, and takes its lock. The errno of the last failure
// when no file could be made.
std::expected<TempFile, int> create_temp_file(const std::filesystem::path& dir, std::int64_t seq_anchor);

// Removes the temporary file at `path` when no save holds it: a regular file (not
// followed through a link) whose lock can be taken at once. A file whose lock is held,
// or on a file system that keeps no locks, is left alone. Returns whether it was
// removed; failures are not reported (the next clean-up tries again).
bool remove_if_abandoned(const std::filesystem::path& path);

}  // namespace orlith::temporal::snapshot
