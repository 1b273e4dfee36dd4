// The runs of seq_ids neither log holds, read in one pass over both in seq_id order.
#include "temporal/archive_gaps.h"

#include <array>
#include <string_view>

#include "error/try.h"
#include "util/template_fill.h"

namespace orlith::temporal::archive {

namespace {

// Every present row, then a sentinel one past the highest seq_id issued (?1), so that
// a run reaching the end is found like any other; a run lies between two neighbours
// whose seq_ids are more than one apart. LAG's default 0 starts the first run at 1. A
// row in both files is there twice with one seq_id, which opens no run. {} is the
// archive's arm, or nothing.
constexpr std::string_view kRuns =
    "WITH present(seq, stamp) AS (\n"
    "SELECT seq_id, recorded_at FROM main.transaction_log\n"
    "{}"
    "UNION ALL SELECT ?1 + 1, NULL\n"
    "),\n"
    "neighbours AS (\n"
    "SELECT seq, stamp, LAG(seq, 1, 0) OVER (ORDER BY seq) AS below, LAG(stamp) OVER (ORDER BY seq) AS below_stamp\n"
    "FROM present\n"
    ")\n"
    "SELECT below + 1, seq - 1, below_stamp, stamp FROM neighbours WHERE seq > below + 1 ORDER BY seq";
constexpr std::string_view kArchiveArm =
    "UNION ALL SELECT seq_id, recorded_at FROM cold.transaction_log WHERE seq_id <= ?1\n";

constexpr std::string_view kOne = "seq_id {}";
constexpr std::string_view kSpan = "seq_id {}..{}";
// {0} a run's seq_ids, {1} and {2} the stamps of its neighbours.
constexpr std::string_view kBetween = "{0} (recorded between {1} and {2})";
constexpr std::string_view kNoEarlier = "{0} (recorded no earlier than {1})";
constexpr std::string_view kNoLater = "{0} (recorded no later than {2})";
constexpr std::string_view kUnbounded = "{0}";
constexpr std::string_view kSeparator = ", ";
constexpr std::string_view kOneMore = " and {} more range";
constexpr std::string_view kMore = " and {} more ranges";

std::string describe(const MissingRun& run) {
  const std::string seqs = run.first == run.last
                               ? util::fill(kOne, {std::to_string(run.first)})
                               : util::fill(kSpan, {std::to_string(run.first), std::to_string(run.last)});
  const std::string_view form = run.after && run.before ? kBetween
                                : run.after             ? kNoEarlier
                                : run.before            ? kNoLater
                                                        : kUnbounded;
  return util::fill(form, {seqs, run.after.value_or(""), run.before.value_or("")});
}

}  // namespace

Result<MissingRuns> missing_runs(sqlite::Connection& conn, std::int64_t issued, bool archive_has_log) {
  ORLITH_ASSIGN_OR_RETURN(auto stmt, conn.prepare(util::fill(kRuns, {archive_has_log ? kArchiveArm : ""})));
  ORLITH_TRY(stmt.bind(1, issued));
  MissingRuns runs;
  for (;;) {
    ORLITH_ASSIGN_OR_RETURN(auto row, stmt.step());
    if (!row) return runs;
    if (runs.total++ >= kRunsListed) continue;
    MissingRun run;
    ORLITH_ASSIGN_OR_RETURN(run.first, stmt.int64(0));
    ORLITH_ASSIGN_OR_RETURN(run.last, stmt.int64(1));
    ORLITH_ASSIGN_OR_RETURN(run.after, stmt.optional_text(2));
    ORLITH_ASSIGN_OR_RETURN(run.before, stmt.optional_text(3));
    runs.listed.push_back(std::move(run));
  }
}

std::string describe_runs(const MissingRuns& runs) {
  std::string out;
  for (const MissingRun& run : runs.listed) {
    if (!out.empty()) out += kSeparator;
    out += describe(run);
  }
  const std::uint64_t more = runs.total - runs.listed.size();
  if (more > 0) out += util::fill(more == 1 ? kOneMore : kMore, {std::to_string(more)});
  return out;
}

}  // namespace orlith::temporal::archive
