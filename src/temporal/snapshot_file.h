// Files of the snapshot directory as this module opens them. The directory is shared
// with whoever else can write to it, so an entry named like a snapshot may be a FIFO,
// a device or a link to one: such an entry is refused without waiting and without
// reading from it, and only regular files are ever read.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace orlith::temporal::snapshot {

// The operating system's words for an errno, with its number: "No such file or
// directory (os error 2)", as every file failure of this module reports it.
std::string os_error(int errnum);

// A file descriptor that closes itself.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the errno of a failed close, 0 otherwise.
  int close();

 private:
  int fd_;
};

// What tells one file from another, and a changed file from the one it was: the same
// device, inode, size and modification time is the same file, unchanged.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  std::uint64_t size;
  std::int64_t modified_sec;
  std::int64_t modified_nsec;

  static FileIdentity of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

// A regular file open for reading, with what fstat said of it when it was opened.
struct ReadableFile {
  FileDescriptor fd;
  FileIdentity identity;
};

// Whether a link in the last component of a path is followed.
enum class Links { Follow, Refuse };

// Opens `path` for reading when it names a regular file. An entry of another kind is
// refused on its metadata, before it is opened; the check is made again on the opened
// descriptor, and the open itself never waits (O_NONBLOCK), so an entry swapped for a
// FIFO or a device in between is refused too, never read. With Links::Refuse a link is
// refused as well. The error is the cause's text: the operating system's, or "not a
// regular file".
std::expected<ReadableFile, std::string> open_regular(const std::filesystem::path& path, Links links = Links::Follow);

// Reads up to `want` bytes from `offset`; stops early only at the end of the file. The
// errno of a failed read otherwise. The descriptor's offset is left alone.
std::expected<std::size_t, int> read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t want);

// Hands the `length` bytes of the file from `offset` to `take`, a bounded piece at a
// time, so that no more than one piece is ever held; the descriptor's offset is left
// alone. Stops early when the file ends or `take` answers false. Returns the bytes
// handed over, or the errno of a failed read.
std::expected<std::uint64_t, int> for_each_piece(int fd, std::uint64_t offset, std::uint64_t length,
                                                 const std::function<bool(std::span<const std::uint8_t>)>& take);

}  // namespace orlith::temporal::snapshot
