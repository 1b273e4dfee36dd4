// Listing and retention of the snapshot directory. Failures to remove a file never
// stop a clean-up: snapshots are a cache, and the next clean-up tries again.
#include "temporal/snapshot_store.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "temporal/snapshot.h"
#include "temporal/snapshot_temp.h"
#include "util/log.h"

namespace orlith::temporal::snapshot {
namespace {

// Finds snapshots by parsing directory entry names with seq_from_filename, and reads a snapshot's
// header only to learn its creation day for retention. Listing tolerates directory errors by
// returning whatever it had reached. Clean-up makes one pass that hands temporary names to
// snapshot_temp's lock check and collects a Record per named snapshot. It then sorts the records
// by anchor, marks the newest kKeepNewest and each recent day's last record as kept, and removes
// the rest.
constexpr std::uint64_t kMicrosPerDay = 86'400'000'000ULL;

// One listed snapshot. When creation_day gives no day, only the newest-kept rule can keep it.
struct Record {
  std::int64_t seq;
  std::filesystem::path path;
  std::optional<std::uint64_t> day;
};

// Text after the last dot, empty when there is none: "x.snap.zst" gives "zst", and a temporary
// name gives "tmp".
std::string extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The whole UTC day since 1970 that the header's `created` names; none when the header
// cannot be read, is foreign or of another format, or carries no date.
std::optional<std::uint64_t> creation_day(const std::filesystem::path& path) {
  const std::optional<Header> header = read_header(path);
  if (!header) return std::nullopt;
  if (header->format_version != kFormatVersion && header->format_version != kProvenanceFreeFormat) return std::nullopt;
  if (header->created == 0) return std::nullopt;
  // Integer division: created = 90'000'000'000 µs (25 hours) gives day 1.
  return header->created / kMicrosPerDay;
}

}  // namespace

std::int64_t newest_anchor_on_disk(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::optional<std::int64_t> newest;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The maximum is taken rather than the first match because listing order is unspecified.
    if (auto seq = seq_from_filename(it->path().filename()); seq && (!newest || *seq > *newest)) newest = seq;
  }
  return newest.value_or(0);
}

std::vector<SnapshotFile> snapshots_newest_first(const std::filesystem::path& dir) {
  std::vector<SnapshotFile> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return files;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto seq = seq_from_filename(it->path())) files.push_back({*seq, it->path()});
  }
  std::stable_sort(files.begin(), files.end(), [](const SnapshotFile& a, const SnapshotFile& b) { return a.seq > b.seq; });
  return files;
}

error::Result<std::uint64_t> cleanup_expired_snapshots(const std::filesystem::path& dir) {
  std::error_code ec;
  // A failing exists also sets ec and yields 0 rather than an error.
  if (!std::filesystem::exists(dir, ec) || ec) return std::uint64_t{0};

  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    return std::unexpected(error::DbError::replay_corrupt(0, fmt::format("failed to read snapshot dir: {}", os_error_text(ec))));
  }

  std::vector<Record> records;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    const std::string name = path.filename().string();
    const std::string extension = extension_of(name);
    // Entries with any other extension are neither counted nor touched.
    if (extension == "tmp") {
      // Other "*.tmp" files may belong to someone else sharing the directory.
      if (is_temp_file_name(path)) remove_if_abandoned(path);
    } else if (extension == "zst") {
      if (auto seq = seq_from_filename(path)) {
        records.push_back(Record{*seq, path, creation_day(path)});
      } else {
        log::warn(std::string(kLogTarget), fmt::format("snapshot cleanup: unparseable filename {}, skipping",
                                       path_debug(path)));
      }
    }
  }

  // Ascending order makes the newest records the tail, and lets later indices overwrite earlier
  // ones in last_of_day below.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.seq < b.seq; });

  std::vector<bool> keep(records.size(), false);
  // With 8 records newest_from is 3, keeping indices 3 to 7; with 3 records it is 0 and all are
  // kept.
  const std::size_t newest_from = records.size() > kKeepNewest ? records.size() - kKeepNewest : 0;
  for (std::size_t i = newest_from; i < records.size(); ++i) keep[i] = true;

  // The window ends at the latest day found in headers, not at the current time.
  std::optional<std::uint64_t> latest_day;
  for (const auto& r : records) {
    if (r.day && (!latest_day || *r.day > *latest_day)) latest_day = r.day;
  }
  if (latest_day) {
    std::map<std::uint64_t, std::size_t> last_of_day;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& day = records[i].day;
      // With latest_day 100 and kKeepDays 30, days 71 to 100 qualify; each later index overwrites,
      // so a day keeps its highest anchor.
      if (day && *day + (kKeepDays - 1) >= *latest_day) last_of_day[*day] = i;
    }
    for (const auto& [day, index] : last_of_day) keep[index] = true;
  }

  std::uint64_t removed = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (keep[i]) continue;
    std::error_code rm;
    // remove returns false without an error when the name is already gone, and such a file is not
    // counted.
    const bool gone = std::filesystem::remove(records[i].path, rm);
    if (rm) {
      log::warn(std::string(kLogTarget), fmt::format("failed to remove expired snapshot {}: {}",
                                     path_debug(records[i].path), os_error_text(rm)));
    } else if (gone) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace orlith::temporal::snapshot
