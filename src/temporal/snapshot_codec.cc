// Writer and reader of the snapshot record encoding (grammar in snapshot_codec.h).
// The reader is strict: it is the last line of defence against a file whose
// checksum happens to match damaged content.
#include "temporal/snapshot_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "error/try.h"

namespace orlith::temporal::snapshot {
namespace {

using replay::EdgeBelief;
using replay::MaterializedState;
using replay::NodeAttributes;

// A corrupt count must not force a large allocation before the data runs out, so room
// is reserved only for as many records as the bytes left could hold at their smallest:
// a concept is four length fields (its key, id, title, content) and a tag, a belief six
// length fields.
constexpr std::size_t kMinNodeBytes = 4 * 8 + 1;
// A belief is six texts, so it takes at least six 8-byte length fields, 48 bytes. With 4800 bytes
// left, at most 100 beliefs are reserved, whatever count was declared.
constexpr std::size_t kMinBeliefBytes = 6 * 8;

// The width of every count, length prefix and seq_anchor on the wire.
constexpr std::size_t kIntBytes = 8;
// A ledger has a handful of lineages; a corrupt count must not reserve more.
constexpr std::size_t kMaxReservedMarks = 1024;

// Where the first ill-formed sequence starts and how long it is; `length` empty when
// the text ends in the middle of a sequence.
struct Utf8Fault {
  // The offset of the fault's first byte; every byte before it is well-formed, and lossy_utf8
  // copies exactly that prefix.
  std::size_t valid_up_to;
  // When present, the number of bytes to skip past the fault, from 1 to 3.
  std::optional<std::size_t> length;
};

// Continuation bytes have the form 10xxxxxx, which is 0x80 to 0xBF.
bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Follows the "maximal subpart" rule, so a fault's length is 1 to 3 bytes.
std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
  // The bytes are read as unsigned so that comparisons with 0x80 and above mean what they say.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: the identifiers and stamps of a state are ASCII.
    if (n - i >= 8) {
      std::uint64_t word;
      // memcpy reads the word without needing the pointer to be aligned.
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t first = s[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    // Gives none past the end of the text, which the checks below report as an incomplete
    // sequence, with no length.
    auto byte_at = [&](std::size_t k) -> std::optional<std::uint8_t> {
      if (start + k >= n) return std::nullopt;
      return s[start + k];
    };
    std::size_t width = 0;
    // A lead byte outside these ranges is refused as a one-byte fault. That covers lone
    // continuation bytes, 0xC0 and 0xC1, and 0xF5 to 0xFF; for example "\xC0\xAF" faults at its
    // first byte with length 1.
    if (first >= 0xC2 && first <= 0xDF) width = 2;
    else if (first >= 0xE0 && first <= 0xEF) width = 3;
    else if (first >= 0xF0 && first <= 0xF4) width = 4;
    if (width == 0) return Utf8Fault{start, 1};

    auto second = byte_at(1);
    if (!second) return Utf8Fault{start, std::nullopt};
    bool second_ok = false;
    if (width == 2) {
      second_ok = is_continuation(*second);
    } else if (width == 3) {
      // After 0xE0 the second byte must be 0xA0 to 0xBF, which excludes overlong forms. After 0xED
      // it must be 0x80 to 0x9F, which excludes the surrogates U+D800 to U+DFFF.
      if (first == 0xE0) second_ok = *second >= 0xA0 && *second <= 0xBF;
      else if (first == 0xED) second_ok = *second >= 0x80 && *second <= 0x9F;
      else second_ok = is_continuation(*second);
    } else {
      // After 0xF0 the second byte must be 0x90 to 0xBF, which excludes overlong forms. After 0xF4
      // it must be 0x80 to 0x8F, which keeps code points at or below U+10FFFF.
      if (first == 0xF0) second_ok = *second >= 0x90 && *second <= 0xBF;
      else if (first == 0xF4) second_ok = *second >= 0x80 && *second <= 0x8F;
      else second_ok = is_continuation(*second);
    }
    // A bad second byte makes the lead byte alone the maximal subpart, so the length is 1, and the
    // second byte is examined afresh.
    if (!second_ok) return Utf8Fault{start, 1};
    for (std::size_t k = 2; k < width; ++k) {
      auto next = byte_at(k);
      if (!next) return Utf8Fault{start, std::nullopt};
      // The fault spans the lead byte and the k-1 good continuations before it. For "\xE2\x82A"
      // the length is 2, and 'A' is then scanned as a new start.
      if (!is_continuation(*next)) return Utf8Fault{start, k};
    }
    i = start + width;
  }
  return std::nullopt;
}

std::string describe(const Utf8Fault& fault) {
  if (fault.length) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.length, fault.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
}

// A text costs its 8-byte length prefix plus its raw bytes, so "abc" takes 11.
std::size_t text_length(const std::string& text) { return kIntBytes + text.size(); }

// Writes through a raw cursor that advances with each field. The caller must have sized the buffer
// to every byte that will be written, which is what encoded_length provides.
class Writer {
 public:
  explicit Writer(std::uint8_t* out) : out_(out) {}

