// The compact binary record encoding of a `MaterializedState`, the plain (not yet
// compressed) payload of a snapshot file. The grammar, all integers little-endian:
//
//   state      := seq_anchor:i64 timestamp:text concepts:map edges:seq predates:flag
//   map        := count:u64 (key:text node)*
//   node       := id:text title:text content:text embedding_model:opt_text
//   seq        := count:u64 belief*
//   belief     := source_id target_id edge_type valid_from valid_to branch_id   (six texts)
//   text       := length:u64 utf8-bytes[length]
//   opt_text   := 0x00 | 0x01 text
//   flag       := 0x00 | 0x01
//
// Every field is always written and always read; bytes after the record are ignored.
//
// The provenance block of a format-5 file (snapshot.h) uses the same encoding:
//
//   provenance := ledger:text instant:text count:u64 (branch_id:text created_at:text)*
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "temporal/snapshot_provenance.h"
#include "temporal/state.h"

namespace orlith::temporal::snapshot {

// The exact number of bytes `encode_state` writes.
std::size_t encoded_length(const replay::MaterializedState& state);

// One buffer of exactly `encoded_length(state)` bytes. Concepts go in the map's
// iteration order, so two encodings of one state may differ yet decode equal.
std::vector<std::uint8_t> encode_state(const replay::MaterializedState& state);

// Decodes one record from the front of `bytes`. The error is the decoding fault's
// text ("io error: failed to fill whole buffer", "tag for enum is not valid, found 2",
// ...). Room reserved up front is bounded whatever count the bytes declare.
std::expected<replay::MaterializedState, std::string> decode_state(std::span<const std::uint8_t> bytes);

// The provenance block, exactly as long as its fields.
std::vector<std::uint8_t> encode_provenance(const Provenance& provenance);
// Decodes a provenance block that fills `bytes` exactly; bytes left over are a fault
// ("trailing bytes after the provenance"), since its length was declared.
std::expected<Provenance, std::string> decode_provenance(std::span<const std::uint8_t> bytes);

// The first UTF-8 fault of `text` in the words the decoder reports ("invalid utf-8
// sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 5"),
// or an empty text when it is valid.
std::string utf8_fault(std::string_view text);

// `text` with every ill-formed UTF-8 subsequence replaced by U+FFFD: how a path
// whose bytes are not UTF-8 is shown in a message.
std::string lossy_utf8(std::string_view text);

}  // namespace orlith::temporal::snapshot
