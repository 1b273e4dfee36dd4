// The size bound of a ledger's snapshots, and the measure of what the ledger stores.
//
// Why eight times the stored bytes, with 64 KiB beside, bounds both the record and the
// provenance of any snapshot this build writes for the ledger (grammars in
// snapshot_codec.h):
//
//  - A state holds at most one entry per log row: a fold keeps the newest row of each
//    key, and laying a later fold over an anchor keeps one entry per key, so every
//    concept and edge of a state is a copy of its own row's values.
//  - A concept entry is 41 bytes of lengths and tags, its row's entity id twice (key
//    and id), and title, content and model decoded from the row's payload; an edge
//    entry is 48 bytes of lengths, five texts decoded from the payload and the row's
//    lineage (or "main" for an archive written before lineages). Decoding JSON never
//    lengthens a text, so an entry takes at most 52 bytes and twice the texts of its row.
//  - SQLite keeps those texts in the row's cell, beside at least 11 bytes of its own
//    (the cell pointer, the cell's size and rowid, a record header of a byte and one per
//    column, and the log has six or seven), so an entry takes at most eight times the
//    bytes its row occupies.
//  - The provenance's marks are the rows of `branches`: 16 bytes of lengths and two
//    texts of a row whose cell keeps at least 9 bytes beside them, and the ledger's
//    stamp is the trunk's mark once more; again within eight times those rows.
//  - The rest is fixed fields (33 bytes of the record, 24 of the provenance) and the two
//    instants, canonical stamps of 27 bytes; 64 KiB covers them with room to spare.
//
// Every row lies in the ledger's pages or the archive's file. The payload is the record
// compressed, at worst ZSTD_COMPRESSBOUND of it, and the file is the 42 bytes of header
// and length field, the provenance and the payload.
#include "temporal/snapshot_bound.h"

#include <zstd.h>

#include <string>
#include <string_view>
#include <system_error>

#include "error/try.h"

namespace orlith::temporal::snapshot {
namespace {

constexpr std::uint64_t kBytesPerStoredByte = 8;
constexpr std::uint64_t kFixedAllowance = 64 << 10;
constexpr std::uint64_t kHeaderAndLengthField = 38 + 4;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The pages of the main database as this connection's view has them, WAL included.
constexpr std::string_view kPageBytes = "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()";

std::uint64_t file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

SnapshotBound SnapshotBound::for_stored(std::uint64_t stored) {
  if (stored > (kMax - kFixedAllowance) / kBytesPerStoredByte) return none();
  const std::uint64_t plain = stored * kBytesPerStoredByte + kFixedAllowance;
  // ZSTD_COMPRESSBOUND adds under 1%: no overflow below the guard above, whose limit
  // lies far beyond any file.
  const std::uint64_t payload = ZSTD_COMPRESSBOUND(plain);
  return SnapshotBound{saturating_add(saturating_add(kHeaderAndLengthField, plain), payload), plain};
}

Result<std::uint64_t> stored_bytes(sqlite::Connection& conn, const std::optional<std::filesystem::path>& archive) {
  ORLITH_ASSIGN_OR_RETURN(auto pages, conn.query_int64(kPageBytes));
  std::uint64_t stored = pages > 0 ? static_cast<std::uint64_t>(pages) : 0;
  if (archive) {
    stored = saturating_add(stored, file_bytes(*archive));
    stored = saturating_add(stored, file_bytes(archive->string() + "-wal"));
  }
  return stored;
}

}  // namespace orlith::temporal::snapshot
