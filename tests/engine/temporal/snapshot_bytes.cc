// Snapshot bytes for tests.
#include "temporal/snapshot_bytes.h"

#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace orlith::testing {

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian: the byte at `at` is the lowest; there is no bounds check, so at + 8 must not
// exceed the size.
std::uint64_t get_u64(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

// Writes the low n bytes of v, lowest first, dropping higher bytes; the bytes must already exist,
// as nothing is resized.
void put_le(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The four checksum bytes at 34 to 37 are skipped, so resealing a sealed file gives the same
// value; the file must be at least 38 bytes.
void reseal(Bytes& file) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32_z(crc, file.data(), 34);
  crc = crc32_z(crc, file.data() + 38, file.size() - 38);
  put_le(file, 34, crc, 4);
}

Bytes file_around(const Bytes& plain, const std::optional<Bytes>& provenance) {
  Bytes payload(ZSTD_compressBound(plain.size()));
  // Compressed at zstd level 3 into a bound-sized buffer, then shrunk to the size actually
  // written.
  payload.resize(ZSTD_compress(payload.data(), payload.size(), plain.data(), plain.size(), 3));
  Bytes file(38, 0);
  std::memcpy(file.data(), "ORLT", 4);
  put_le(file, 4, provenance ? 5 : 4, 2);
  put_le(file, 6, 18, 4);
  // Compressed length at 18 and plain length at 26, eight bytes each.
  put_le(file, 18, payload.size(), 8);
  put_le(file, 26, plain.size(), 8);
  if (provenance) {
    // With provenance the header grows to 42: its length in four bytes at 38, then the provenance,
    // then the payload.
    file.resize(42);
    put_le(file, 38, provenance->size(), 4);
    file.insert(file.end(), provenance->begin(), provenance->end());
  }
  file.insert(file.end(), payload.begin(), payload.end());
  // Sealed last, so the checksum covers the provenance and payload already appended.
  reseal(file);
  return file;
}

}  // namespace orlith::testing
