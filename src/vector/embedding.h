// The stored form of an embedding: 4 bytes per component, IEEE-754 single precision,
// little-endian, in component order, with no header. It is the value of a model
// table's `embedding F32_BLOB(n)` column and of every query vector bound to SQL.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error/db_error.h"
#include "sqlite/value.h"

namespace orlith::vector::embedding {

class EmbeddingCodec {
 public:
  // The 4 * dim bytes of `values`; `DimMismatch` {got = values.size(), expected = dim,
  // model} when the counts differ. Components are written unchanged: NaN and the
  // infinities pass, since a model may emit them and refusing would lose its rows.
  static Result<sqlite::Blob> encode(std::span<const float> values, std::uint64_t dim, std::string_view model);
};

}  // namespace orlith::vector::embedding
