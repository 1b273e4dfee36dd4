// Log folding over a bare transaction_log: payload rules, refusals and their order,
// the fold statements (hot, anchored, cold, lineage-bounded), laying deltas over
// states, and nearest-lineage resolution.
#include "temporal/replay.h"

#include <gtest/gtest.h>

#include <functional>

#include "graph/lineage_sql.h"
#include "test_support.h"

namespace orlith::temporal::replay {
namespace {

using graph::lineage::Ancestor;
using sqlite::Connection;
using sqlite::Value;

using ::orlith::testing::kOpenEnd;

// The log table as the ledger declares it, without the constraints that would keep
// the malformed rows these tests feed in.
constexpr char kLogTable[] =
    "CREATE TABLE transaction_log ("
    " seq_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " table_name TEXT NOT NULL, entity_id TEXT NOT NULL, operation TEXT NOT NULL,"
    " payload TEXT NOT NULL, recorded_at TEXT NOT NULL, branch_id TEXT NOT NULL DEFAULT 'main')";

// Builds a stamp on a January 2024 day with the day zero-padded to two digits, e.g. at(5) gives
// "2024-01-05T00:00:00.000000Z", so text order matches day order for days 1 to 31.
std::string at(int day) { return fmt::format("2024-01-{:02}T00:00:00.000000Z", day); }

// One transaction_log row as the tests insert it; branch_id defaults to "main", like the table's
// column default, so a row that names no lineage is on the trunk.
struct Row {
  std::string table_name;
  std::string entity_id;
  std::string operation;
  std::string payload;
  std::string recorded_at;
  std::string branch_id = "main";
};

// Each test builds its own in-memory log, so AUTOINCREMENT starts seq_id at 1 and the seq anchors
// the tests expect simply count rows in insertion order.
class Log {
 public:
  Log() : conn_(ORLITH_ASSERT_OK(Connection::open_memory())) { ORLITH_ASSERT_OK(conn_.execute(kLogTable)); }

  Connection& conn() { return conn_; }