  void u64(std::uint64_t v) {
    // The low byte goes first, so the output is little-endian on any host: 0x0102 becomes 02 01 00
    // 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) *out_++ = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Two's complement: -1 is written as eight 0xFF bytes, and decode_state's cast gives -1 back.
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void byte(std::uint8_t b) { *out_++ = b; }
  void text(const std::string& t) {
    // The prefix counts bytes, not characters.
    u64(t.size());
    std::memcpy(out_, t.data(), t.size());
    out_ += t.size();
  }

 private:
  std::uint8_t* out_;
};

// Reads through a cursor over the span. Each primitive read checks the bytes left before it
// touches them, and any error ends the decode.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  using Step = std::expected<void, std::string>;

  std::expected<std::uint64_t, std::string> u64() {
    if (left() < kIntBytes) return std::unexpected(cut_short());
    std::uint64_t v = 0;
    // On a little-endian host the wire order is already the native order, so a plain copy is
    // enough; other hosts assemble the value byte by byte.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, bytes_.data() + pos_, kIntBytes);
    } else {
      for (std::size_t i = 0; i < kIntBytes; ++i) v |= std::uint64_t{bytes_[pos_ + i]} << (8 * i);
    }
    pos_ += kIntBytes;
    return v;
  }

  std::expected<std::uint8_t, std::string> byte() {
    if (left() < 1) return std::unexpected(cut_short());
    return bytes_[pos_++];
  }

  Step text(std::string& out) {
    ORLITH_ASSIGN_OR_RETURN(auto len, u64());
    // A declared length larger than what remains fails here, before any string is built. A corrupt
    // length therefore never allocates.
    if (len > left()) return std::unexpected(std::string("io error: "));
    std::string_view view(reinterpret_cast<const char*>(bytes_.data() + pos_), len);
    // The bytes are validated in place, so `out` is left untouched when the text is not UTF-8.
    if (auto fault = first_utf8_fault(view)) {
      return std::unexpected("string is not valid utf8: " + describe(*fault));
    }
    out.assign(view);
    pos_ += len;
    return {};
  }

  Step optional_text(std::optional<std::string>& out) {
    ORLITH_ASSIGN_OR_RETURN(auto tag, byte());
    if (tag == 0) {
      out.reset();
      return {};
    }
    if (tag != 1) return std::unexpected(fmt::format("tag for enum is not valid, found {}", tag));
    std::string value;
    ORLITH_TRY(text(value));
    out = std::move(value);
    return {};
  }

