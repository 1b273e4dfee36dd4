// Saving and loading snapshot files (layout in snapshot.h). The loader checks in a
// fixed order and names the first failed check. It never holds the file: the checksum
// is taken as the bytes stream past, and the payload is decompressed as it is read, so
// what it allocates is bounded by the file's real size and the reader's bound, never
// by what a possibly corrupt header declares.
#include "temporal/snapshot.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <initializer_list>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <algorithm>
#include <functional>
#include <optional>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error/try.h"
#include "temporal/snapshot_codec.h"
#include "temporal/snapshot_temp.h"
#include "util/display.h"
#include "util/template_fill.h"
#include "util/timestamp.h"

namespace orlith::temporal::snapshot {
namespace {

using replay::MaterializedState;

constexpr int kCompressionLevel = 3;
// Where each header field starts; the magic takes bytes 0 to 3.
constexpr std::size_t kFormatOffset = 4;
constexpr std::size_t kSchemaOffset = 6;
constexpr std::size_t kCreatedOffset = 10;
constexpr std::size_t kPayloadLengthOffset = 18;
constexpr std::size_t kPlainLengthOffset = 26;
constexpr std::size_t kChecksumOffset = 34;
static_assert(kChecksumOffset + 4 == kHeaderBytes);
constexpr char kSnapSuffix[] = ".snap.zst";

constexpr char kIncompatibleContainer[] =
    "not a orlith snapshot, or written before the versioned container existed (0.5.4 and earlier)";
constexpr std::string_view kOtherVersion = "snapshot is format v{}/schema v{}; this build reads format v{}/schema v{}";
// The formats this build reads, as the message above names them.
constexpr std::string_view kReadFormats = "4 or v5";
constexpr std::string_view kProvenanceLengthCut = "the file ends inside its provenance length ({} of {} bytes)";
constexpr std::string_view kProvenanceCut = "the provenance declares {} bytes and the file carries {}: truncated";
constexpr std::string_view kProvenanceUnreadable = "the provenance could not be deserialized: {}";
constexpr std::string_view kCouldNotRead = "could not be read: {}";
// The file shrank while it was read.
constexpr char kCutWhileRead[] = "failed to fill whole buffer";
constexpr std::string_view kFileBeyondBound = "the file holds {} bytes, more than a snapshot of this ledger can take ({})";
constexpr std::string_view kPlainBeyondBound =
    "the header declares {} plaintext bytes, more than a snapshot of this ledger can hold ({})";

constexpr std::size_t kProvenanceLengthBytes = 4;
constexpr std::uint64_t kFirstGuessRatio = 16;

// 0 or the errno of the failed write.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

void put_le(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{in[i]} << (8 * i);
  return v;
}

// The checksum of a file: the header's bytes before the checksum field, then every
// byte after the header, added as they come.
class Checksum {
 public:
  explicit Checksum(std::span<const std::uint8_t> header) : crc_(::crc32(0L, Z_NULL, 0)) {
    crc_ = ::crc32_z(crc_, header.data(), kChecksumOffset);
  }
  void add(std::span<const std::uint8_t> bytes) {
    // zlib answers 0 for a null buffer whatever the running value, and an empty
    // vector's data() may be null: an empty span must leave the CRC as it is.
    if (!bytes.empty()) crc_ = ::crc32_z(crc_, bytes.data(), bytes.size());
  }
  std::uint32_t value() const { return static_cast<std::uint32_t>(crc_); }

