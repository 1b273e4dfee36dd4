// Temporary files of snapshot saves: unique names, and the lock that tells a file being
// written from one left behind (layout and rule in snapshot_temp.h).
#include "temporal/snapshot_temp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "temporal/snapshot.h"

namespace orlith::temporal::snapshot {
namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kFinalExtension = "zst";
// Names already taken (a process of the same id that died mid-save, say) are passed
// over; this many in a row means something else is wrong.
constexpr int kCreateAttempts = 16;

// Saves begun by this process, across every handle and thread.
std::atomic<std::uint64_t> saves_begun{0};

// "0000000000000000042.snap.": a snapshot name before its final extension.
std::string stem_of(std::int64_t seq_anchor) {
  std::string name = file_name(seq_anchor);
  name.resize(name.size() - kFinalExtension.size());
  return name;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// "<pid>-<save>".
bool is_writer(std::string_view text) {
  const auto dash = text.find('-');
  return dash != std::string_view::npos && all_digits(text.substr(0, dash)) && all_digits(text.substr(dash + 1));
}

// Takes the lock, waiting for a clean-up that holds it to finish with the file. A file
// system without locks leaves the file unlocked, and its clean-ups unable to lock it.
void lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::string temp_file_name(std::int64_t seq_anchor, std::int64_t pid, std::uint64_t save) {
  return fmt::format("{}{}-{}{}", stem_of(seq_anchor), pid, save, kTempSuffix);
}

bool is_temp_file_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (!name.ends_with(kTempSuffix)) return false;
  name.resize(name.size() - kTempSuffix.size());
  // This build's names carry their writer after the stem; earlier builds' end there.
  if (!name.ends_with(".snap")) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || !is_writer(std::string_view(name).substr(dot + 1))) return false;
    name.resize(dot);
  }
  return seq_from_filename(name + "." + std::string(kFinalExtension)).has_value();
}

std::expected<TempFile, int> create_temp_file(const std::filesystem::path& dir, std::int64_t seq_anchor) {
  int last = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::filesystem::path path = dir / temp_file_name(seq_anchor, ::getpid(), saves_begun.fetch_add(1));
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      last = errno;
      if (last == EEXIST) continue;
      return std::unexpected(last);
    }
    lock(fd.get());
    // A clean-up that opened the file before the lock was taken may have removed it; it
    // removes only while it holds the lock, so with the lock ours the file is either
    // still named or gone for good (no link left), and then a new one is made.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (st.st_nlink == 0) {
      last = ENOENT;
      continue;
    }
    return TempFile{std::move(fd), std::move(path)};
  }
  return std::unexpected(last);
}

bool remove_if_abandoned(const std::filesystem::path& path) {
  auto file = open_regular(path, Links::Refuse);
  if (!file) return false;
  if (::flock(file->fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Removed under the lock, and only while the name still gives the file that was locked.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return false;
  if (named.st_dev != file->identity.device || named.st_ino != file->identity.inode) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace orlith::temporal::snapshot
