// The record encoding: exact lengths, round trips, and the decoder's faults.
#include "temporal/snapshot_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "test_support.h"

namespace orlith::temporal::snapshot {
namespace {

using replay::EdgeBelief;
using ::orlith::testing::kOpenEnd;
using replay::MaterializedState;

using Bytes = std::vector<std::uint8_t>;

// Writes v as eight little-endian bytes, lowest first, which is the integer layout the decoder
// reads; 3 becomes 03 followed by seven zero bytes.
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A text is its byte length as a u64 followed by the raw bytes with no terminator, so "c1" takes 8
// + 2 = 10 bytes.
void put_text(Bytes& out, std::string_view t) {
  put_u64(out, t.size());
  out.insert(out.end(), t.begin(), t.end());
}

// The state covers a negative anchor, multi-byte UTF-8 content, an empty title and content, a
// concept with and without a model, and an open and a closed edge.
MaterializedState sample_state() {
  MaterializedState s = MaterializedState::empty("2024-05-01T12:00:00.000000Z");
  s.seq_anchor = -7;
  s.concepts["c1"] = {"c1", "Title", "content with ünïcode", std::nullopt};
  s.concepts["c2"] = {"c2", "", "", std::string("model_a")};
  s.edges.push_back(EdgeBelief{"a", "b", "REL", "2024-01-01T00:00:00.000000Z", kOpenEnd, "main"});
  s.edges.push_back(EdgeBelief{"a", "c", "REL", "2024-01-01T00:00:00.000000Z", "2024-02-01T00:00:00.000000Z", "fork"});
  s.predates_recorded_history = true;
  return s;
}

TEST(SnapshotCodec, EmptyStateIsSixtyBytesAndRoundTrips) {
  auto empty = MaterializedState::empty("2024-01-01T00:00:00.000000Z");
  auto bytes = encode_state(empty);
  // 8 anchor + 8 length + 27 timestamp bytes + 8 concept count + 8 edge count + 1 flag = 60, the
  // same layout the hand-built records below follow.
  EXPECT_EQ(bytes.size(), 60u);
  EXPECT_EQ(encoded_length(empty), 60u);
  EXPECT_EQ(decode_state(bytes).value(), empty);
}

TEST(SnapshotCodec, LengthFollowsTheFieldSizesAndTheRecordRoundTrips) {
  auto s = sample_state();
  // 33 + timestamp; per concept 33 + key, id, title, content (+ 8 + model); per edge 48 + six texts.
  std::size_t want = 33 + 27;
  // strlen counts bytes, not characters, so each two-byte letter of the content adds two.
  want += 33 + 2 + 2 + 5 + std::strlen("content with ünïcode");
  // A present model costs 8 more fixed bytes (41) plus its 7 bytes of text; the empty title and
  // content add only their length prefixes.
  want += 41 + 2 + 2 + 7;
  // An edge has no fixed bytes beyond its six length prefixes (48), followed by its six texts.
  want += 48 + 1 + 1 + 3 + 27 + 27 + 4;
  want += 48 + 1 + 1 + 3 + 27 + 27 + 4;
  auto bytes = encode_state(s);
  EXPECT_EQ(bytes.size(), want);
  EXPECT_EQ(encoded_length(s), want);
  EXPECT_EQ(decode_state(bytes).value(), s);

  // Bytes after the record are ignored.
  bytes.push_back(0xAB);
  bytes.push_back(0xCD);
  // Decoding stops after the flag byte, so appended bytes neither fail nor change the result.
  EXPECT_EQ(decode_state(bytes).value(), s);
}

TEST(SnapshotCodec, DuplicateConceptKeyKeepsTheLaterEntry) {
  // Hand-built record with anchor 1, two concepts both keyed "c", no edges and flag 0; the second
  // entry replaces the first instead of failing.
  Bytes b;
  put_u64(b, 1);
  put_text(b, "2024-01-01T00:00:00.000000Z");
  put_u64(b, 2);
  for (std::string_view title : {"first", "second"}) {
    put_text(b, "c");
    put_text(b, "c");
    put_text(b, title);
    put_text(b, "");
    // Model tag 0 means no model text follows; tag 1 is followed by one, and any other value is a
    // decoding fault.
    b.push_back(0);
  }
  put_u64(b, 0);
  b.push_back(0);
  auto s = decode_state(b).value();
  ASSERT_EQ(s.concepts.size(), 1u);
  EXPECT_EQ(s.concepts.at("c").title, "second");
}

// A record with one concept whose fields are spliced from the case's raw bytes.
Bytes record_with(std::function<void(Bytes&)> concept_tail) {
  // The record stops right after the id, so each tail begins at the title, after anchor 3 and a
  // concept count of 1.
  Bytes b;
  put_u64(b, 3);
  put_text(b, "2024-01-01T00:00:00.000000Z");
  put_u64(b, 1);
  put_text(b, "c1");
  put_text(b, "c1");
  concept_tail(b);
  return b;
}

TEST(SnapshotCodec, DecodingFaultsNameTheirCause) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string fault;
  };
  auto valid = encode_state(sample_state());
  Bytes cut(valid.begin(), valid.begin() + 5);
  Bytes flag_two = encode_state(MaterializedState::empty("2024-01-01T00:00:00.000000Z"));
  // The last byte of an encoded record is the flag, and 2 is neither false nor true.
  flag_two.back() = 2;
  Bytes huge_count;
  put_u64(huge_count, 0);
  put_text(huge_count, "t");
  // A maximal concept count with nothing after it must fail at the first missing byte with the
  // plain read fault.
  put_u64(huge_count, std::numeric_limits<std::uint64_t>::max());

