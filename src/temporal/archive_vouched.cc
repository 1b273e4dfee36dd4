// The process's memory of whole archives, by ledger and archive path: cold folds look it
// up once each. The marks are read with stat(2) and through SQLite's own handle on the
// archive: a descriptor of ours on a database file, once closed, would drop the locks
// SQLite holds on it for this process.
#include "temporal/archive_vouched.h"

#include <sys/stat.h>

#include "temporal/archive_cold.h"
#include "util/recent_memory.h"

namespace orlith::temporal::archive::vouched {
namespace {

constexpr std::string_view kColdSchema = "cold";
constexpr std::string_view kWalSuffix = "-wal";

// Where an archive is remembered: its ledger and the path SQLite attached.
struct Place {
  dev_t ledger_device = 0;
  ino_t ledger_inode = 0;
  std::string archive;

  bool operator==(const Place&) const = default;
};

Place place_of(const Mark& mark) { return Place{mark.ledger_device, mark.ledger_inode, mark.archive}; }

using Memory = util::RecentMemory<Place, Mark, kCapacity>;

// Never destroyed: a thread still folding while the process exits must not find it gone.
Memory& memory() {
  static Memory* instance = new Memory;
  return *instance;
}

}  // namespace

std::optional<Mark> mark_of(sqlite::Connection& conn, std::int64_t moved) {
  const std::string ledger_file = conn.file_name();
  struct stat ledger {};
  if (ledger_file.empty() || ::stat(ledger_file.c_str(), &ledger) != 0) return std::nullopt;

  std::string archive = attached_archive_file(conn);
  struct stat file {};
  if (archive.empty() || ::stat(archive.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
  struct stat wal {};
  if (::stat((archive + std::string(kWalSuffix)).c_str(), &wal) == 0 && wal.st_size > 0) return std::nullopt;
  const auto changes = conn.file_change_counter(kColdSchema);
  if (!changes) return std::nullopt;

  return Mark{.ledger_device = ledger.st_dev,
              .ledger_inode = ledger.st_ino,
              .archive = std::move(archive),
              .file = snapshot::FileIdentity::of(file),
              .changes = *changes,
              .moved = moved};
}

bool recall(const Mark& mark) {
  auto held = memory().recall(place_of(mark));
  return held && *held == mark;
}

void remember(const Mark& mark) { memory().remember(place_of(mark), mark); }

}  // namespace orlith::temporal::archive::vouched
