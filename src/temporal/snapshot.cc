// Saving and loading snapshot files (layout in snapshot.h). The loader checks in a
// fixed order and names the first failed check; every allocation it makes is bounded
// by the file's real size, never by what a possibly corrupt header declares.
#include "temporal/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <initializer_list>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error/try.h"
#include "temporal/snapshot_codec.h"
#include "util/display.h"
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

constexpr std::size_t kProvenanceLengthBytes = 4;
constexpr std::uint64_t kFirstGuessRatio = 16;

// The operating system's words for an errno, with its number, as every file failure
// of this module reports it.
std::string os_error(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }


class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the errno of a failed close, 0 otherwise.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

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

// Reads up to `want` bytes; stops early only at the end of the file.
std::expected<std::size_t, int> read_up_to(int fd, std::uint8_t* out, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, out + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void put_le(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{in[i]} << (8 * i);
  return v;
}

// The header's bytes before the checksum, then `after`: the bytes that follow the header.
std::uint32_t checksum(std::span<const std::uint8_t> header,
                       std::initializer_list<std::span<const std::uint8_t>> after) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32_z(crc, header.data(), kChecksumOffset);
  for (const auto& bytes : after) {
    // zlib answers 0 for a null buffer whatever the running value, and an empty
    // vector's data() may be null: an empty span must leave the CRC as it is.
    if (!bytes.empty()) crc = ::crc32_z(crc, bytes.data(), bytes.size());
  }
  return static_cast<std::uint32_t>(crc);
}

std::uint64_t created_micros(const std::string& timestamp) {
  auto micros = util::timestamp::parse(timestamp);
  if (!micros || *micros < 0) return 0;
  return static_cast<std::uint64_t>(*micros);
}

// A load failure before it is tied to the file's path.
struct LoadFailure {
  bool incompatible;
  std::string reason;
};

std::unexpected<LoadFailure> damaged(std::string reason) {
  return std::unexpected(LoadFailure{false, std::move(reason)});
}

// Streams the payload through zstd into a buffer that grows with the output, never
// past plain length + 1 bytes, so an expanding payload is caught without inflating it.
std::expected<std::vector<std::uint8_t>, LoadFailure> decompress(std::span<const std::uint8_t> payload,
                                                                  std::uint64_t plain_length) {
  const std::uint64_t limit = plain_length == UINT64_MAX ? plain_length : plain_length + 1;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!dctx) return damaged("zstd rejected it: could not allocate a decompression context");

  std::vector<std::uint8_t> out;
  // States compress about twelve to one; a first guess short of that would regrow,
  // copying the whole output each time. The guess stays bounded by the file's size.
  const std::uint64_t first_guess = std::max<std::uint64_t>(ZSTD_DStreamOutSize(), payload.size() * kFirstGuessRatio);
  out.resize(static_cast<std::size_t>(std::min(limit, first_guess)));
  std::size_t produced = 0;

  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  std::size_t last = 0;  // 0 once a frame is complete and flushed
  while (produced < limit) {
    if (produced == out.size()) {
      const std::uint64_t grown = std::min<std::uint64_t>(limit, std::uint64_t{out.size()} * 2);
      out.resize(static_cast<std::size_t>(grown));
    }
    ZSTD_outBuffer o{out.data() + produced, out.size() - produced, 0};
    last = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(last)) return damaged(fmt::format("could not be decompressed: {}", ZSTD_getErrorName(last)));
    produced += o.pos;
    // With the input used up and room left over, the decoder has nothing more to give.
    if (in.pos == in.size && o.pos < o.size) break;
  }
  // An empty payload holds no frame, so nothing is cut short: it decompresses to nothing
  // and the plain-length check names it.
  if (produced < limit && last != 0 && !payload.empty()) {
    return damaged("could not be decompressed: incomplete frame");
  }
  out.resize(produced);
  return out;
}