 private:
  uLong crc_;
};

std::uint64_t created_micros(const std::string& timestamp) {
  auto micros = util::timestamp::parse(timestamp);
  if (!micros || *micros < 0) return 0;
  return static_cast<std::uint64_t>(*micros);
}

// A load failure before it is tied to the file's path. `lasting` when the file's own
// bytes decided it.
struct LoadFailure {
  bool incompatible;
  std::string reason;
  bool lasting = true;
};

std::unexpected<LoadFailure> damaged(std::string reason) {
  return std::unexpected(LoadFailure{false, std::move(reason)});
}

// A failure that the file's own bytes did not decide: the moment's (a failed read, short
// memory) or the ledger's (its bound, which grows with it).
std::unexpected<LoadFailure> passing(std::string reason) {
  return std::unexpected(LoadFailure{false, std::move(reason), false});
}

std::unexpected<LoadFailure> unreadable(const std::string& cause) { return passing(util::fill(kCouldNotRead, {cause})); }

std::expected<void, LoadFailure> within_file_bound(std::uint64_t file_size, const SnapshotBound& bound) {
  if (file_size > bound.file) return passing(fmt::format(kFileBeyondBound, file_size, bound.file));
  return {};
}

// Exactly `length` bytes at `offset`.
std::expected<std::vector<std::uint8_t>, LoadFailure> read_bytes(int fd, std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  auto got = read_at(fd, offset, bytes.data(), bytes.size());
  if (!got) return unreadable(os_error(got.error()));
  if (*got != bytes.size()) return unreadable(kCutWhileRead);
  return bytes;
}

// Hands exactly `length` bytes at `offset` to `take` piece by piece (for_each_piece);
// `take` may stop it early.
std::expected<void, LoadFailure> stream(int fd, std::uint64_t offset, std::uint64_t length,
                                        const std::function<bool(std::span<const std::uint8_t>)>& take) {
  bool stopped = false;
  auto handed = for_each_piece(fd, offset, length, [&](std::span<const std::uint8_t> piece) {
    stopped = !take(piece);
    return !stopped;
  });
  if (!handed) return unreadable(os_error(handed.error()));
  if (*handed != length && !stopped) return unreadable(kCutWhileRead);
  return {};
}

// Streams the `payload_length` bytes of the payload at `offset` through zstd into a
// buffer that grows with the output, never past plain length + 1 bytes, so an expanding
// payload is caught without inflating it.
std::expected<std::vector<std::uint8_t>, LoadFailure> decompress(int fd, std::uint64_t offset,
                                                                  std::uint64_t payload_length,
                                                                  std::uint64_t plain_length) {
  const std::uint64_t limit = plain_length == UINT64_MAX ? plain_length : plain_length + 1;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!dctx) return passing("zstd rejected it: could not allocate a decompression context");

  std::vector<std::uint8_t> out;
  // States compress about twelve to one; a first guess short of that would regrow,
  // copying the whole output each time. The guess stays bounded by the file's size.
  const std::uint64_t first_guess = std::max<std::uint64_t>(ZSTD_DStreamOutSize(), payload_length * kFirstGuessRatio);
  out.resize(static_cast<std::size_t>(std::min(limit, first_guess)));
  std::size_t produced = 0;
  std::size_t last = 0;  // 0 once a frame is complete and flushed
  std::optional<LoadFailure> fault;

