// DbError: every variant's message from sample payloads, the table's order and names,
// and the payload types with their own names.
#include "error/db_error.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace orlith::error {
namespace {

using namespace std::chrono_literals;

// Pairs one constructed error with the exact text its message must render. The tests below use it
// both for rendering and for rebuilding the error from its fields.
struct MessageCase {
  DbError error;
  std::string expected;
};

// The intervals and edge type are fixed, so two calls with the same flag compare equal. The flag
// only selects the closing clause: true gives "which this same batch also asserts", false gives
// "which is already recorded". The asserted interval starts 2024-01-01 and the other ends
// 2024-06-01, so the two share that stretch.
Overlap sample_overlap(bool within_batch) {
  return Overlap::make("a", "b", "KNOWS", {"2024-01-01T00:00:00.000000Z", "9999-12-31T23:59:59.999999Z"},
                       {"2023-06-01T00:00:00.000000Z", "2024-06-01T00:00:00.000000Z"}, within_batch);
}

// One case per variant (two for OverlappingInterval), in table order.
std::vector<MessageCase> message_cases() {
  // Note which placeholders are quoted. The model name, branch id, timestamp and identifier are
  // wrapped and escaped, while names such as the unknown branch b"1 appear raw. Durations are
  // scaled, so 1500ms renders as 1.5s. Negative sequence numbers and weights print with their
  // sign.
  return {
      {DbError::engine(sqlite::Error{1, 1, "no such table: nodes"}), "engine: no such table: nodes"},
      {DbError::migration(7, "column missing"), "migration to v7 failed: column missing"},
      {DbError::invalid_edge_type("knows"), "invalid edge type knows (must match [A-Z0-9]+)"},
      {DbError::single_open_violation("a", "b", "KNOWS"),
       "a -> b (KNOWS) already has an open interval; retire it first"},
      {DbError::not_found("c1"), "node c1 not found"},
      {DbError::dim_mismatch(3, 4, "mini"), "embedding dim 3, expected 4 for model mini"},
      {DbError::invalid_model_name("Bad\"Name"),
       "invalid embedding model name \"Bad\\\"Name\": expected [a-z][a-z0-9_]* up to 48 characters"},
      {DbError::model_not_registered("mini", "embeddings_mini"),
       "embedding model mini is not registered (no embeddings_mini table)"},
      {DbError::invalid_branch_id(" b\n"),
       "invalid branch id \" b\\n\": expected 1-128 characters, no control characters, no leading or trailing "
       "whitespace"},
      {DbError::unknown_branch("b\"1"), "branch b\"1 is not registered"},
      {DbError::branch_exists("b1"), "branch b1 already exists"},
      {DbError::branch_not_archivable("main", "the trunk stays"), "branch main cannot be archived: the trunk stays"},
      {DbError::branch_archived("b1", "c9"),
       "concept c9 was minted on branch b1, which the ledger has forgotten; re-register the lineage before "
       "rehydrating the concept"},
      {DbError::fork_precedes_parent("b2", "b1", "2024-01-01T00:00:00.000000Z", "2024-02-01T00:00:00.000000Z"),
       "branch b2 would fork from b1 at 2024-01-01T00:00:00.000000Z, before b1 itself was cut at "
       "2024-02-01T00:00:00.000000Z"},
      {DbError::cross_lineage("c1", "main", "b1"),
       "concept c1 belongs to lineage main and b1 may not restate it; a branch inherits concepts"},
      {DbError::branch_mismatch("b1", "b2"), "view of branch b1 was handed a write naming b2"},
      {DbError::subgraph_too_large(5000, 4096), "subgraph exceeds budget (5000 > 4096)"},
      {DbError::negative_edge_weight("a", "b", -0.25),
       "edge a -> b has weight -0.25, which shortest-path analytics cannot use"},
      {DbError::replay_corrupt(-3, "bad json"), "replay corrupt at seq -3: bad json"},
      {DbError::snapshot_incompatible("/s/1.snap", "format 9"),
       "snapshot /s/1.snap is not readable by this build: format 9"},
      {DbError::snapshot_corrupt("/s/1.snap", "crc"), "snapshot /s/1.snap is damaged: crc"},
      {DbError::snapshot_write_failed("/s/1.snap", "disk full"), "snapshot /s/1.snap could not be saved: disk full"},
      {DbError::payload_version(3, 2), "payload v3 unsupported (max 2)"},
      {DbError::archive_violation("links"), "physical delete blocked outside archive session (links)"},
      {DbError::archive_session_leaked("orlith_archive_session"),
       "the archive-session marker table \"orlith_archive_session\" is present as committed state. While it "
       "exists, the delete guards on concepts, links and transaction_log are disarmed and concept inserts write "
       "no transaction_log row. An archive session creates and drops this table inside one transaction, so it "
       "should never be visible here \xE2\x80\x94 something wrote it outside the write actor. Drop it (DROP TABLE "
       "orlith_archive_session) and audit for deletions and missing log rows since it appeared"},
      {DbError::attribute_mode_unstated(*StatedInstants::make("2024-01-01T00:00:00.000000Z", std::nullopt)),
       "traversal as_of_valid(2024-01-01T00:00:00.000000Z) did not state an attribute mode: that topology would "
       "be returned with attributes as they are *now*. Call .attribute_mode(AttributeMode::AtTime) for attributes "
       "as believed at the stated instant, or .attribute_mode(AttributeMode::Current) to confirm live attributes "
       "are intended"},
      {DbError::diagnostic_conn("/db/x.db", "locked"), "cannot open /db/x.db read-only for diagnostics: locked"},
      {DbError::archive_window(1500ms, "shorter than a day"), "archive window 1.5s is unusable: shorter than a day"},
      {DbError::half_life_without_instant(),
       "a half-life was given without a valid-time instant to measure age          from: decay ranks a hit by how "
       "old what it matched is, and \"old\" is          relative to the instant the search reads at. State it "
       "\xE2\x80\x94          `as_of_valid(t)` on the same search \xE2\x80\x94 or drop the half-life"},
      {DbError::recorded_instant_unreachable("2024-01-01T00:00:00.000000Z"),
       "transaction-time instant 2024-01-01T00:00:00.000000Z cannot be answered from the hot log: rows have been "
       "archived out of it and this read has no archive path. Use orlith::temporal::reconstruct(conn, ts, "
       "archive_path, snapshots_dir), which does"},
      {DbError::invalid_timestamp("2024", "expected YYYY-MM-DDTHH:MM:SS.ffffffZ"),
       "timestamp \"2024\" is not canonical: expected YYYY-MM-DDTHH:MM:SS.ffffffZ"},
      {DbError::invalid_id("a|b\\", "r"), "invalid identifier \"a|b\\\\\": r"},
      {DbError::overlapping_interval(sample_overlap(true)),
       "edge a -> b (KNOWS): the asserted [2024-01-01T00:00:00.000000Z, 9999-12-31T23:59:59.999999Z) overlaps "
       "[2023-06-01T00:00:00.000000Z, 2024-06-01T00:00:00.000000Z), which this same batch also asserts"},
      {DbError::overlapping_interval(sample_overlap(false)),
       "edge a -> b (KNOWS): the asserted [2024-01-01T00:00:00.000000Z, 9999-12-31T23:59:59.999999Z) overlaps "
       "[2023-06-01T00:00:00.000000Z, 2024-06-01T00:00:00.000000Z), which is already recorded"},
      {DbError::current_drift(2), "links_current drift detected: 2 intervals diverge"},
      {DbError::rebuild_failed(1), "rebuild verification failed: 1 intervals still diverge"},
      {DbError::rebuild_interrupted("epoch moved"), "chunked rebuild abandoned: epoch moved"},
      {DbError::writer_unavailable(), "write actor is not running (reopen the Database)"},
      {DbError::writer_dropped_responder(), "write actor dropped the response channel mid-request"},
      {DbError::writer_stopped("panicked"), "write actor did not shut down cleanly: panicked"},
      {DbError::recorded_at_regression("2024-01-01T00:00:00.000000Z", "2024-01-02T00:00:00.000000Z"),
       "recorded_at must advance on concept update (got 2024-01-01T00:00:00.000000Z, had "
       "2024-01-02T00:00:00.000000Z)"},
      {DbError::future_recorded_at("2030-01-01T00:00:00.000000Z", "2026-01-02T00:00:00.000000Z"),
       "the newest recorded_at in this database is 2030-01-01T00:00:00.000000Z, past the limit "
       "2026-01-02T00:00:00.000000Z. The clock floor is taken from it, so opening would stamp every later write "
       "at or after it \xE2\x80\x94 permanently, since the next open reads those rows back. Set the future_stamps "
       "policy to allow to open it and inspect it; that inherits the floor rather than repairing it"},
      {DbError::future_recorded_at("2030-01-01T00:00:00.000000Z", "2026-01-02T00:00:00.000000Z", "archive session"),
       "the newest recorded_at in this database is 2030-01-01T00:00:00.000000Z, past the limit "
       "2026-01-02T00:00:00.000000Z. Another writer stored it after this handle opened; following it, this archive "
       "session would be stamped at or after it, and so would every later write of this handle \xE2\x80\x94 "
       "permanently, since every open reads those rows back. Nothing was written. A handle opened with the "
       "future_stamps policy allow follows it; that inherits the floor rather than repairing it"},
      {DbError::bulk_cancelled(), "the bulk write was cancelled between chunks"},
  };
}

// Each case must render identically through message(), to_string(), fmt formatting and operator<<.
// Collecting the kinds also proves that every variant has at least one case.
TEST(DbError, EveryVariantRendersItsTemplate) {
  std::set<Kind> seen;
  for (const MessageCase& c : message_cases()) {
    // Streaming name() into the failure output identifies which variant broke, since the expected
    // texts alone can be hard to tell apart.
    EXPECT_EQ(c.error.message(), c.expected) << c.error.name();
    EXPECT_EQ(c.error.to_string(), c.expected);
    EXPECT_EQ(fmt::format("{}", c.error), c.expected);
    // A set drops repeated kinds, such as the two overlapping_interval and two future_recorded_at
    // cases. Its size therefore counts distinct variants rather than cases.
    seen.insert(c.error.kind());
  }
  // The set's size can only reach kVariantCount if every kind appears. Adding a variant without
  // adding a message case makes this fail.
  EXPECT_EQ(seen.size(), kVariantCount) << "a variant has no message case";
}

TEST(DbError, LongFixedTextsHaveTheirExactLength) {
  // Byte counts guard the spaces and em dashes that are easy to lose in an edit.
  EXPECT_EQ(DbError::half_life_without_instant().message().size(), 280u);
  // A one-letter table name keeps the placeholder short, so these checks look only at the fixed
  // text around it.
  const std::string leaked = DbError::archive_session_leaked("m").message();
  EXPECT_NE(leaked.find("\xE2\x80\x94 something"), std::string::npos);
  // The message ends without trailing punctuation. This pins that end exactly.
  EXPECT_TRUE(leaked.ends_with("since it appeared"));
}

TEST(DbError, QuotedPlaceholdersEscapeAndPlainOnesDoNot) {
  // The input holds a quote, a backslash, tab, CR, LF and two other control bytes. Together they
  // cover every escaping rule a quoted placeholder applies.
  const std::string awkward = "x\"y\\z\t\r\n\x01\x7f";
  const std::string escaped = "\"x\\\"y\\\\z\\t\\r\\n\\u{1}\\u{7f}\"";
  struct Case {
    DbError error;
    std::string expected;
  } cases[] = {
      {DbError::invalid_timestamp(awkward, "r"), "timestamp " + escaped + " is not canonical: r"},
      {DbError::invalid_id(awkward, "r"), "invalid identifier " + escaped + ": r"},
      {DbError::invalid_model_name(awkward),
       "invalid embedding model name " + escaped + ": expected [a-z][a-z0-9_]* up to 48 characters"},
      {DbError::invalid_branch_id(awkward),
       "invalid branch id " + escaped +
           ": expected 1-128 characters, no control characters, no leading or trailing whitespace"},
      {DbError::not_found(awkward), "node " + awkward + " not found"},
      {DbError::invalid_timestamp("2024", awkward), "timestamp \"2024\" is not canonical: " + awkward},
  };
  // The last two cases show that quoting is per placeholder. not_found inserts its id raw, and
  // invalid_timestamp quotes the timestamp but not the reason text.
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.expected) << c.error.name();
  // The marker table name is quoted and escaped where the message names it. Inside the suggested
  // DROP TABLE statement it is inserted raw.
  const std::string leaked = DbError::archive_session_leaked("a\"b").message();
  EXPECT_NE(leaked.find("table \"a\\\"b\" is present"), std::string::npos);
  EXPECT_NE(leaked.find("(DROP TABLE a\"b)"), std::string::npos);
}

