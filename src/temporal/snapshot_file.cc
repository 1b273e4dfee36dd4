// Opening and reading files of the snapshot directory. A blocking open of a FIFO waits
// for a writer that may never come, and a device may answer without end, so the kind
// of an entry is settled before anything is read from it.
#include "temporal/snapshot_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace orlith::temporal::snapshot {
namespace {

// A piece of a streamed read: big enough that the system calls cost nothing beside
// the work done on the bytes, small enough to hold on any thread.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

constexpr char kNotRegular[] = "not a regular file";

}  // namespace

std::string os_error(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() {
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

FileIdentity FileIdentity::of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec};
}

std::expected<ReadableFile, std::string> open_regular(const std::filesystem::path& path, Links links) {
  const bool follow = links == Links::Follow;
  // Settled on the metadata first, so a device behind a link is never opened at all.
  struct stat named {};
  if ((follow ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named)) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (S_ISDIR(named.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(named.st_mode)) return std::unexpected(std::string(kNotRegular));

  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  FileDescriptor fd(::open(path.c_str(), flags));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(os_error(errno));
  // The entry may have been swapped between the look and the open.
  if (!S_ISREG(opened.st_mode)) return std::unexpected(std::string(kNotRegular));
  return ReadableFile{std::move(fd), FileIdentity::of(opened)};
}

std::expected<std::size_t, int> read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, out + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<std::uint64_t, int> for_each_piece(int fd, std::uint64_t offset, std::uint64_t length,
                                                 const std::function<bool(std::span<const std::uint8_t>)>& take) {
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPieceBytes)));
  std::uint64_t handed = 0;
  while (handed < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - handed, piece.size()));
    ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(offset + handed));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    handed += static_cast<std::uint64_t>(n);
    if (!take(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)))) break;
  }
  return handed;
}

}  // namespace orlith::temporal::snapshot
