// The archive path's kind from stat(2), and the refusals that name it.
#include "temporal/archive_site.h"

#include <sys/stat.h>

#include <cerrno>

#include "temporal/snapshot.h"
#include "temporal/snapshot_file.h"
#include "util/template_fill.h"

namespace orlith::temporal::archive {

namespace {

// Each names the archive's path first and ends with the hint; the middle placeholder of
// three says what lies there.
constexpr std::string_view kMissing = "archive database file {} does not exist; {}";
constexpr std::string_view kEmpty = "archive database file {} is empty; {}";
constexpr std::string_view kDirectory = "archive database file {} is a directory, not a file; {}";
constexpr std::string_view kSpecial = "archive database file {} is a {}, not a regular file; {}";
constexpr std::string_view kUnreadable = "archive database file {} cannot be examined: {}; {}";
constexpr std::string_view kLedger = "archive database file {} is the ledger file {} itself; {}";

constexpr std::string_view kFifo = "FIFO";
constexpr std::string_view kCharacterDevice = "character device";
constexpr std::string_view kBlockDevice = "block device";
constexpr std::string_view kSocket = "socket";

std::string_view special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return kFifo;
  if (S_ISCHR(mode)) return kCharacterDevice;
  if (S_ISBLK(mode)) return kBlockDevice;
  return kSocket;
}

bool same_file(const struct stat& archive, const std::string& ledger) {
  struct stat st {};
  if (ledger.empty() || ::stat(ledger.c_str(), &st) != 0) return false;
  return st.st_dev == archive.st_dev && st.st_ino == archive.st_ino;
}

}  // namespace

ArchiveSite inspect_archive(const std::filesystem::path& archive, const std::string& ledger) {
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0) {
    // A missing directory on the way is a missing file too.
    if (errno == ENOENT || errno == ENOTDIR) return {SiteKind::Missing, {}};
    return {SiteKind::Unreadable, snapshot::os_error(errno)};
  }
  if (S_ISDIR(st.st_mode)) return {SiteKind::Directory, {}};
  if (!S_ISREG(st.st_mode)) return {SiteKind::Special, std::string(special_kind(st.st_mode))};
  if (same_file(st, ledger)) return {SiteKind::Ledger, ledger};
  return {st.st_size == 0 ? SiteKind::Empty : SiteKind::Database, {}};
}

DbError site_refusal(const ArchiveSite& site, const std::filesystem::path& archive, std::string_view hint) {
  const std::string path = snapshot::path_debug(archive);
  std::string reason;
  switch (site.kind) {
    case SiteKind::Missing:
    case SiteKind::Database:  // attached, never refused by its kind; grouped only to keep the switch whole
      reason = util::fill(kMissing, {path, hint});
      break;
    case SiteKind::Empty:
      reason = util::fill(kEmpty, {path, hint});
      break;
    case SiteKind::Directory:
      reason = util::fill(kDirectory, {path, hint});
      break;
    case SiteKind::Special:
      reason = util::fill(kSpecial, {path, site.detail, hint});
      break;
    case SiteKind::Unreadable:
      reason = util::fill(kUnreadable, {path, site.detail, hint});
      break;
    case SiteKind::Ledger:
      reason = util::fill(kLedger, {path, snapshot::path_debug(site.detail), hint});
      break;
  }
  return DbError::replay_corrupt(0, std::move(reason));
}

}  // namespace orlith::temporal::archive
