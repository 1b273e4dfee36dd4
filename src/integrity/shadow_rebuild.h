// The chunked shadow rebuild of `links_current`: a replacement table built in small
// steps, one per write-actor turn with ordinary writes between them, then caught up
// with the rows recorded meanwhile and swapped in by one short transaction.
//
// The catch-up sees every row recorded since the build began, but not the rows that an
// archive session, lineage archiving or rehydration took out of the ledger or put back.
// Such a session refuses the swap, whichever connection ran it: this handle's write
// actor counts its own in the archive epoch, and every session that commits in the
// ledger, on any connection of any process, lays and drops its marker table in the
// ledger's schema within its transaction (the delete guards look for it there), which
// moves the file's schema cookie (PRAGMA schema_version) by two each time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/db_error.h"
#include "sqlite/connection.h"

namespace orlith::integrity::shadow {

// The table the build fills; `links_current`'s columns, key, checks and foreign key,
// with no index and no trigger until it is swapped in.
inline constexpr std::string_view SHADOW_TABLE = "links_current_shadow";
// Distinct `source_id` values copied per fill: the most a fill holds the writer for.
inline constexpr std::uint64_t FILL_BATCH = 256;
// The watermark of a build that began on an empty `links`: earlier than any stamp.
inline constexpr std::string_view EMPTY_WATERMARK = "0001-01-01T00:00:00.000000Z";

// The request of one step, as the driver sends it to the write actor.
struct Begin {
  bool operator==(const Begin&) const = default;
};
struct Fill {
  std::optional<std::string> cursor;  // the highest source_id copied; none for the first fill
  // The build's schema cookie as Begun returned it; none copies without the test.
  std::optional<std::int64_t> schema_cookie;
  bool operator==(const Fill&) const = default;
};
struct Swap {
  std::string watermark;  // all three as Begun returned them
  std::uint64_t epoch = 0;
  std::int64_t schema_cookie = 0;
  bool operator==(const Swap&) const = default;
};
using ShadowStep = std::variant<Begin, Fill, Swap>;

// The answer of one step.
struct Begun {
  std::string watermark;   // the newest links.recorded_at when the build began
  std::uint64_t epoch = 0;  // the archive epoch when the build began
  std::int64_t schema_cookie = 0;  // the ledger file's schema cookie once the shadow table was laid
  bool operator==(const Begun&) const = default;

  // The swap step of this build.
  Swap to_swap() const { return Swap{watermark, epoch, schema_cookie}; }
};
struct Filled {
  std::optional<std::string> next;  // the highest source_id this fill copied; none ends the fills
  bool operator==(const Filled&) const = default;
};
struct Swapped {
  std::uint64_t rows = 0;  // rows of the new links_current
  bool operator==(const Swapped&) const = default;
};
using ShadowOutcome = std::variant<Begun, Filled, Swapped>;

// The creation statement of the shadow table: `links_current`'s own, renamed.
std::string shadow_ddl();

// Drops what an unfinished build left, lays an empty shadow table and reads the
// watermark and the schema cookie; each statement commits by itself. `epoch` is the
// actor's archive epoch, handed back in Begun. Failures are Engine.
Result<Begun> begin(sqlite::Connection& conn, std::uint64_t epoch);

// Copies into the shadow table the latest belief of every key, on every lineage, of the
// next FILL_BATCH source identifiers after `cursor` in text order, in one immediate
// transaction. Filled without `next` when none remains; then nothing is copied. With the
// build's `schema_cookie`, a cookie that moved since (a session as at the swap, or
// another connection's build that laid the shadow table afresh) drops the shadow table,
// copies nothing and is RebuildInterrupted; a build whose table was dropped so ends
// alike at its next step. Failures are Engine (also when no shadow table exists).
Result<Filled> fill_chunk(sqlite::Connection& conn, const Fill& step);

// In one immediate transaction. When `current_epoch` differs from the build's epoch, or
// the schema cookie from the one the build began with, an archive session, lineage
// archiving or rehydration (of this handle or of any other connection) deleted or
// moved rows the catch-up cannot see: the shadow table is dropped and the result is
// RebuildInterrupted, counting the sessions by the larger of the two measures (Engine
// when the drop fails). Any other change of the ledger's schema meanwhile (a model
// registered, the file's first statistics) moves the cookie too and is refused alike:
// the build cannot tell it from a session, and a refusal only costs a re-run.
// Otherwise: re-projects every key written at or after the watermark, replaces
// links_current by the shadow table, lays its indexes and its two triggers again, and
// answers its row count. Any failure rolls all of it back (links_current as it was,
// the shadow table kept) and is Engine.
Result<Swapped> swap(sqlite::Connection& conn, const Swap& build, std::uint64_t current_epoch);

// Deletes lineage `branch`'s rows from a shadow table under construction, when there is
// one, inside the caller's transaction. Lineage archiving calls it before it deletes the
// lineage record, which those rows would otherwise hold by their foreign key, refusing
// the archiving for as long as a build is under way. The build loses nothing it needs:
// the archiving raises the epoch, so its swap refuses. Failures are Engine.
Result<void> forget_lineage(sqlite::Connection& conn, std::string_view branch);

}  // namespace orlith::integrity::shadow