  ORLITH_TRY(stream(fd, offset, payload_length, [&](std::span<const std::uint8_t> piece) {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    while (produced < limit) {
      if (produced == out.size()) {
        const std::uint64_t grown = std::min<std::uint64_t>(limit, std::uint64_t{out.size()} * 2);
        out.resize(static_cast<std::size_t>(grown));
      }
      ZSTD_outBuffer o{out.data() + produced, out.size() - produced, 0};
      last = ZSTD_decompressStream(dctx.get(), &o, &in);
      if (ZSTD_isError(last)) {
        fault = LoadFailure{false, fmt::format("could not be decompressed: {}", ZSTD_getErrorName(last))};
        return false;
      }
      produced += o.pos;
      // With this piece used up and room left over, the decoder needs the next piece.
      if (in.pos == in.size && o.pos < o.size) return true;
    }
    return false;  // the limit is reached: the plain-length check names it
  }));
  if (fault) return std::unexpected(std::move(*fault));
  // An empty payload holds no frame, so nothing is cut short: it decompresses to nothing
  // and the plain-length check names it.
  if (produced < limit && last != 0 && payload_length != 0) {
    return damaged("could not be decompressed: incomplete frame");
  }
  out.resize(produced);
  return out;
}

// The header of an open file, checked as far as it can be without the rest: long
// enough, the magic, a format and schema this build reads.
std::expected<Header, LoadFailure> read_checked_header(int fd, std::array<std::uint8_t, kHeaderBytes>& header) {
  auto got = read_at(fd, 0, header.data(), header.size());
  if (!got) return unreadable(os_error(got.error()));
  if (*got < kHeaderBytes || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) {
    return std::unexpected(LoadFailure{true, kIncompatibleContainer});
  }
  const Header h = parse_header(header.data());
  const bool readable = h.format_version == kFormatVersion || h.format_version == kProvenanceFreeFormat;
  if (!readable || h.schema_version != kSchemaVersion) {
    return std::unexpected(LoadFailure{true, fmt::format(kOtherVersion, h.format_version, h.schema_version,
                                                         kReadFormats, kSchemaVersion)});
  }
  return h;
}

// The provenance length of a format-5 file, read right after the header and checked
// against what the file carries after it (`after_length`, set here).
std::expected<std::uint32_t, LoadFailure> read_provenance_length(int fd, std::uint64_t file_size,
                                                                 std::uint64_t& after_length) {
  std::array<std::uint8_t, kProvenanceLengthBytes> field{};
  auto got = read_at(fd, kHeaderBytes, field.data(), field.size());
  if (!got) return unreadable(os_error(got.error()));
  if (*got < field.size()) return damaged(fmt::format(kProvenanceLengthCut, *got, kProvenanceLengthBytes));
  const auto length = static_cast<std::uint32_t>(get_le(field.data(), kProvenanceLengthBytes));
  after_length = file_size - kHeaderBytes - kProvenanceLengthBytes;
  if (length > after_length) return damaged(fmt::format(kProvenanceCut, length, after_length));
  return length;
}

std::expected<Provenance, LoadFailure> decoded_provenance(std::span<const std::uint8_t> bytes) {
  auto provenance = decode_provenance(bytes);
  if (!provenance) return damaged(fmt::format(kProvenanceUnreadable, provenance.error()));
  return std::move(*provenance);
}

std::expected<SnapshotContents, LoadFailure> load(const ReadableFile& file, const SnapshotBound& bound) {
  const int fd = file.fd.get();
  const std::uint64_t file_size = file.identity.size;
  ORLITH_TRY(within_file_bound(file_size, bound));

  std::array<std::uint8_t, kHeaderBytes> header{};
  ORLITH_ASSIGN_OR_RETURN(auto h, read_checked_header(fd, header));

  // The lengths are checked on the file's metadata before the rest is read, so a header
  // that declares a huge payload costs nothing.
  std::uint32_t provenance_length = 0;
  std::uint64_t carried = file_size - kHeaderBytes;
  const bool has_provenance = h.format_version == kFormatVersion;
  if (has_provenance) {
    ORLITH_ASSIGN_OR_RETURN(auto length, read_provenance_length(fd, file_size, carried));
    provenance_length = length;
    carried -= provenance_length;
  }
  if (carried != h.payload_length) {
    return damaged(fmt::format(
        "the header declares {} payload bytes and the file carries {}: truncated, or something was appended",
        h.payload_length, carried));
  }
  if (h.plain_length > bound.plain) return passing(fmt::format(kPlainBeyondBound, h.plain_length, bound.plain));

  // Everything after the header (the provenance's length and bytes, then the payload),
  // summed as it streams past.
  Checksum computed(header);
  ORLITH_TRY(stream(fd, kHeaderBytes, file_size - kHeaderBytes, [&](std::span<const std::uint8_t> piece) {
    computed.add(piece);
    return true;
  }));
  if (computed.value() != h.checksum) {
    return damaged(fmt::format("checksum mismatch: the header declares 0x{:08x} and the bytes hash to 0x{:08x}",
                               h.checksum, computed.value()));
  }

  ORLITH_ASSIGN_OR_RETURN(auto plain,
                          decompress(fd, file_size - h.payload_length, h.payload_length, h.plain_length));
  if (plain.size() != h.plain_length) {
    return damaged(fmt::format("the header declares {} plaintext bytes and the payload decompressed to {}",
                               h.plain_length, plain.size()));
  }

  auto state = decode_state(plain);
  if (!state) return damaged(fmt::format("could not be deserialized: {}", state.error()));
  SnapshotContents contents{std::move(*state), std::nullopt};
  if (has_provenance) {
    ORLITH_ASSIGN_OR_RETURN(auto bytes, read_bytes(fd, kHeaderBytes + kProvenanceLengthBytes, provenance_length));
    ORLITH_ASSIGN_OR_RETURN(contents.provenance, decoded_provenance(bytes));
  }
  return contents;
}

std::expected<std::optional<Provenance>, LoadFailure> peek(const ReadableFile& file, const SnapshotBound& bound) {
  const int fd = file.fd.get();
  ORLITH_TRY(within_file_bound(file.identity.size, bound));

  std::array<std::uint8_t, kHeaderBytes> header{};
  ORLITH_ASSIGN_OR_RETURN(auto h, read_checked_header(fd, header));
  if (h.format_version != kFormatVersion) return std::optional<Provenance>();

  std::uint64_t after_length = 0;
  ORLITH_ASSIGN_OR_RETURN(auto length, read_provenance_length(fd, file.identity.size, after_length));
  ORLITH_ASSIGN_OR_RETURN(auto bytes, read_bytes(fd, kHeaderBytes + kProvenanceLengthBytes, length));
  ORLITH_ASSIGN_OR_RETURN(auto provenance, decoded_provenance(bytes));
  return std::optional<Provenance>(std::move(provenance));
}

// A load failure tied to the file's path.
ReadFailure read_failure(const std::filesystem::path& path, LoadFailure failure) {
  if (failure.incompatible) {
    return ReadFailure{DbError::snapshot_incompatible(path_text(path), std::move(failure.reason)), failure.lasting};
  }
  return ReadFailure{DbError::snapshot_corrupt(path_text(path), std::move(failure.reason)), failure.lasting};
}

// Opens `path` for one of the path-taking reads, which hold the file to no bound.
std::expected<ReadableFile, DbError> open_for_read(const std::filesystem::path& path) {
  auto file = open_snapshot(path);
  if (!file) return std::unexpected(std::move(file.error().error));
  return std::move(*file);
}

}  // namespace

