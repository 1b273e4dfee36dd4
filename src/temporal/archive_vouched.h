// Archives this process found whole (holding every log row their ledger moved out),
// remembered by ledger and archive file. Finding that out takes a pass over the cold
// log with a probe of the hot one per row, and past reads ask it on every cold fold;
// while the archive is the same file, unchanged, and its ledger has moved no more rows
// out, the answer stands, for the ledger gives up only rows the archive holds
// (archive_move.h). The count matters because another process may move rows into the
// archive and the file may then be put back as it was (a copy kept with its times, a
// backup restored in place): the file looks as remembered, but the ledger has given up
// rows it lacks. The count only grows (the log's seq_ids are never issued again), so an
// equal count is the same set of rows. The one way round it is by hand: a remembered
// archive moved aside untouched while sessions write into another file at its path,
// then moved back before the ledger moved anything more, is still taken as whole.
//
// A file is known by its device, inode, size and modification time, as the snapshot
// code knows a rejected file, and by the change counter of its database header: file
// times tick coarsely, and a change in place within one tick that keeps the size shows
// only there. An archive with a write-ahead log beside it holding frames is never
// remembered, its commits not all reaching the header.
//
// The memory is the process's, shared by every handle and thread, and holds the most
// recent kCapacity archives; an older one is forgotten and costs one more count.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sqlite/connection.h"
#include "temporal/snapshot_file.h"

namespace orlith::temporal::archive::vouched {

inline constexpr std::size_t kCapacity = 64;

// An archive file as attached to one ledger, and the state it is in.
struct Mark {
  dev_t ledger_device = 0;
  ino_t ledger_inode = 0;
  std::string archive;  // the path SQLite attached
  snapshot::FileIdentity file{};
  std::uint32_t changes = 0;  // the header's file change counter
  std::int64_t moved = 0;     // the log rows the ledger had moved out (archive_trust.h)

  bool operator==(const Mark&) const = default;
};

// The mark of the archive attached as `cold` on `conn`, its ledger having moved `moved`
// log rows out; none for an in-memory ledger, a path that names no regular file now, a
// header that cannot be read, or frames in a write-ahead log beside the archive. Never
// fails.
std::optional<Mark> mark_of(sqlite::Connection& conn, std::int64_t moved);

// Whether `mark` is the one remembered for its ledger and archive.
bool recall(const Mark& mark);

// Remembers `mark` for its ledger and archive, in place of the one before.
void remember(const Mark& mark);

}  // namespace orlith::temporal::archive::vouched
