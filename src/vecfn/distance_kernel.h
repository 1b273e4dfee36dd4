// The arithmetic of cosine distance: dot products and squared lengths of float32
// vectors, summed in double precision in one fixed order on every CPU path, so a scan
// through SQLite's pages and a search over a copy in memory give bit-identical
// distances. The widest path the CPU offers (AVX-512, AVX2 with FMA, or portable) is
// chosen once, at first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orlith::vecfn::kernel {

struct DotNorm {
  double dot;   // a . b
  double norm;  // b . b (squared length of the second vector)
};

// a . b and b . b over `n` components of two little-endian float32 arrays; the bytes
// need no alignment.
DotNorm dot_and_norm(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

// v . v, summed exactly as dot_and_norm sums b . b.
double squared_norm(const std::uint8_t* v, std::size_t n);

// out[r] = query . rows[r] for the `count` rows of `n` components laid end to end at
// `rows`; each value is bit-identical to dot_and_norm(query, row).dot.
void dot_rows(const float* query, const float* rows, std::size_t n, std::size_t count, double* out);

// 1 - dot / sqrt(norm_a * norm_b), clamped to [0, 2]; 1.0 when either vector has no
// length (it has no direction); NaN stays NaN.
double cosine_distance(double dot, double norm_a, double norm_b);

// One implementation of the two kernels above. Every path gives bit-identical results.
struct Path {
  const char* name;  // "avx512", "avx2" or "portable"
  DotNorm (*dot_and_norm)(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
  void (*dot_rows)(const float* query, const float* rows, std::size_t n, std::size_t count, double* out);
};

// The paths this CPU runs, widest first; the first is the one in use. Tests hold them
// to each other.
std::span<const Path> available_paths();

}  // namespace orlith::vecfn::kernel