  Step flag(bool& out) {
    ORLITH_ASSIGN_OR_RETURN(auto b, byte());
    // Only 0 and 1 are accepted, so a damaged flag byte is caught rather than read as true.
    if (b > 1) return std::unexpected(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", b));
    out = b == 1;
    return {};
  }

 public:
  // Public so that the decoders can bound their reservations and detect bytes left over.
  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  static std::string cut_short() { return "io error: failed to fill whole buffer"; }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Fields are read in the order encode_state writes them; the concept's key is read by the caller
// first.
std::expected<NodeAttributes, std::string> read_node(Reader& in) {
  NodeAttributes node;
  ORLITH_TRY(in.text(node.id));
  ORLITH_TRY(in.text(node.title));
  ORLITH_TRY(in.text(node.content));
  ORLITH_TRY(in.optional_text(node.embedding_model));
  return node;
}

std::expected<EdgeBelief, std::string> read_belief(Reader& in) {
  EdgeBelief b;
  // This order must match the field list in encode_state, otherwise every belief decodes shifted.
  for (std::string* field : {&b.source_id, &b.target_id, &b.edge_type, &b.valid_from, &b.valid_to, &b.branch_id}) {
    ORLITH_TRY(in.text(*field));
  }
  return b;
}

}  // namespace

std::size_t encoded_length(const MaterializedState& state) {
  // The fixed part: seq_anchor, timestamp, the two counts, and the trailing flag byte.
  std::size_t n = kIntBytes + text_length(state.timestamp) + kIntBytes + kIntBytes + 1;
  for (const auto& [key, node] : state.concepts) {
    // Four texts and a presence tag per concept. A concept with empty strings and no model comes
    // to 33 bytes, which equals kMinNodeBytes.
    n += text_length(key) + text_length(node.id) + text_length(node.title) + text_length(node.content) + 1;
    if (node.embedding_model) n += text_length(*node.embedding_model);
  }
  for (const auto& b : state.edges) {
    n += text_length(b.source_id) + text_length(b.target_id) + text_length(b.edge_type) +
         text_length(b.valid_from) + text_length(b.valid_to) + text_length(b.branch_id);
  }
  return n;
}

std::vector<std::uint8_t> encode_state(const MaterializedState& state) {
  // Zero-filled to the exact size; the Writer relies on encoded_length counting every byte written
  // below.
  std::vector<std::uint8_t> buffer(encoded_length(state));
  Writer out(buffer.data());
  out.i64(state.seq_anchor);
  out.text(state.timestamp);
  out.u64(state.concepts.size());
  for (const auto& [key, node] : state.concepts) {
    out.text(key);
    out.text(node.id);
    out.text(node.title);
    out.text(node.content);
    if (node.embedding_model) {
      out.byte(1);
      out.text(*node.embedding_model);
    } else {
      out.byte(0);
    }
  }
  out.u64(state.edges.size());
  for (const auto& b : state.edges) {
    for (const std::string* field : {&b.source_id, &b.target_id, &b.edge_type, &b.valid_from, &b.valid_to, &b.branch_id}) {
      out.text(*field);
    }
  }
  // The flag is the last field, so an encoding cut short is caught at the latest when this byte is
  // read.
  out.byte(state.predates_recorded_history ? 1 : 0);
  return buffer;
}

std::expected<MaterializedState, std::string> decode_state(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  MaterializedState state;

  ORLITH_ASSIGN_OR_RETURN(auto seq, in.u64());
  // Undoes the i64-to-u64 cast made by Writer::i64.
  state.seq_anchor = static_cast<std::int64_t>(seq);
  ORLITH_TRY(in.text(state.timestamp));

  ORLITH_ASSIGN_OR_RETURN(auto concept_count, in.u64());
  // A declared count of 2^40 with 330 bytes left reserves only 10 slots; the loop then fails when
  // the bytes run out.
  state.concepts.reserve(std::min<std::uint64_t>(concept_count, in.left() / kMinNodeBytes));
  for (std::uint64_t i = 0; i < concept_count; ++i) {
    std::string key;
    ORLITH_TRY(in.text(key));
    ORLITH_ASSIGN_OR_RETURN(auto node, read_node(in));
    // A key written twice leaves the later entry.
    state.concepts.insert_or_assign(std::move(key), std::move(node));
  }

  ORLITH_ASSIGN_OR_RETURN(auto edge_count, in.u64());
  state.edges.reserve(std::min<std::uint64_t>(edge_count, in.left() / kMinBeliefBytes));
  for (std::uint64_t i = 0; i < edge_count; ++i) {
    ORLITH_ASSIGN_OR_RETURN(auto belief, read_belief(in));
    state.edges.push_back(std::move(belief));
  }

  // After the flag, any remaining bytes are not examined.
  ORLITH_TRY(in.flag(state.predates_recorded_history));
  return state;
}

std::vector<std::uint8_t> encode_provenance(const Provenance& provenance) {
  // Two texts and the count, then two texts per lineage mark.
  std::size_t n = text_length(provenance.ledger) + text_length(provenance.instant) + kIntBytes;
  for (const auto& mark : provenance.lineages) n += text_length(mark.branch_id) + text_length(mark.created_at);
  std::vector<std::uint8_t> buffer(n);
  Writer out(buffer.data());
  out.text(provenance.ledger);
  out.text(provenance.instant);
  out.u64(provenance.lineages.size());
  for (const auto& mark : provenance.lineages) {
    out.text(mark.branch_id);
    out.text(mark.created_at);
  }
  return buffer;
}

std::expected<Provenance, std::string> decode_provenance(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  Provenance provenance;
  ORLITH_TRY(in.text(provenance.ledger));
  ORLITH_TRY(in.text(provenance.instant));
  ORLITH_ASSIGN_OR_RETURN(auto count, in.u64());
  // This block's reservation is capped by a constant rather than by the bytes left.
  provenance.lineages.reserve(std::min<std::uint64_t>(count, kMaxReservedMarks));
  for (std::uint64_t i = 0; i < count; ++i) {
    LineageMark mark;
    ORLITH_TRY(in.text(mark.branch_id));
    ORLITH_TRY(in.text(mark.created_at));
    provenance.lineages.push_back(std::move(mark));
  }
  // The block's length was declared, so any byte left over means the content and its length
  // disagree.
  if (in.left() != 0) return std::unexpected(std::string("trailing bytes after the provenance"));
  return provenance;
}

std::string utf8_fault(std::string_view text) {
  auto fault = first_utf8_fault(text);
  // An empty result means the text is valid.
  return fault ? describe(*fault) : std::string();
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  // Sized for the common case; each replacement adds three bytes, so the string may still grow.
  out.reserve(text.size());
  while (!text.empty()) {
    auto fault = first_utf8_fault(text);
    if (!fault) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, fault->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // An incomplete sequence at the end is replaced as a whole.
    std::size_t skip = fault->length ? *fault->length : text.size() - fault->valid_up_to;
    // Each pass drops at least one byte, since a length is at least 1 and an incomplete tail is
    // never empty, so the loop ends.
    text.remove_prefix(fault->valid_up_to + skip);
  }
  return out;
}


}  // namespace orlith::temporal::snapshot