// The header of an open file, checked as far as it can be without the rest: long
// enough, the magic, a format and schema this build reads.
std::expected<Header, LoadFailure> read_checked_header(int fd, std::array<std::uint8_t, kHeaderBytes>& header) {
  auto got = read_up_to(fd, header.data(), header.size());
  if (!got) return damaged(fmt::format("could not be read: {}", os_error(got.error())));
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
  auto got = read_up_to(fd, field.data(), field.size());
  if (!got) return damaged(fmt::format("could not be read: {}", os_error(got.error())));
  if (*got < field.size()) return damaged(fmt::format(kProvenanceLengthCut, *got, kProvenanceLengthBytes));
  const auto length = static_cast<std::uint32_t>(get_le(field.data(), kProvenanceLengthBytes));
  after_length = file_size - kHeaderBytes - kProvenanceLengthBytes;
  if (length > after_length) return damaged(fmt::format(kProvenanceCut, length, after_length));
  return length;
}

std::expected<SnapshotContents, LoadFailure> load(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return damaged(fmt::format("could not be read: {}", os_error(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return damaged(fmt::format("could not be read: {}", os_error(errno)));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  std::array<std::uint8_t, kHeaderBytes> header{};
  ORLITH_ASSIGN_OR_RETURN(auto h, read_checked_header(fd.get(), header));

  // The lengths are checked on the file's metadata before the rest is read, so a header
  // that declares a huge payload costs nothing.
  std::uint32_t provenance_length = 0;
  std::uint64_t carried = file_size - kHeaderBytes;
  const bool has_provenance = h.format_version == kFormatVersion;
  if (has_provenance) {
    ORLITH_ASSIGN_OR_RETURN(auto length, read_provenance_length(fd.get(), file_size, carried));
    provenance_length = length;
    carried -= provenance_length;
  }
  if (carried != h.payload_length) {
    return damaged(fmt::format(
        "the header declares {} payload bytes and the file carries {}: truncated, or something was appended",
        h.payload_length, carried));
  }

  // Everything after the length field: the provenance, then the payload.
  std::vector<std::uint8_t> body(static_cast<std::size_t>(provenance_length + h.payload_length));
  auto read = read_up_to(fd.get(), body.data(), body.size());
  if (!read) return damaged(fmt::format("could not be read: {}", os_error(read.error())));
  // The file shrank between the size check and the read.
  if (*read != body.size()) return damaged("could not be read: failed to fill whole buffer");
  const std::span<const std::uint8_t> provenance_bytes(body.data(), provenance_length);
  const std::span<const std::uint8_t> payload(body.data() + provenance_length, h.payload_length);

  std::uint32_t computed = 0;
  if (has_provenance) {
    std::array<std::uint8_t, kProvenanceLengthBytes> field{};
    put_le(field.data(), provenance_length, kProvenanceLengthBytes);
    computed = checksum(header, {field, provenance_bytes, payload});
  } else {
    computed = checksum(header, {payload});
  }
  if (computed != h.checksum) {
    return damaged(fmt::format("checksum mismatch: the header declares 0x{:08x} and the bytes hash to 0x{:08x}",
                               h.checksum, computed));
  }

  ORLITH_ASSIGN_OR_RETURN(auto plain, decompress(payload, h.plain_length));
  if (plain.size() != h.plain_length) {
    return damaged(fmt::format("the header declares {} plaintext bytes and the payload decompressed to {}",
                               h.plain_length, plain.size()));
  }

  auto state = decode_state(plain);
  if (!state) return damaged(fmt::format("could not be deserialized: {}", state.error()));
  SnapshotContents contents{std::move(*state), std::nullopt};
  if (has_provenance) {
    auto provenance = decode_provenance(provenance_bytes);
    if (!provenance) return damaged(fmt::format(kProvenanceUnreadable, provenance.error()));
    contents.provenance = std::move(*provenance);
  }
  return contents;
}

std::expected<std::optional<Provenance>, LoadFailure> peek(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return damaged(fmt::format("could not be read: {}", os_error(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return damaged(fmt::format("could not be read: {}", os_error(errno)));

  std::array<std::uint8_t, kHeaderBytes> header{};
  ORLITH_ASSIGN_OR_RETURN(auto h, read_checked_header(fd.get(), header));
  if (h.format_version != kFormatVersion) return std::optional<Provenance>();

  std::uint64_t after_length = 0;
  ORLITH_ASSIGN_OR_RETURN(auto length,
                          read_provenance_length(fd.get(), static_cast<std::uint64_t>(st.st_size), after_length));
  std::vector<std::uint8_t> bytes(length);
  auto read = read_up_to(fd.get(), bytes.data(), bytes.size());
  if (!read) return damaged(fmt::format("could not be read: {}", os_error(read.error())));
  if (*read != bytes.size()) return damaged("could not be read: failed to fill whole buffer");
  auto provenance = decode_provenance(bytes);
  if (!provenance) return damaged(fmt::format(kProvenanceUnreadable, provenance.error()));
  return std::optional<Provenance>(std::move(*provenance));
}

// A load failure tied to the file's path.
DbError load_error(const std::filesystem::path& path, LoadFailure failure) {
  if (failure.incompatible) return DbError::snapshot_incompatible(path_text(path), std::move(failure.reason));
  return DbError::snapshot_corrupt(path_text(path), std::move(failure.reason));
}

}  // namespace

std::string file_name(std::int64_t seq_anchor) { return fmt::format("{:019}{}", seq_anchor, kSnapSuffix); }

std::string temp_file_name(std::int64_t seq_anchor) { return fmt::format("{:019}.snap.tmp", seq_anchor); }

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
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::array<std::uint8_t, kHeaderBytes> bytes{};
  auto got = read_up_to(fd.get(), bytes.data(), bytes.size());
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
  const std::filesystem::path temp_path = dir / temp_file_name(state.seq_anchor);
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

  FileDescriptor fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail("failed to create snapshot temp file", os_error(errno));

  std::array<std::uint8_t, kHeaderBytes> header{};
  std::memcpy(header.data(), kMagic, sizeof kMagic);
  put_le(header.data() + kFormatOffset, kFormatVersion, 2);
  put_le(header.data() + kSchemaOffset, kSchemaVersion, 4);
  put_le(header.data() + kCreatedOffset, created_micros(state.timestamp), 8);
  put_le(header.data() + kPayloadLengthOffset, payload.size(), 8);
  put_le(header.data() + kPlainLengthOffset, plain.size(), 8);
  put_le(header.data() + kChecksumOffset, checksum(header, {provenance_length, provenance_bytes, payload}), 4);

  if (int err = write_all(fd.get(), header); err != 0) return fail("failed to write snapshot header", os_error(err));
  if (int err = write_all(fd.get(), provenance_length); err != 0) {
    return fail("failed to write snapshot header", os_error(err));
  }
  if (int err = write_all(fd.get(), provenance_bytes); err != 0) {
    return fail("failed to write snapshot header", os_error(err));
  }
  if (int err = write_all(fd.get(), payload); err != 0) return fail("failed to write snapshot bytes", os_error(err));
  if (::fsync(fd.get()) != 0) return fail("failed to flush snapshot to disk", os_error(errno));
  if (int err = fd.close(); err != 0) return fail("failed to flush snapshot to disk", os_error(err));

  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());
    return fail("failed to publish snapshot", os_error(err));
  }
  // The file is published from here on; a failed directory flush is still reported.
  if (auto sync = sync_directory(dir); sync) {
    return fail("failed to make the snapshot's directory entry durable", os_error_text(sync));
  }
  return final_path;
}

error::Result<SnapshotContents> load_snapshot_contents(const std::filesystem::path& path) {
  auto contents = load(path);
  if (!contents) return std::unexpected(load_error(path, std::move(contents.error())));
  return std::move(*contents);
}

error::Result<MaterializedState> load_snapshot(const std::filesystem::path& path) {
  ORLITH_ASSIGN_OR_RETURN(auto contents, load_snapshot_contents(path));
  return std::move(contents.state);
}

error::Result<std::optional<Provenance>> read_provenance(const std::filesystem::path& path) {
  auto provenance = peek(path);
  if (!provenance) return std::unexpected(load_error(path, std::move(provenance.error())));
  return std::move(*provenance);
}

}  // namespace orlith::temporal::snapshot
