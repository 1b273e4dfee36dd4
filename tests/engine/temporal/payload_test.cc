// The payload scanner against the JSON library's reader: whatever the scanner answers
// must be what the library reads, and the payloads the triggers write must never need
// the library.
#include "temporal/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive_ledger.h"

namespace orlith::temporal::replay {
namespace {

// The scanner's answer, when it gives one, equals the library's reading; an error of
// the library is never an answer of the scanner.
void expect_agrees(std::string_view text) {
  auto library = parse_payload_with_library(7, text);
  auto scanned = scan_payload(text);
  auto parsed = parse_payload(7, text);
  if (!library) {
    // A version too high is judged after the reading, which the scanner may well do.
    if (library.error().kind() != error::Kind::PayloadVersion) {
      EXPECT_FALSE(scanned.has_value()) << text;
    }
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(), library.error().message()) << text;
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_EQ(*parsed, *library) << text;
}

TEST(PayloadScanner, AgreesWithTheLibraryOnEveryCase) {
  const std::vector<std::string> cases = {
      R"({"v":2,"title":"t","content":"c","valid_from":"a","valid_to":"b","retired":0,"embedding_model":null})",
      R"({"v":1,"source_id":"a","target_id":"b","edge_type":"REL","valid_from":"x","valid_to":"y","weight":0.849999999999999978,"properties":{}})",
      R"({"weight":1.00000000000000008e-05,"properties":{"k":[1,2,{"n":null}],"s":"x"}})",
      R"( { "title" : "spaced" ,	"content":"tab"
 } )",
      R"({"title":"esc \" \\ \/ \b \f \n \r \t end"})",
      R"({"title":"\u00e9"})",
      "{\"title\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
      "{\"title\":\"\xC3\"}",          // cut sequence
      "{\"title\":\"\xC0\xAF\"}",      // overlong
      "{\"title\":\"\xED\xA0\x80\"}",  // surrogate
      "{\"title\":\"\xF4\x90\x80\x80\"}",  // past U+10FFFF
      "{\"title\":\"tab\there\"}",
      "{\"title\":\"nul\0\"}",
      R"({"v":3})", R"({"v":300})", R"({"v":2.0})", R"({"v":-1})", R"({"v":"3"})", R"({"v":-0})",
      R"({"v":18446744073709551615})", R"({"v":18446744073709551616})", R"({"v":-9223372036854775808})",
      R"({"retired":1})", R"({"retired":-1})", R"({"retired":1.0})", R"({"retired":0.5})", R"({"retired":true})",
      R"({"retired":9223372036854775808})", R"({"retired":1e2})", R"({"retired":1E+2})", R"({"retired":-0.0})",
      R"({"title":5})", R"({"title":null})", R"({"title":{"x":1}})", R"({"title":["t"]})", R"({"title":false})",
      R"({"title":"a","title":"b"})", R"({"title":"a","title":1})", R"({"retired":1,"retired":"x"})",
      R"({"meta":{"title":"inner","retired":1,"v":9},"title":"t","list":[{"retired":1}]})",
      R"({})", R"([1,2])", R"(42)", R"("text")", R"(null)", "", " ", "\xEF\xBB\xBF{}",
      R"({"title":)", R"({"title":"t")", R"({"title":"t",})", R"({,})", R"({"a":1 "b":2})", R"({"a":01})",
      R"({"a":1.})", R"({"a":.5})", R"({"a":1e})", R"({"a":+1})", R"({"a":tru})", R"({"a":truex})", R"({"a":1e999})",
      R"({"a":1e308})", R"({"a":-})", R"({"a":[1,]})", R"({"a":[1 2]})", R"({"a":{"b"}})", R"({} {})", R"({}x)",
      R"({"t\u0069tle":"keyed"})", R"({"a":"\x"})", R"({"a":"\ud800"})", R"({"a":"\ud83d\ude00"})",
      std::string(40, '[') + std::string(40, ']'),
      "{\"p\":" + std::string(40, '[') + std::string(40, ']') + ",\"title\":\"deep\"}",
      "{\"p\":" + std::string(20, '[') + std::string(20, ']') + ",\"title\":\"shallow\"}",
      R"({"a":123456789012345678901234567890})", R"({"a":0.1234567890123456789012345})",
  };
  for (const auto& text : cases) expect_agrees(text);
}

// Every cut of a realistic payload, and every one-byte change to characters that
// matter to the grammar, reads the same either way.
TEST(PayloadScanner, AgreesOnEveryCutAndEveryOneByteChange) {
  const std::string link =
      R"({"v":1,"source_id":"a","target_id":"b","edge_type":"REL","valid_from":"x","valid_to":"y",)"
      R"("weight":0.5,"properties":{"k":[true,null,-2]},"retired":0})";
  for (std::size_t n = 0; n <= link.size(); ++n) expect_agrees(std::string_view(link).substr(0, n));
  for (std::size_t i = 0; i < link.size(); ++i) {
    for (char c : std::string_view("\"{}[]:,.-+e0 1\\x\x01")) {
      std::string changed = link;
      changed[i] = c;
      expect_agrees(changed);
    }
  }
}

// The payloads the ledger's triggers write, titles with quotes, new lines and
// non-ASCII text and weights of every magnitude included, all take the scanner.
TEST(PayloadScanner, TriggerPayloadsNeverNeedTheLibrary) {
  testing::ArchiveLedger ledger;
  sqlite::Connection& conn = ledger.conn();
  ORLITH_ASSERT_OK(conn.execute(
      "INSERT INTO concepts (id, title, content, valid_from, recorded_at) VALUES "
      "('a', 'say \"hi\"', 'line one\nline two\ttab', '2020-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z'),"
      "('b', 'caf\xC3\xA9 \xF0\x9F\x98\x80', '', '2020-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000001Z')"));
  int i = 0;
  for (const char* weight : {"0.1", "0.849999", "1e-300", "123456789.125", "0.0", "1e300"}) {
    ORLITH_ASSERT_OK(conn.execute(fmt::format(
        "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, properties, recorded_at) "
        "VALUES ('a', 'b', 'T{}', '2020-01-01T00:00:00.000000Z', '9999-12-31T23:59:59.999999Z', {}, "
        "'{{\"k\":[1,\"v\"]}}', '2024-01-01T00:00:01.{:06}Z')",
        i, weight, i)));
    ++i;
  }
  auto stmt = ORLITH_ASSERT_OK(conn.prepare("SELECT payload FROM transaction_log"));
  int payloads = 0;
  while (ORLITH_ASSERT_OK(stmt.step())) {
    const std::string payload = ORLITH_ASSERT_OK(stmt.text(0));
    EXPECT_TRUE(scan_payload(payload).has_value()) << payload;
    expect_agrees(payload);
    ++payloads;
  }
  EXPECT_EQ(payloads, 8);
}

}  // namespace
}  // namespace orlith::temporal::replay