  // Binds the six fields as ?1 to ?6 in the INSERT's column order; seq_id is left to
  // AUTOINCREMENT.
  void add(const Row& r) {
    const Value params[] = {r.table_name, r.entity_id, r.operation, r.payload, r.recorded_at, r.branch_id};
    ORLITH_ASSERT_OK(conn_.execute(
        "INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at, branch_id)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        params));
  }
  // Writes a version 2 insert with content "c of <title>", valid_from day 1 and an open end; the
  // doubled braces are fmt escapes for literal JSON braces, and retired goes in as a bare integer,
  // the form PayloadRules shows retiring.
  void concept_row(const std::string& id, const std::string& title, int retired, const std::string& when,
                   const std::string& branch = "main") {
    add({"concepts", id, "I",
         fmt::format(R"({{"v":2,"title":"{}","content":"c of {}","valid_from":"{}","valid_to":"{}","retired":{},"embedding_model":null}})",
                     title, title, at(1), kOpenEnd, retired),
         when, branch});
  }
  // The entity id is "s|t|REL|from", so a later row for the same pair and valid_from replaces the
  // earlier belief; the weight is written into the payload but never reaches an EdgeBelief.
  void link_row(const std::string& s, const std::string& t, const std::string& from, const std::string& to,
                const std::string& when, const std::string& branch = "main", double weight = 1.0) {
    add({"links", fmt::format("{}|{}|REL|{}", s, t, from), "I",
         fmt::format(R"({{"v":1,"source_id":"{}","target_id":"{}","edge_type":"REL","valid_from":"{}","valid_to":"{}","weight":{},"properties":{{}}}})",
                     s, t, from, to, weight),
         when, branch});
  }

 private:
  Connection conn_;
};

// Edge type is fixed at REL; arguments follow EdgeBelief's field order: source, target, type,
// valid_from, valid_to, branch.
EdgeBelief belief(std::string s, std::string t, std::string from, std::string to, std::string branch = "main") {
  return EdgeBelief{std::move(s), std::move(t), "REL", std::move(from), std::move(to), std::move(branch)};
}

// The only row is recorded on day 5, after the day-4 instant, so nothing is admitted and the
// result is the empty state stamped with the asked instant.
TEST(Replay, FoldWithNoAdmittedRowIsTheEmptyState) {
  Log log;
  log.concept_row("c1", "one", 0, at(5));
  auto state = ORLITH_ASSERT_OK(fold(log.conn(), at(4), HOT_FOLD));
  EXPECT_EQ(state, MaterializedState::empty(at(4)));
}

// Seqs 1 to 3 are the concept rows of days 1 to 3, seq 4 the open link of day 1 and seq 5 its
// closing on day 3; rows are admitted by recorded_at, not by seq.
TEST(Replay, NewestRowAtTheInstantDecides) {
  Log log;
  log.concept_row("c1", "first", 0, at(1));
  log.concept_row("c1", "gone", 1, at(2));
  log.concept_row("c1", "back", 0, at(3));
  log.link_row("c1", "c2", at(1), kOpenEnd, at(1));
  log.link_row("c1", "c2", at(1), at(2), at(3));  // closing replaces the belief by key

  struct Case {
    int day;
    std::optional<std::string> title;
    std::string valid_to;
    std::int64_t seq_anchor;
  };
  // Traced: at day 1 seqs 1 and 4 are admitted, so the anchor is 4 even though seqs 2 and 3 are
  // skipped; at day 2 seq 2 is the newest concept row and retires c1; at day 3 seq 5 lifts the
  // anchor to 5 and closes the edge at day 2.
  for (const Case& c : std::vector<Case>{{1, "first", kOpenEnd, 4}, {2, std::nullopt, kOpenEnd, 4}, {3, "back", at(2), 5}}) {
    auto state = ORLITH_ASSERT_OK(fold(log.conn(), at(c.day), HOT_FOLD));
    EXPECT_EQ(state.timestamp, at(c.day));
    EXPECT_EQ(state.seq_anchor, c.seq_anchor) << c.day;
    if (c.title) {
      ASSERT_EQ(state.concepts.count("c1"), 1u) << c.day;
      EXPECT_EQ(state.concepts.at("c1"), (NodeAttributes{"c1", *c.title, "c of " + *c.title, std::nullopt}));
    } else {
      EXPECT_TRUE(state.concepts.empty()) << c.day;
    }
    // Both link rows share one key, so the day-3 row replaces the belief instead of adding a
    // second one.
    ASSERT_EQ(state.edges.size(), 1u);
    EXPECT_EQ(state.edges[0], belief("c1", "c2", at(1), c.valid_to));
  }
}

// Each case gets a fresh log and a fold at day 1 over rows recorded on day 1; a case either
// expects an error message prefix or runs a check on the state.
TEST(Replay, PayloadRules) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    // Either the error's message, or a check of the folded state.
    std::string error;
    std::function<void(const MaterializedState&)> check;
  };
  // A c1 concept row with the given JSON body, recorded on day 1.
  auto concept_with = [](std::string body, std::string op = "I") {
    return Row{"concepts", "c1", std::move(op), std::move(body), at(1)};
  };
  // The bodies never carry content, so a live c1 always reads with empty content.
  auto live = [](std::string title, std::optional<std::string> model = std::nullopt) {
    return [title, model](const MaterializedState& s) {
      ASSERT_EQ(s.concepts.size(), 1u);
      EXPECT_EQ(s.concepts.at("c1"), (NodeAttributes{"c1", title, "", model}));
    };
  };
  // A retired concept is dropped from the fold's map, not kept with a flag.
  auto retired = [](const MaterializedState& s) { EXPECT_TRUE(s.concepts.empty()); };

