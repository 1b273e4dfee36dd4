// The embedding codec: float components to the little-endian bytes the vector
// functions read, whatever the byte order of the machine.
#include "vector/embedding.h"

#include <bit>

namespace orlith::vector::embedding {

Result<sqlite::Blob> EmbeddingCodec::encode(std::span<const float> values, std::uint64_t dim,
                                            std::string_view model) {
  if (values.size() != dim) return std::unexpected(DbError::dim_mismatch(values.size(), dim, std::string(model)));
  sqlite::Blob bytes;
  bytes.reserve(values.size() * 4);
  for (float value : values) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return bytes;
}

}  // namespace orlith::vector::embedding