std::string file_name(std::int64_t seq_anchor) { return fmt::format("{:019}{}", seq_anchor, kSnapSuffix); }

std::optional<std::int64_t> seq_from_filename(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (!utf8_fault(name).empty()) return std::nullopt;
  constexpr std::size_t suffix_len = sizeof kSnapSuffix - 1;
  if (name.size() <= suffix_len || !name.ends_with(kSnapSuffix)) return std::nullopt;
  std::string_view digits(name.data(), name.size() - suffix_len);
  const bool negative = digits.front() == '-';
  if (negative || digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
  // Negating in unsigned arithmetic keeps -2^63 representable.
  return static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error(ec.value());
  }
  return ec.message();
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string path_debug(const std::filesystem::path& path) { return util::display::quote(path_text(path)); }

Header parse_header(const std::uint8_t* bytes) {
  return Header{
      .format_version = static_cast<std::uint16_t>(get_le(bytes + kFormatOffset, 2)),
      .schema_version = static_cast<std::uint32_t>(get_le(bytes + kSchemaOffset, 4)),
      .created = get_le(bytes + kCreatedOffset, 8),
      .payload_length = get_le(bytes + kPayloadLengthOffset, 8),
      .plain_length = get_le(bytes + kPlainLengthOffset, 8),
      .checksum = static_cast<std::uint32_t>(get_le(bytes + kChecksumOffset, 4)),
  };
}

std::optional<Header> read_header(const std::filesystem::path& path) {
  auto file = open_regular(path);
  if (!file) return std::nullopt;
  std::array<std::uint8_t, kHeaderBytes> bytes{};
  auto got = read_at(file->fd.get(), 0, bytes.data(), bytes.size());
  if (!got || *got < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  return parse_header(bytes.data());
}

std::error_code sync_directory(const std::filesystem::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return {errno, std::generic_category()};
  if (::fsync(fd.get()) != 0) return {errno, std::generic_category()};
  if (int err = fd.close(); err != 0) return {err, std::generic_category()};
  return {};
}

error::Result<std::filesystem::path> save_snapshot(const std::filesystem::path& dir, const MaterializedState& state,
                                                   const Provenance& provenance) {
  const std::filesystem::path final_path = dir / file_name(state.seq_anchor);
  auto fail = [&](std::string_view step, const std::string& cause) {
    return std::unexpected(error::DbError::snapshot_write_failed(path_text(final_path), fmt::format("{}: {}", step, cause)));
  };

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("failed to create snapshot directory", os_error_text(ec));

  const std::vector<std::uint8_t> plain = encode_state(state);
  const std::vector<std::uint8_t> provenance_bytes = encode_provenance(provenance);
  if (provenance_bytes.size() > UINT32_MAX) {
    return fail("failed to serialize snapshot", "the provenance is longer than its length field holds");
  }
  std::array<std::uint8_t, kProvenanceLengthBytes> provenance_length{};
  put_le(provenance_length.data(), provenance_bytes.size(), kProvenanceLengthBytes);

  std::vector<std::uint8_t> payload(ZSTD_compressBound(plain.size()));
  const std::size_t compressed = ZSTD_compress(payload.data(), payload.size(), plain.data(), plain.size(), kCompressionLevel);
  if (ZSTD_isError(compressed)) return fail("failed to compress snapshot", ZSTD_getErrorName(compressed));
  payload.resize(compressed);

  // A name of this save's own, locked until it is published (snapshot_temp.h): another
  // writer saving the same anchor at the same moment writes a file of its own.
  auto temp = create_temp_file(dir, state.seq_anchor);
  if (!temp) return fail("failed to create snapshot temp file", os_error(temp.error()));
  const int fd = temp->fd.get();

  std::array<std::uint8_t, kHeaderBytes> header{};
  std::memcpy(header.data(), kMagic, sizeof kMagic);
  put_le(header.data() + kFormatOffset, kFormatVersion, 2);
  put_le(header.data() + kSchemaOffset, kSchemaVersion, 4);
  put_le(header.data() + kCreatedOffset, created_micros(state.timestamp), 8);
  put_le(header.data() + kPayloadLengthOffset, payload.size(), 8);
  put_le(header.data() + kPlainLengthOffset, plain.size(), 8);
  Checksum sum(header);
  for (std::span<const std::uint8_t> bytes : {std::span<const std::uint8_t>(provenance_length),
                                               std::span<const std::uint8_t>(provenance_bytes),
                                               std::span<const std::uint8_t>(payload)}) {
    sum.add(bytes);
  }
  put_le(header.data() + kChecksumOffset, sum.value(), 4);

  if (int err = write_all(fd, header); err != 0) return fail("failed to write snapshot header", os_error(err));
  if (int err = write_all(fd, provenance_length); err != 0) {
    return fail("failed to write snapshot header", os_error(err));
  }
  if (int err = write_all(fd, provenance_bytes); err != 0) {
    return fail("failed to write snapshot header", os_error(err));
  }
  if (int err = write_all(fd, payload); err != 0) return fail("failed to write snapshot bytes", os_error(err));
  if (::fsync(fd) != 0) return fail("failed to flush snapshot to disk", os_error(errno));

  // Published while the lock is still held, so no clean-up can take the file from under
  // the rename. Replacing a file of the same name written by another writer meanwhile is
  // sound: both are whole snapshots of one anchor, and a reader opens one or the other.
  if (::rename(temp->path.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp->path.c_str());
    return fail("failed to publish snapshot", os_error(err));
  }
  if (int err = temp->fd.close(); err != 0) return fail("failed to flush snapshot to disk", os_error(err));
  // The file is published from here on; a failed directory flush is still reported.
  if (auto sync = sync_directory(dir); sync) {
    return fail("failed to make the snapshot's directory entry durable", os_error_text(sync));
  }
  return final_path;
}

std::expected<ReadableFile, ReadFailure> open_snapshot(const std::filesystem::path& path) {
  auto file = open_regular(path);
  if (!file) return std::unexpected(read_failure(path, unreadable(file.error()).error()));
  return std::move(*file);
}

std::expected<std::optional<Provenance>, ReadFailure> read_provenance(const ReadableFile& file,
                                                                      const std::filesystem::path& path,
                                                                      const SnapshotBound& bound) {
  auto provenance = peek(file, bound);
  if (!provenance) return std::unexpected(read_failure(path, std::move(provenance.error())));
  return std::move(*provenance);
}

std::expected<SnapshotContents, ReadFailure> load_snapshot_contents(const ReadableFile& file,
                                                                    const std::filesystem::path& path,
                                                                    const SnapshotBound& bound) {
  auto contents = load(file, bound);
  if (!contents) return std::unexpected(read_failure(path, std::move(contents.error())));
  return std::move(*contents);
}

error::Result<SnapshotContents> load_snapshot_contents(const std::filesystem::path& path) {
  ORLITH_ASSIGN_OR_RETURN(auto file, open_for_read(path));
  auto contents = load_snapshot_contents(file, path, SnapshotBound::none());
  if (!contents) return std::unexpected(std::move(contents.error().error));
  return std::move(*contents);
}

error::Result<MaterializedState> load_snapshot(const std::filesystem::path& path) {
  ORLITH_ASSIGN_OR_RETURN(auto contents, load_snapshot_contents(path));
  return std::move(contents.state);
}

error::Result<std::optional<Provenance>> read_provenance(const std::filesystem::path& path) {
  ORLITH_ASSIGN_OR_RETURN(auto file, open_for_read(path));
  auto provenance = read_provenance(file, path, SnapshotBound::none());
  if (!provenance) return std::unexpected(std::move(provenance.error().error));
  return std::move(*provenance);
}

}  // namespace orlith::temporal::snapshot
