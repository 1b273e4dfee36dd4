// Snapshot files built byte by byte, for the tests that need a file this build no
// longer writes (format 4) or one damaged in a chosen place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace orlith::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const Bytes& bytes);

std::uint64_t get_u64(const Bytes& b, std::size_t at);
void put_le(Bytes& b, std::size_t at, std::uint64_t v, int n);

// Recomputes the checksum: header bytes 0-33, then everything after the header.
void reseal(Bytes& file);

// A complete file around the record `plain` with consistent lengths and checksum: of
// format 4 without `provenance`, of format 5 with those provenance bytes.
Bytes file_around(const Bytes& plain, const std::optional<Bytes>& provenance = std::nullopt);

}  // namespace orlith::testing
