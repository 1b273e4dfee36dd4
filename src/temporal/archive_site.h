// What lies at a ledger's archive path, judged from its metadata alone (links followed),
// and the refusal that names a path holding no archive database file for what it is.
// Nothing here opens the path: a FIFO or a device there would make an open or a read
// wait, and SQLite's ATTACH of one could block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/db_error.h"

namespace orlith::temporal::archive {

enum class SiteKind : std::uint8_t {
  Missing,     // nothing there, or a link to nothing
  Empty,       // a regular file of no bytes, which attaches as an empty database
  Database,    // a regular file with bytes in it: what is attached and read
  Directory,
  Special,     // a FIFO, a device or a socket
  Unreadable,  // its metadata cannot be read (no permission, a loop of links)
  Ledger,      // the ledger file itself, through a link or under a second name
};

struct ArchiveSite {
  SiteKind kind = SiteKind::Missing;
  // Special: what it is ("FIFO", "socket"); Unreadable: the system's words for why;
  // Ledger: the ledger's path. Empty otherwise.
  std::string detail;
};

// What lies at `archive`. `ledger` is the ledger's file name: a file with its device and
// inode is the ledger itself (an empty name, an in-memory ledger, matches nothing).
// Never fails.
ArchiveSite inspect_archive(const std::filesystem::path& archive, const std::string& ledger);

// ReplayCorrupt (seq 0) naming `archive` as what `site` says lies there, then `hint` (the
// hot log's horizon). For every kind but Database.
DbError site_refusal(const ArchiveSite& site, const std::filesystem::path& archive, std::string_view hint);

}  // namespace orlith::temporal::archive
