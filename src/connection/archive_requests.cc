// The handle's archive requests: archiving by cutoff; windowed archiving whole (its one
// read, the oldest hot stamp on the reader connection, the window rule that cuts the
// span into sessions, then one session per window through the write actor); lineage
// archiving and rehydration.
#include "connection/archive_requests.h"

#include <array>
#include <utility>

#include "connection/database.h"
#include "error/try.h"
#include "util/display.h"
#include "util/template_fill.h"
#include "util/timestamp.h"

namespace orlith::connection {

namespace {

constexpr std::string_view kZeroWindow = "a zero-length window never advances past the first boundary";
constexpr std::string_view kTooManySessions = "a span of {} would need {} sessions (limit {}); widen the window";

// The duration debug form of a span of whole microseconds. A span from the oldest stamp
// to a far cutoff ("archive everything before 9999") overflows 64-bit nanoseconds; such
// a span is whole seconds and a fraction, so its seconds are written out here and the
// fraction is taken from the shared form of one second plus the remainder.
std::string span_debug(util::timestamp::Instant micros) {
  if (micros <= INT64_MAX / 1000) return util::display::duration_debug(std::chrono::microseconds(micros));
  const std::string one_and_fraction =
      util::display::duration_debug(std::chrono::seconds(1) + std::chrono::microseconds(micros % 1'000'000));
  return std::to_string(micros / 1'000'000) + one_and_fraction.substr(1);
}

// A session count in decimal. A 1 ns window over millennia needs more sessions than
// 64 bits hold, and the refusal must still name the true number.
std::string count_text(unsigned __int128 n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}

}  // namespace

Result<std::optional<std::string>> oldest_hot_stamp(sqlite::Connection& reader, std::string_view cutoff) {
  std::optional<std::string> oldest;
  const std::array<sqlite::Value, 1> params{std::string(cutoff)};
  for (std::string_view table : kOldestStampTables) {
    auto value = reader.query_value(util::fill(kOldestHotStamp, {table}), params);
    if (!value) return std::unexpected(DbError::engine(value.error()));
    if (!*value) continue;
    const auto* text = std::get_if<std::string>(&**value);
    if (!text) continue;
    if (!oldest || *text < *oldest) oldest = *text;
  }
  return oldest;
}

Result<std::vector<std::string>> window_cutoffs(std::string_view cutoff, std::chrono::nanoseconds window,
                                                const std::optional<std::string>& oldest) {
  namespace ts = util::timestamp;
  if (!oldest) return std::vector<std::string>{std::string(cutoff)};
  ORLITH_ASSIGN_OR_RETURN(auto from, ts::parse(*oldest));
  ORLITH_ASSIGN_OR_RETURN(auto to, ts::parse(cutoff));
  if (to < from) return std::vector<std::string>{std::string(cutoff)};

  // A negative window advances no better than a zero one.
  if (window.count() <= 0) return std::unexpected(DbError::archive_window(window, std::string(kZeroWindow)));
  // Nanoseconds of a span of millennia overflow 64 bits.
  const __int128 span_ns = static_cast<__int128>(to - from) * 1000;
  const __int128 window_ns = window.count();
  const __int128 n = (span_ns + window_ns - 1) / window_ns;
  if (n > static_cast<__int128>(MAX_ARCHIVE_SESSIONS)) {
    const std::string span_text = span_debug(to - from);
    return std::unexpected(DbError::archive_window(
        window, util::fill(kTooManySessions, {span_text,
                                              count_text(static_cast<unsigned __int128>(n)),
                                              std::to_string(MAX_ARCHIVE_SESSIONS)})));
  }

  std::vector<std::string> cutoffs;
  for (__int128 i = 1; i < n; ++i) {
    const __int128 at_ns = static_cast<__int128>(from) * 1000 + i * window_ns;
    // Floor to whole microseconds; every such instant lies before the cutoff.
    __int128 micros = at_ns / 1000;
    if (at_ns % 1000 < 0) --micros;
    cutoffs.push_back(ts::format(static_cast<ts::Instant>(micros)));
  }
  cutoffs.push_back(std::string(cutoff));
  return cutoffs;
}

Result<temporal::archive::ArchiveReport> Database::archive(const std::string& cutoff) {
  ORLITH_ASSIGN_OR_RETURN(auto at, util::timestamp::normalize(cutoff));
  return low<temporal::archive::ArchiveReport>([&](Reply<temporal::archive::ArchiveReport> reply) {
    return low_pri::Archive{std::move(at), state_->archive_path, std::move(reply)};
  });
}

Result<std::vector<temporal::archive::ArchiveReport>> Database::archive_windowed(const std::string& cutoff,
                                                                                 std::chrono::nanoseconds window) {
  ORLITH_ASSIGN_OR_RETURN(auto at, util::timestamp::normalize(cutoff));
  ORLITH_ASSIGN_OR_RETURN(auto oldest,
                          with_reader([&](sqlite::Connection& reader) { return oldest_hot_stamp(reader, at); }));
  // Fixed before the first session: each one archives up to its own boundary,
  // including what was written below it meanwhile.
  ORLITH_ASSIGN_OR_RETURN(auto boundaries, window_cutoffs(at, window, oldest));

  std::vector<temporal::archive::ArchiveReport> reports;
  reports.reserve(boundaries.size());
  for (auto& boundary : boundaries) {
    auto report = low<temporal::archive::ArchiveReport>([&](Reply<temporal::archive::ArchiveReport> reply) {
      return low_pri::Archive{std::move(boundary), state_->archive_path, std::move(reply)};
    });
    if (!report) return std::unexpected(report.error());
    reports.push_back(std::move(*report));
  }
  return reports;
}

Result<temporal::archive::ArchiveReport> Database::archive_branch(std::string branch) {
  return low<temporal::archive::ArchiveReport>([&](Reply<temporal::archive::ArchiveReport> reply) {
    return low_pri::ArchiveBranch{std::move(branch), state_->archive_path, std::move(reply)};
  });
}

Result<temporal::archive::RehydrateReport> Database::rehydrate(std::vector<std::string> ids) {
  return low<temporal::archive::RehydrateReport>([&](Reply<temporal::archive::RehydrateReport> reply) {
    return low_pri::Rehydrate{std::move(ids), state_->archive_path, std::move(reply)};
  });
}

}  // namespace orlith::connection
