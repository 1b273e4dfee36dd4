// Folding a ledger written through the schema's own triggers: the log rows that real
// concept and link writes leave behind fold into the beliefs those writes stated.
#include <gtest/gtest.h>

#include "schema/migrations.h"
#include "temporal/replay.h"
#include "test_support.h"

namespace orlith::temporal::replay {
namespace {

using sqlite::Connection;
using sqlite::Value;

constexpr char kOpenEnd[] = "9999-12-31T23:59:59.999999Z";

std::string at(int day) { return fmt::format("2024-02-{:02}T00:00:00.000000Z", day); }

class Ledger {
 public:
  Ledger() {
    conn_ = ORLITH_ASSERT_OK(Connection::open(dir_.file("ledger.db"), sqlite::OpenMode::ReadWriteCreate));
    ORLITH_ASSERT_OK(conn_.configure_ledger({}));
    ORLITH_ASSERT_OK(schema::migrations::run(conn_));
  }
  Connection& conn() { return conn_; }

  void insert_concept(const std::string& id, const std::string& title, const std::string& when) {
    const Value p[] = {id, title, "about " + title, at(1), when};
    ORLITH_ASSERT_OK(conn_.execute(
        "INSERT INTO concepts (id, title, content, valid_from, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5)", p));
  }
  void update_concept(const std::string& id, const std::string& title, int retired, const std::string& when) {
    const Value p[] = {id, title, std::int64_t{retired}, when};
    ORLITH_ASSERT_OK(conn_.execute("UPDATE concepts SET title = ?2, retired = ?3, recorded_at = ?4 WHERE id = ?1", p));
  }
  void insert_link(const std::string& s, const std::string& t, const std::string& from, const std::string& to,
                   const std::string& when, double weight) {
    const Value p[] = {s, t, from, to, when, weight};
    ORLITH_ASSERT_OK(conn_.execute(
        "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, recorded_at, weight)"
        " VALUES (?1, ?2, 'REL', ?3, ?4, ?5, ?6)",
        p));
  }

 private:
  testing::TempDir dir_;
  Connection conn_;
};

TEST(FoldLedger, RetirementRevivalAndClosingThroughTheTriggers) {
  Ledger ledger;
  ledger.insert_concept("c1", "first", at(1));
  ledger.insert_concept("c2", "other", at(1));
  ledger.insert_link("c1", "c2", at(1), kOpenEnd, at(1), 1.0);
  ledger.update_concept("c1", "first", 1, at(2));             // retired
  ledger.insert_link("c1", "c2", at(1), at(3), at(3), 2.5);   // the interval closed
  ledger.update_concept("c1", "back", 0, at(4));              // live again

  struct Case {
    int day;
    std::optional<std::string> c1_title;
    std::string valid_to;
  };
  for (const Case& c : std::vector<Case>{{1, "first", kOpenEnd}, {2, std::nullopt, kOpenEnd},
                                         {3, std::nullopt, at(3)}, {4, "back", at(3)}}) {
    auto state = ORLITH_ASSERT_OK(fold(ledger.conn(), at(c.day), HOT_FOLD));
    if (c.c1_title) {
      ASSERT_EQ(state.concepts.count("c1"), 1u) << c.day;
      EXPECT_EQ(state.concepts.at("c1").title, *c.c1_title) << c.day;
    } else {
      EXPECT_EQ(state.concepts.count("c1"), 0u) << c.day;
    }
    EXPECT_EQ(state.concepts.at("c2"), (NodeAttributes{"c2", "other", "about other", std::nullopt})) << c.day;
    EXPECT_EQ(state.edges, (std::vector<EdgeBelief>{{"c1", "c2", "REL", at(1), c.valid_to, "main"}})) << c.day;
  }
  auto head = ORLITH_ASSERT_OK(fold(ledger.conn(), at(9), HOT_FOLD));
  EXPECT_EQ(head.seq_anchor, ORLITH_ASSERT_OK(ledger.conn().query_int64("SELECT MAX(seq_id) FROM transaction_log")));
}

}  // namespace
}  // namespace orlith::temporal::replay
