// Whether a ledger may take what lies at its archive path for the history it moved out.
// Its log knows how much left it: seq_id comes from AUTOINCREMENT, so the highest one
// ever issued less the hot log's row count is the number of log rows moved out (by
// sessions and lineage archiving alike), and log_integrity marks whether any row ever
// was. While either says so, an archive missing, emptied, replaced or short of those
// rows would have every past read answer without them, and a session would lay it as a
// new archive and take it for good; so it is refused, as a missing one is, naming the
// rows it lacks. A session can also move concepts out without a log row: the hot log
// then still names a concept no hot row holds. Past reads need nothing of such an
// archive, but rehydration would find the concepts gone and a session would lay a new
// archive over them, so those two refuse it. A ledger that never moved anything out
// needs nothing from its archive: a file without a log then reads as an empty archive.
// The ledger file itself is never an archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "error/db_error.h"
#include "error/try.h"
#include "sqlite/connection.h"
#include "temporal/archive_cold.h"

namespace orlith::temporal::archive {

// What the caller does with the archive once attached.
enum class ArchiveUse : std::uint8_t {
  Read,   // rehydration: where no archive lies, there is nothing to take out of it
  Write,  // sessions: a missing or empty file is laid as a new archive
};

// Before `use` attaches the archive at `path` on the ledger's connection `conn`: true
// when it is to be attached, false when no archive lies there (nothing, an empty file,
// no regular file) and this ledger never moved anything out, so a reader finds nothing
// (a writer is never answered false). ReplayCorrupt (seq 0) naming the path for what it
// is (archive_site.h), with the hot log's horizon, when it is the ledger file itself;
// when no archive lies there and this ledger moved log rows or concepts out (the
// concepts are looked for only then); and for a writer, when it is no regular file at
// all. Engine when the ledger's log cannot be counted.
Result<bool> admit_archive(sqlite::Connection& conn, const std::filesystem::path& path, ArchiveUse use);

// On the ledger's connection `conn` with the archive attached as `cold`: nothing when
// the archive's log holds every log row this ledger moved out, or it never moved one;
// rows that are still hot (a move cut short between its two commits left them in both
// files) are owed by no archive. Otherwise ReplayCorrupt (seq 0) naming the file, what
// it lacks (no log at all, or how many of the moved rows it holds), which rows neither
// file holds (archive_gaps.h) and that putting back the archive file holding them
// restores the past, with the hot log's horizon. An archive found whole is remembered
// with the count of rows moved out (archive_vouched.h) and, while it is the same file
// unchanged and the count the same, not counted again. Engine when a count fails.
Result<void> check_archive_whole(sqlite::Connection& conn);

// After check_archive_whole, for rehydration and sessions: nothing when the attached
// archive has a log, or this ledger moved no concept out; ReplayCorrupt (seq 0) naming
// the file, which holds no log though concepts were moved into it, otherwise. Engine
// when a read fails.
Result<void> check_archive_laid(sqlite::Connection& conn);

// After a session on the attached archive succeeded: the archive was whole when the
// session began, the session added rows to it or took concepts out, and the ledger
// gave up only rows the archive holds, so it is whole still and remembered so in its
// new state, with the ledger's new count of moved rows. Never fails.
void vouch_for_archive(sqlite::Connection& conn);

// A session that writes into the archive at `path`, in the order that keeps the
// archive honest: the path admitted (ArchiveUse::Write), the archive attached,
// `session` run, the archive remembered whole after a success, and detached whatever
// the outcome (`operation` names the caller in a failed detach's WARN line).
template <class Session>
auto writing_session(sqlite::Connection& conn, const std::filesystem::path& path, std::string_view operation,
                     Session&& session) -> decltype(session()) {
  ORLITH_TRY(admit_archive(conn, path, ArchiveUse::Write));
  ORLITH_TRY(attach_cold(conn, path));
  auto result = std::forward<Session>(session)();
  if (result) vouch_for_archive(conn);
  detach_cold(conn, operation);
  return result;
}

}  // namespace orlith::temporal::archive