// Doubles print without a trailing .0 or exponent, so -1e-7 reads -0.0000001. The integer cases
// sit at their types' extremes to show they print in full. Durations keep their unit when already
// whole, so 86400s is not converted into a larger unit.
TEST(DbError, NumbersAndDurationsUseTheirPlainForms) {
  struct Case {
    DbError error;
    std::string expected;
  } cases[] = {
      {DbError::negative_edge_weight("a", "b", -1.0), "edge a -> b has weight -1, which shortest-path analytics cannot use"},
      {DbError::negative_edge_weight("a", "b", -1e-7),
       "edge a -> b has weight -0.0000001, which shortest-path analytics cannot use"},
      {DbError::archive_window(250ms, "r"), "archive window 250ms is unusable: r"},
      {DbError::archive_window(1500ns, "r"), "archive window 1.5\xC2\xB5s is unusable: r"},
      {DbError::archive_window(86400s, "r"), "archive window 86400s is unusable: r"},
      {DbError::payload_version(255, 1), "payload v255 unsupported (max 1)"},
      {DbError::migration(4294967295u, "r"), "migration to v4294967295 failed: r"},
      {DbError::subgraph_too_large(18446744073709551615u, 0), "subgraph exceeds budget (18446744073709551615 > 0)"},
      {DbError::replay_corrupt(INT64_MIN, "r"), "replay corrupt at seq -9223372036854775808: r"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.expected) << c.error.name();
}

// Walks the variant table to check its length and ends. The enum values must equal table indices,
// and name lookup must round-trip.
TEST(DbError, TableOrderNamesAndFields) {
  auto table = variants();
  ASSERT_EQ(table.size(), 42u);
  EXPECT_EQ(table.front().name, "Engine");
  EXPECT_EQ(table.back().name, "BulkCancelled");
  // position() is the variant's index in the table, matching the checks against the first and last
  // entries.
  EXPECT_EQ(DbError::bulk_cancelled().position(), 41u);
  EXPECT_EQ(DbError::engine(sqlite::Error{}).position(), 0u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Kind values are used directly as table indices. Reordering the table without reordering the
    // enum fails here.
    EXPECT_EQ(static_cast<std::size_t>(table[i].kind), i);
    EXPECT_EQ(kind_from_name(table[i].name), table[i].kind);
    names.insert(table[i].name);
  }
  // Distinct names are required so that kind_from_name can map each name back to exactly one kind.
  EXPECT_EQ(names.size(), 42u);
  EXPECT_EQ(kind_from_name("Nope"), std::nullopt);

  // Every typed factory stores fields the table declares, in its order.
  for (const MessageCase& c : message_cases()) {
    const VariantSpec& s = spec(c.error.kind());
    ASSERT_EQ(c.error.fields().size(), s.fields.size()) << s.name;
    // The fields are copied into a vector so from_fields can take ownership. c.error stays intact
    // for the comparison that follows.
    std::vector<DbError::Field> copy(c.error.fields().begin(), c.error.fields().end());
    auto rebuilt = DbError::from_fields(c.error.kind(), std::move(copy));
    ASSERT_TRUE(rebuilt.has_value()) << s.name;
    EXPECT_EQ(*rebuilt, c.error);
  }
}

// from_fields validates against the table. It rejects a wrong field count, a number where text is
// declared, a value out of range, and a null overlap pointer.
TEST(DbError, FromFieldsRefusesWhatTheTableDoesNotDeclare) {
  EXPECT_FALSE(DbError::from_fields(Kind::NotFound, {}).has_value());
  EXPECT_FALSE(DbError::from_fields(Kind::NotFound, {std::uint64_t{1}}).has_value());
  // The type matches here but 256 is refused. The factory rendered 255 in the numbers test, so the
  // accepted range of the first field ends below 256.
  EXPECT_FALSE(DbError::from_fields(Kind::PayloadVersion, {std::uint64_t{256}, std::uint64_t{1}}).has_value());
  EXPECT_FALSE(DbError::from_fields(Kind::OverlappingInterval, {std::shared_ptr<const Overlap>{}}).has_value());
  // The fields are given in table order, branch then concept, matching the branch_archived
  // factory's argument order.
  auto ok = DbError::from_fields(Kind::BranchArchived, {std::string("b1"), std::string("c1")});
  ASSERT_TRUE(ok.has_value());
  // text() looks fields up by name, so concept is found regardless of its position.
  EXPECT_EQ(*ok->text("concept"), "c1");
  EXPECT_EQ(*ok->text("branch"), "b1");
}

TEST(DbError, EngineKeepsTheSqliteErrorInside) {
  sqlite::Error raw{19, 1811, "orlith: edge already has an open interval; retire it first"};
  auto fail = []() -> sqlite::Result<int> {
    return std::unexpected(sqlite::Error{19, 1811, "orlith: edge already has an open interval; retire it first"});
  };
  // Returning r.error() into Result<int> only compiles because DbError converts from
  // sqlite::Error. The conversion yields an Engine error holding it.
  auto lifted = [&]() -> Result<int> {
    auto r = fail();
    if (!r) return std::unexpected(r.error());
    return *r;
  }();
  ASSERT_FALSE(lifted.has_value());
  const DbError& e = lifted.error();
  EXPECT_EQ(e.kind(), Kind::Engine);
  // engine_error() exposes the wrapped SQLite error. For every other kind it is null, as the last
  // check shows.
  ASSERT_NE(e.engine_error(), nullptr);
  EXPECT_EQ(e.engine_error()->code, 19);
  EXPECT_EQ(e.engine_error()->extended_code, 1811);
  // The engine message is "engine: " followed by the SQLite message unchanged.
  EXPECT_EQ(e.message(), "engine: orlith: edge already has an open interval; retire it first");
  EXPECT_EQ(e, DbError::engine(raw));
  // Only the extended code differs from raw, so equality compares the extended code too.
  EXPECT_NE(e, DbError::engine(sqlite::Error{19, 787, raw.message}));
  EXPECT_EQ(DbError::not_found("x").engine_error(), nullptr);
}

TEST(DbError, PayloadAccessors) {
  DbError dim = DbError::dim_mismatch(3, 4, "mini");
  // Numeric fields are read by name. Asking unsigned_field for a text field gives nullopt rather
  // than a conversion.
  EXPECT_EQ(dim.unsigned_field("got"), 3u);
  EXPECT_EQ(dim.unsigned_field("expected"), 4u);
  EXPECT_EQ(dim.unsigned_field("model"), std::nullopt);
  EXPECT_EQ(*dim.text("model"), "mini");
  // An undeclared field name gives a null pointer instead of failing.
  EXPECT_EQ(dim.text("nope"), nullptr);

  DbError overlap = DbError::overlapping_interval(sample_overlap(true));
  ASSERT_NE(overlap.overlap(), nullptr);
  EXPECT_EQ(*overlap.overlap(), sample_overlap(true));
  // The overlap payloads differ only in the within-batch flag, and that alone makes the errors
  // unequal.
  EXPECT_NE(overlap, DbError::overlapping_interval(sample_overlap(false)));
  DbError copy = overlap;  // copies share the immutable payload and compare by value
  EXPECT_EQ(copy, overlap);

  std::ostringstream out;
  // operator<< writes the same text as message().
  out << DbError::not_found("c1");
  EXPECT_EQ(out.str(), "node c1 not found");
}

TEST(StatedInstants, MakeAndText) {
  // With neither instant stated there is nothing to record, so make returns nullopt. The
  // attribute_mode_unstated case above can dereference make because it states one instant.
  EXPECT_EQ(StatedInstants::make(std::nullopt, std::nullopt), std::nullopt);
  auto both = StatedInstants::make("V", "R");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->which(), StatedInstants::Which::Both);
  // With both instants stated, the two forms are joined by " with ", valid first.
  EXPECT_EQ(both->to_string(), "as_of_valid(V) with as_of_recorded(R)");
  auto valid = StatedInstants::make("V", std::nullopt);
  EXPECT_EQ(valid->which(), StatedInstants::Which::Valid);
  EXPECT_EQ(valid->to_string(), "as_of_valid(V)");
  auto recorded = StatedInstants::make(std::nullopt, "R");
  EXPECT_EQ(recorded->which(), StatedInstants::Which::Recorded);
  EXPECT_EQ(recorded->to_string(), "as_of_recorded(R)");
  // The error keeps the StatedInstants it was built from, reachable through stated_instants().
  EXPECT_EQ(DbError::attribute_mode_unstated(*recorded).stated_instants()->recorded(), "R");
}

TEST(BulkInterrupted, CarriesTheStoppingErrorAndCount) {
  // BulkInterrupted pairs the error that stopped a bulk write with the count already written.
  // message() forwards to that error's text.
  BulkInterrupted stop{DbError::bulk_cancelled(), 1200};
  EXPECT_EQ(stop.error.kind(), Kind::BulkCancelled);
  EXPECT_EQ(stop.written, 1200u);
  EXPECT_EQ(stop.message(), "the bulk write was cancelled between chunks");
}

}  // namespace
}  // namespace orlith::error