  // Read from the cases: a v above 2 is refused and values past 255 are reported as 255; only an
  // integer 1 or -1 retires, while 0, floats, booleans, text and integers beyond i64 do not;
  // nested members are ignored and a repeated key keeps its last value.
  const std::vector<Case> cases = {
      {"v 3 is too high", {concept_with(R"({"v":3,"title":"t"})")}, "payload v3 unsupported (max 2)", {}},
      {"v 300 reports the byte's ceiling", {concept_with(R"({"v":300})")}, "payload v255 unsupported (max 2)", {}},
      {"v 2.0 passes", {concept_with(R"({"v":2.0,"title":"t"})")}, "", live("t")},
      {"v -1 passes", {concept_with(R"({"v":-1,"title":"t"})")}, "", live("t")},
      {"v as text passes", {concept_with(R"({"v":"3","title":"t"})")}, "", live("t")},
      {"no v passes", {concept_with(R"({"title":"t"})")}, "", live("t")},
      {"retired 1 retires", {concept_with(R"({"v":2,"title":"t","retired":1})")}, "", retired},
      {"retired -1 retires", {concept_with(R"({"v":2,"title":"t","retired":-1})")}, "", retired},
      {"retired 1.0 does not", {concept_with(R"({"v":2,"title":"t","retired":1.0})")}, "", live("t")},
      {"retired 0.5 does not", {concept_with(R"({"v":2,"title":"t","retired":0.5})")}, "", live("t")},
      {"retired true does not", {concept_with(R"({"v":2,"title":"t","retired":true})")}, "", live("t")},
      {"retired as text does not", {concept_with(R"({"v":2,"title":"t","retired":"1"})")}, "", live("t")},
      {"retired beyond i64 does not", {concept_with(R"({"title":"t","retired":9223372036854775808})")}, "", live("t")},
      {"null model is absent", {concept_with(R"({"v":2,"title":"t","embedding_model":null})")}, "", live("t")},
      {"model text is kept", {concept_with(R"({"v":2,"title":"t","embedding_model":"m1"})")}, "", live("t", "m1")},
      {"non-text title reads empty", {concept_with(R"({"v":2,"title":5})")}, "", live("")},
      {"only top-level members count",
       {concept_with(R"({"meta":{"title":"inner","retired":1,"v":9},"title":"t","list":[{"retired":1}]})")}, "", live("t")},
      {"a repeated key: the last wins", {concept_with(R"({"title":"a","retired":1,"title":"t","retired":0})")}, "", live("t")},
      {"array payload is a bare live concept", {concept_with("[1,2]")}, "", live("")},
      {"array payload is a bare belief",
       {Row{"links", "k", "I", "42", at(1)}}, "",
       [](const MaterializedState& s) {
         // The links row has no source, target or type members, so every field but the row's
         // lineage reads empty.
         ASSERT_EQ(s.edges.size(), 1u);
         EXPECT_EQ(s.edges[0], (EdgeBelief{"", "", "", "", "", "main"}));
       }},
      {"a link's lineage comes from the row, never the payload",
       {Row{"links", "k", "I", R"({"v":1,"source_id":"a","target_id":"b","edge_type":"REL","valid_from":"x","valid_to":"y","branch_id":"p"})", at(1), "f"}},
       "",
       [](const MaterializedState& s) {
         // The payload's branch_id "p" is ignored in favour of the row's "f".
         ASSERT_EQ(s.edges.size(), 1u);
         EXPECT_EQ(s.edges[0].branch_id, "f");
       }},
      {"weight and properties never show",
       {Row{"links", "a|b|REL|x", "I", R"({"source_id":"a","target_id":"b","edge_type":"REL","valid_from":"x","valid_to":"y","weight":1,"properties":{"k":1}})", at(1)},
        Row{"links", "a|b|REL|x", "I", R"({"source_id":"a","target_id":"b","edge_type":"REL","valid_from":"x","valid_to":"y","weight":2,"properties":[]})", at(1)}},
       "",
       [](const MaterializedState& s) {
         // Both rows share one key, so the second replaces the first and only one belief remains.
         ASSERT_EQ(s.edges.size(), 1u);
         EXPECT_EQ(s.edges[0], (EdgeBelief{"a", "b", "REL", "x", "y", "main"}));
         // The anchor counts both rows, seq 2, although they fold to one belief.
         EXPECT_EQ(s.seq_anchor, 2);
       }},
      {"another table raises only the anchor",
       {concept_with(R"({"title":"t"})"), Row{"branches", "b", "I", "{}", at(1)}}, "",
       [](const MaterializedState& s) {
         // The branches row is admitted, so the anchor reaches its seq 2, but it adds neither a
         // concept nor an edge.
         EXPECT_EQ(s.seq_anchor, 2);
         EXPECT_EQ(s.concepts.size(), 1u);
         EXPECT_TRUE(s.edges.empty());
       }},
      {"a D row is refused before its payload is parsed",
       {Row{"concepts", "we\"ird\\id", "D", "not json", at(1)}},
       "replay corrupt at seq 1: transaction_log carries a 'D' operation for concepts entity \"we\\\"ird\\\\id\"; "
       "Doctrine V permits no physical delete outside an archive session, and the archive logs none. "
       "This row was not written by this crate.",
       {}},
      {"bad JSON", {concept_with("{\"title\":")}, "replay corrupt at seq 1: Failed to parse payload JSON: ", {}},
  };
  // Errors are matched by prefix because the bad-JSON message carries parser detail after it.
  for (const auto& c : cases) {
    Log log;
    for (const auto& r : c.rows) log.add(r);
    auto state = fold(log.conn(), at(1), HOT_FOLD);
    if (!c.error.empty()) {
      ASSERT_FALSE(state.has_value()) << c.name;
      EXPECT_TRUE(state.error().message().starts_with(c.error)) << c.name << ": " << state.error().message();
    } else {
      ASSERT_TRUE(state.has_value()) << c.name << ": " << state.error().message();
      c.check(*state);
    }
  }
}

TEST(Replay, ColumnsAreReadStrictly) {
  // A blob where text belongs fails the fold as an engine error, ahead of the "D" test.
  Log log;
  // The operation is stored as a blob, which the column's TEXT affinity does not convert, so the
  // fold meets a non-text value there.
  ORLITH_ASSERT_OK(log.conn().execute(
      "INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at)"
      " VALUES ('concepts', 'c1', X'44', '{}', '2024-01-01T00:00:00.000000Z')"));
  auto state = fold(log.conn(), at(1), HOT_FOLD);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind(), error::Kind::Engine);
}

// The anchor at day 1 holds seqs 1 to 3; seqs 4 to 6 are recorded on day 2 and seq 7 on day 9, so
// a day-2 tail holds 4 to 6 only.
TEST(Replay, AnchoredFoldLaysTheTailOverTheAnchor) {
  Log log;
  log.concept_row("c1", "one", 0, at(1));
  log.concept_row("c2", "two", 0, at(1));
  log.link_row("c1", "c2", at(1), kOpenEnd, at(1));
  auto anchor = ORLITH_ASSERT_OK(fold(log.conn(), at(1), HOT_FOLD));
  ASSERT_EQ(anchor.seq_anchor, 3);

  log.concept_row("c1", "one", 1, at(2));
  log.link_row("c1", "c2", at(1), at(2), at(2));
  log.link_row("c2", "c1", at(2), kOpenEnd, at(2));
  log.concept_row("c3", "late", 0, at(9));

  // The instant comes first, then the anchor's seq, after which the tail starts.
  const Value params[] = {at(2), anchor.seq_anchor};
  auto delta = ORLITH_ASSERT_OK(fold_delta(log.conn(), ANCHORED_HOT_FOLD, params));
  // Seq 7 is recorded on day 9, after the day-2 instant, so max_seq stops at 6.
  EXPECT_EQ(delta.max_seq, 6);
  // Called on an rvalue: delta is not used after this.
  auto later = std::move(delta).apply_to(anchor, at(2));
  auto direct = ORLITH_ASSERT_OK(fold(log.conn(), at(2), HOT_FOLD));
  EXPECT_EQ(later, direct);
  // Seq 4 retires c1, which removes it from the concepts taken over from the anchor.
  EXPECT_EQ(later.concepts.count("c1"), 0u);
  // The closed c1-c2 belief replaces the anchor's open one; the new c2-c1 belief is added beside
  // it.
  EXPECT_EQ(later.edges, (std::vector<EdgeBelief>{belief("c1", "c2", at(1), at(2)), belief("c2", "c1", at(2), kOpenEnd)}));
}

// A name both retired and written in the same delta ends with the delta's concept; a retired name
// the state never held is ignored.
TEST(Replay, ApplyToRules) {
  auto earlier = MaterializedState::empty(at(1));
  earlier.seq_anchor = 40;
  earlier.concepts["kept"] = {"kept", "k", "", std::nullopt};
  earlier.concepts["retired"] = {"retired", "r", "", std::nullopt};
  earlier.concepts["revived"] = {"revived", "old", "", std::nullopt};
  earlier.edges = {belief("A", "x", at(1), kOpenEnd), belief("B", "x", at(1), kOpenEnd)};

  Delta delta;
  delta.retired = {"retired", "revived", "unknown"};
  delta.concepts["revived"] = {"revived", "new", "", std::nullopt};
  for (const auto& b : {belief("a", "x", at(1), kOpenEnd), belief("AB", "x", at(1), kOpenEnd),
                        belief("B", "x", at(1), at(3))}) {
    delta.edges.push_back(b);
  }
  // The delta's max_seq is left at 0, so the anchor must survive from earlier.
  auto later = std::move(delta).apply_to(std::move(earlier), at(2));

  EXPECT_EQ(later.seq_anchor, 40);  // a delta with max_seq 0 never lowers it
  EXPECT_EQ(later.timestamp, at(2));
  EXPECT_FALSE(later.predates_recorded_history);
  // kept and revived remain; retired is gone and unknown was never there.
  EXPECT_EQ(later.concepts.size(), 2u);
  EXPECT_EQ(later.concepts.at("revived").title, "new");
  EXPECT_EQ(later.concepts.count("kept"), 1u);
  // The expected list is in byte order of the sources, uppercase before lowercase: "A" < "AB" <
  // "B" < "a"; the delta's closed B replaces the earlier open B in that place.
  EXPECT_EQ(later.edges, (std::vector<EdgeBelief>{belief("A", "x", at(1), kOpenEnd), belief("AB", "x", at(1), kOpenEnd),
                                                  belief("B", "x", at(1), at(3)), belief("a", "x", at(1), kOpenEnd)}));
}

// The key is source|target|type|valid_from|branch; valid_to stays out, so closing a belief keeps
// its key.
TEST(Replay, BeliefKey) {
  EXPECT_EQ(belief("s", "t", at(1), kOpenEnd, "f").belief_key(), "s|t|REL|2024-01-01T00:00:00.000000Z|f");
}

// Each Ancestor holds a lineage name, a distance and a cutoff; among beliefs that differ only by
// lineage, the one from the smallest distance is seen.
TEST(Replay, ResolveBeliefs) {
  const std::vector<Ancestor> ancestry = {{"child", 0, std::nullopt}, {"parent", 1, at(5)}, {"root", 2, at(3)}};
  struct Case {
    const char* name;
    std::vector<EdgeBelief> beliefs;
    std::vector<Ancestor> ancestry;
    std::vector<EdgeBelief> seen;
  };
  const std::vector<Case> cases = {
      {"the reader's own belief wins over its parent's",
       {belief("a", "b", at(1), kOpenEnd, "parent"), belief("a", "b", at(1), at(2), "child")}, ancestry,
       {belief("a", "b", at(1), at(2), "child")}},
      {"an inherited belief shows when the reader states none",
       {belief("a", "b", at(1), kOpenEnd, "root"), belief("a", "c", at(1), kOpenEnd, "parent")}, ancestry,
       {belief("a", "b", at(1), kOpenEnd, "root"), belief("a", "c", at(1), kOpenEnd, "parent")}},
      {"a lineage outside the ancestry is dropped",
       {belief("a", "b", at(1), kOpenEnd, "stranger")}, ancestry, {}},
      {"an empty ancestry sees nothing", {belief("a", "b", at(1), kOpenEnd, "child")}, {}, {}},
      {"equal distances: the belief first in order wins",
       {belief("a", "b", at(1), "z", "twin"), belief("a", "b", at(1), "m", "twin2")},
       {{"twin", 1, at(5)}, {"twin2", 1, at(5)}},
       {belief("a", "b", at(1), "m", "twin2")}},
      {"a name listed twice keeps its last distance",
       {belief("a", "b", at(1), "x", "p"), belief("a", "b", at(1), "y", "q")},
       {{"p", 0, std::nullopt}, {"q", 1, at(5)}, {"p", 2, at(5)}},
       {belief("a", "b", at(1), "y", "q")}},
  };
  // Working on a copy, the loop checks afterwards that resolve_beliefs left its argument
  // unchanged.
  for (const auto& c : cases) {
    auto input = c.beliefs;
    EXPECT_EQ(resolve_beliefs(input, c.ancestry), c.seen) << c.name;
    EXPECT_EQ(input, c.beliefs) << c.name;
  }
}

// The ancestry is f at distance 0 without cutoff and main at distance 1 cut off at day 3; rows on
// main after day 3 and rows on lineages outside the ancestry must not show.
TEST(Replay, LineageFoldBoundsEachAncestorAtItsCutoff) {
  Log log;
  log.link_row("a", "b", at(1), kOpenEnd, at(1), "main");
  log.link_row("a", "c", at(1), kOpenEnd, at(4), "main");   // after the fork: unseen by f
  log.link_row("a", "b", at(1), at(6), at(6), "f");          // f closes its own copy
  log.link_row("x", "y", at(1), kOpenEnd, at(2), "other");  // not an ancestor
  log.concept_row("cf", "on f", 0, at(6), "f");
  log.concept_row("cm", "on main", 0, at(1), "main");
  log.concept_row("cl", "main, late", 0, at(5), "main");

  const std::vector<Ancestor> ancestry = {{"f", 0, std::nullopt}, {"main", 1, at(3)}};
  // The instant is ?1; ancestry_params then gives name, distance and cutoff per ancestor, and the
  // 2 passed below starts them at ?2, as LineageStatementsNumberTheAncestryFromFirst checks.
  std::vector<Value> params = {Value(at(9))};
  for (auto& v : graph::lineage::ancestry_params(ancestry)) params.push_back(std::move(v));
  auto delta = ORLITH_ASSERT_OK(fold_delta(log.conn(), bounded_hot_fold(ancestry.size(), 2), params));
  // Applied to an empty state the delta is the whole lineage state, but edges still carry each
  // lineage's copy until resolve_beliefs picks the nearest.
  auto state = std::move(delta).apply_to(MaterializedState::empty(at(9)), at(9));
  // f's closed a-b at distance 0 beats main's open copy; a-c from day 4 is past main's cutoff and
  // x-y's lineage is outside the ancestry.
  EXPECT_EQ(resolve_beliefs(state.edges, ancestry), (std::vector<EdgeBelief>{belief("a", "b", at(1), at(6), "f")}));
  EXPECT_EQ(state.concepts.size(), 2u);
  // cl, recorded on day 5, is past main's day-3 cutoff.
  EXPECT_EQ(state.concepts.count("cf") + state.concepts.count("cm"), 2u);
}

// Each archive log holds one row at seq 1; the legacy one lacks branch_id, and cold_fold(legacy)
// picks the statement matching that shape.
TEST(Replay, ColdStatementsFoldBothLogs) {
  testing::TempDir dir;
  for (bool legacy : {false, true}) {
    const std::string cold_path = dir.file(legacy ? "legacy.db" : "cold.db");
    {
      auto cold = ORLITH_ASSERT_OK(Connection::open(cold_path, sqlite::OpenMode::ReadWriteCreate));
      ORLITH_ASSERT_OK(cold.execute(legacy ? "CREATE TABLE transaction_log (seq_id INTEGER PRIMARY KEY, table_name TEXT NOT NULL,"
                                             " entity_id TEXT NOT NULL, operation TEXT NOT NULL, payload TEXT NOT NULL,"
                                             " recorded_at TEXT NOT NULL)"
                                           : "CREATE TABLE transaction_log (seq_id INTEGER PRIMARY KEY, table_name TEXT NOT NULL,"
                                             " entity_id TEXT NOT NULL, operation TEXT NOT NULL, payload TEXT NOT NULL,"
                                             " recorded_at TEXT NOT NULL, branch_id TEXT NOT NULL DEFAULT 'main')"));
      ORLITH_ASSERT_OK(cold.execute(
          "INSERT INTO transaction_log (seq_id, table_name, entity_id, operation, payload, recorded_at)"
          " VALUES (1, 'concepts', 'old', 'I', '{\"title\":\"archived\"}', '2024-01-01T00:00:00.000000Z')"));
    }
    Log log;
    // The cold statements read the archive's rows of living lineages only: the trunk.
    ORLITH_ASSERT_OK(log.conn().execute(
        "CREATE TABLE branches (branch_id TEXT PRIMARY KEY, parent_id TEXT, created_at TEXT NOT NULL)"));
    ORLITH_ASSERT_OK(log.conn().execute("INSERT INTO branches VALUES ('main', NULL, '2030-01-01T00:00:00.000000Z')"));
    // The table's AUTOINCREMENT makes sqlite_sequence exist; setting it to 1 gives the hot row seq
    // 2, continuing after the archive's seq 1.
    ORLITH_ASSERT_OK(log.conn().execute("INSERT INTO sqlite_sequence (name, seq) VALUES ('transaction_log', 1)"));
    log.concept_row("new", "hot", 0, at(2));
    const Value attach[] = {cold_path};
    ORLITH_ASSERT_OK(log.conn().execute("ATTACH DATABASE ?1 AS cold", attach));

    // The whole fold reads both logs: anchor 2 and both the archived and the hot concept.
    auto whole = ORLITH_ASSERT_OK(fold(log.conn(), at(3), cold_fold(legacy)));
    EXPECT_EQ(whole.seq_anchor, 2) << legacy;
    EXPECT_EQ(whole.concepts.size(), 2u) << legacy;

    // Anchored at seq 1, the tail skips the archive's row and keeps only the hot one at seq 2.
    const Value anchored[] = {at(3), std::int64_t{1}};
    auto tail = ORLITH_ASSERT_OK(fold_delta(log.conn(), anchored_cold_fold(legacy), anchored));
    EXPECT_EQ(tail.concepts.size(), 1u) << legacy;
    EXPECT_EQ(tail.concepts.count("new"), 1u) << legacy;

    const std::vector<Ancestor> trunk = {{"main", 0, std::nullopt}};
    std::vector<Value> params = {Value(at(3))};
    for (auto& v : graph::lineage::ancestry_params(trunk)) params.push_back(std::move(v));
    // One ancestor with placeholders from ?2; the trunk without cutoff sees both rows.
    auto bounded = ORLITH_ASSERT_OK(fold_delta(log.conn(), bounded_cold_fold(legacy, 1, 2), params));
    EXPECT_EQ(bounded.concepts.size(), 2u) << legacy;
    // Detached so the next pass can attach its own file under the same name.
    ORLITH_ASSERT_OK(log.conn().execute("DETACH DATABASE cold"));
  }
}

// Each ancestor takes three placeholders in a row from the given start: ?2 to ?4, then ?5 to ?7.
TEST(Replay, LineageStatementsNumberTheAncestryFromFirst) {
  EXPECT_TRUE(bounded_hot_fold(2, 2).starts_with(
      "WITH lineage(branch_id, dist, cutoff) AS (VALUES (?2, ?3, ?4), (?5, ?6, ?7))\nSELECT"));
  EXPECT_TRUE(bounded_cold_fold(false, 1, 2).starts_with("WITH lineage(branch_id, dist, cutoff) AS (VALUES (?2, ?3, ?4))\nSELECT"));
}

}  // namespace
}  // namespace orlith::temporal::replay
