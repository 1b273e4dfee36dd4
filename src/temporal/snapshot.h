// One snapshot file: a `MaterializedState` behind a 38-byte header, so reconstruction
// can start from it and fold only the log after it. Snapshots are a cache: any file
// that fails to load is skipped by its readers, never trusted.
//
//   file       := header provenance_len:u32 provenance payload     (format 5, written)
//               | header payload                                   (format 4, still read)
//   header     := magic "ORLT"  format:u16  schema:u32=18  created:u64
//                 payload_len:u64  plain_len:u64  crc:u32          (38 bytes, little-endian)
//   provenance := ledger:text instant:text count:u64 (branch_id:text created_at:text)*
//   payload    := one zstd frame (level 3) of the record in snapshot_codec.h
//
// `created` is the state's own instant in microseconds since 1970 (0 when it does not
// parse or lies before 1970); only retention reads it. `crc` is zlib's CRC-32 of the
// 34 header bytes before it followed by every byte after the header. The provenance
// (snapshot_provenance.h) lies uncompressed in front of the payload, so a reader can
// tell whether a file may anchor its fold without reading the state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "error/db_error.h"
#include "temporal/snapshot_bound.h"
#include "temporal/snapshot_file.h"
#include "temporal/snapshot_provenance.h"
#include "temporal/state.h"

namespace orlith::temporal::snapshot {

// The log target of snapshot writing and retention.
inline constexpr std::string_view kLogTarget = "orlith::temporal::snapshot";

inline constexpr std::size_t kHeaderBytes = 38;
inline constexpr char kMagic[4] = {'O', 'R', 'L', 'T'};
inline constexpr std::uint16_t kFormatVersion = 5;
// Files of format 4 carry no provenance; they are still read, but anchor nothing.
inline constexpr std::uint16_t kProvenanceFreeFormat = 4;
inline constexpr std::uint32_t kSchemaVersion = 18;

// The header's fields after the magic, as stored.
struct Header {
  std::uint16_t format_version;
  std::uint32_t schema_version;
  std::uint64_t created;
  std::uint64_t payload_length;
  std::uint64_t plain_length;
  std::uint32_t checksum;
};

// The fields of the kHeaderBytes bytes at `bytes`, the magic not checked.
Header parse_header(const std::uint8_t* bytes);
// The header of the file at `path` when it begins with one (kHeaderBytes bytes, the
// first of them the magic); none when it is no regular file (snapshot_file.h), cannot
// be opened or read, or is shorter or foreign. The fields are not checked and nothing
// after the header is read.
std::optional<Header> read_header(const std::filesystem::path& path);

// "0000000000000000042.snap.zst": the anchor zero-filled after its sign to 19 characters.
std::string file_name(std::int64_t seq_anchor);

// The anchor a snapshot file name carries: the final component must be UTF-8 and read
// "<signed decimal>.snap.zst" ("+7", "-3", leading zeros allowed, in range); else none.
std::optional<std::int64_t> seq_from_filename(const std::filesystem::path& path);

// Writes `state` with its `provenance` into `dir` (created with its parents when
// missing) and returns the published path. Temporary file of this save's own
// (snapshot_temp.h), fsync, rename, directory fsync: a reader sees the old file of that
// name or a complete new one, also while other writers save the same anchor. Failures
// are `SnapshotWriteFailed`; a failed write leaves at most the temporary file, which
// retention removes once this save has let go of it.
error::Result<std::filesystem::path> save_snapshot(const std::filesystem::path& dir,
                                                   const replay::MaterializedState& state,
                                                   const Provenance& provenance);

// One file as read: its state, and its provenance when it is of format 5.
struct SnapshotContents {
  replay::MaterializedState state;
  std::optional<Provenance> provenance;
};

// Reads and verifies one file: header, lengths, checksum, then decompression bounded
// by the declared plain length, then the record (and for format 5 the provenance).
// `SnapshotIncompatible` for a foreign or other-version file, `SnapshotCorrupt` for a
// damaged one, or one that is no regular file ("could not be read: ..."). The file is
// never held whole: the checksum streams, and so does the payload into the decoder.
// Changes nothing on disk.
error::Result<SnapshotContents> load_snapshot_contents(const std::filesystem::path& path);
// The state of load_snapshot_contents.
error::Result<replay::MaterializedState> load_snapshot(const std::filesystem::path& path);

// The provenance alone: the header and the bytes of the provenance are read, nothing
// else, and the checksum is not verified (a full load does that). None for a file of
// format 4. Failures as load_snapshot's checks of the same bytes.
error::Result<std::optional<Provenance>> read_provenance(const std::filesystem::path& path);

// A failed read of one file, and whether the file's own bytes decided it (`lasting`):
// read again unchanged, it fails again the same way. A failed read of the disk, and a
// size beyond the reader's bound, are not lasting.
struct ReadFailure {
  DbError error;
  bool lasting;
};

// Opens the file at `path` for the reads below (open_regular); one it refuses fails as
// `SnapshotCorrupt` "could not be read: ..." (not lasting).
std::expected<ReadableFile, ReadFailure> open_snapshot(const std::filesystem::path& path);

// read_provenance and load_snapshot_contents on a file opened with open_snapshot, named
// `path` in the errors, and held to `bound`: a file larger than it (checked first), or
// a declared plain length beyond it (checked before the checksum), fails before
// anything is read or allocated for it.
std::expected<std::optional<Provenance>, ReadFailure> read_provenance(const ReadableFile& file,
                                                                      const std::filesystem::path& path,
                                                                      const SnapshotBound& bound);
std::expected<SnapshotContents, ReadFailure> load_snapshot_contents(const ReadableFile& file,
                                                                    const std::filesystem::path& path,
                                                                    const SnapshotBound& bound);

// Opens `dir` read-only and fsyncs it, so a rename inside it is durable.
std::error_code sync_directory(const std::filesystem::path& dir);

// How file failures read in this module's messages (os_error's words for an errno).
std::string os_error_text(const std::error_code& ec);

// The text a message shows for a path: its bytes, non-UTF-8 ones as U+FFFD.
std::string path_text(const std::filesystem::path& path);
// How a path reads inside a log line or refusal: path_text, double-quoted with escapes.
std::string path_debug(const std::filesystem::path& path);

}  // namespace orlith::temporal::snapshot