  // UTF-8 faults give the byte index inside the text and the length of the bad sequence. E2 82
  // validly starts a three-byte sequence that 'x' breaks, which gives two bytes from index 0. A
  // lone E2 at the end is incomplete rather than invalid.
  std::vector<Case> cases = {
      {"integer cut short", cut, "io error: failed to fill whole buffer"},
      {"empty input", {}, "io error: failed to fill whole buffer"},
      {"huge concept count, no data", huge_count, "io error: failed to fill whole buffer"},
      {"text longer than what is left",
       record_with([](Bytes& b) { put_u64(b, 1000); b.push_back('x'); }), "io error: "},
      {"invalid utf-8 byte",
       record_with([](Bytes& b) { put_u64(b, 3); b.insert(b.end(), {'a', 0xFF, 'b'}); }),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"broken three-byte sequence",
       record_with([](Bytes& b) { put_u64(b, 3); b.insert(b.end(), {0xE2, 0x82, 'x'}); }),
       "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"incomplete sequence at the end",
       record_with([](Bytes& b) { put_u64(b, 3); b.insert(b.end(), {'a', 'b', 0xE2}); }),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
      {"model tag 2",
       record_with([](Bytes& b) { put_text(b, "t"); put_text(b, "c"); b.push_back(2); }),
       "tag for enum is not valid, found 2"},
      {"flag byte 2", flag_two, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
  };
  for (const auto& c : cases) {
    auto r = decode_state(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.fault) << c.name;
  }
}

// Each maximal invalid subpart becomes one U+FFFD (EF BF BD): the lone FF yields one, and the
// truncated E2 82 at the end also yields one.
TEST(SnapshotCodec, LossyUtf8ReplacesEachBadSubpart) {
  EXPECT_EQ(lossy_utf8("plain/path"), "plain/path");
  EXPECT_EQ(lossy_utf8(std::string("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8(std::string("x\xE2\x82")), "x\xEF\xBF\xBD");
  EXPECT_EQ(utf8_fault("ok ✓"), "");
}

}  // namespace
}  // namespace orlith::temporal::snapshot
