// The distance kernels and the CPU check that picks one path for the process.
//
// The summation order, the same on every path: components are taken in blocks of 8;
// lane j (0..7) of the block sums a[8m + j] * b[8m + j] over the blocks m in order; the
// lanes then fold as ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)), and the
// components past the last whole block are added one by one. Every float32 product is
// exact in double precision, so a fused multiply-add rounds exactly as a multiply and
// an add do: the AVX-512 path (one 8-lane accumulator), the AVX2 path (two 4-lane
// accumulators) and the portable one (two 4-lane vector-extension accumulators, run as
// SSE2 pairs by our build, which has no -march) agree to the bit. That is what lets a
// search over a copy in memory stand in for a scan of the table.
//
// The wide paths are plain functions with target attributes, chosen by one CPU check
// at first use: no resolver runs at load time.
#include "vecfn/distance_kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace orlith::vecfn::kernel {

namespace {

static_assert(std::endian::native == std::endian::little, "vector blobs are little-endian and are read in place");

double fold_lanes(const double lanes[8]) {
  return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

float component(const std::uint8_t* p, std::size_t i) {
  float x;
  std::memcpy(&x, p + 4 * i, 4);
  return x;
}

// The components past the last whole block, added one by one to the folded lanes.
double finish_dot(double folded, const float* a, const float* b, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) folded += static_cast<double>(a[i]) * b[i];
  return folded;
}

// Asks for the same stretch of the next four rows while these four are summed: the
// rows stream from memory, and four streams at once outrun the hardware prefetcher.
// The last rows of a block ask past its end: a prefetch never faults, and the address
// is formed as an integer, not as a pointer past the array.
[[gnu::always_inline]] inline void prefetch_next_rows(const float* r0, std::size_t n, std::size_t i) {
  const auto base = reinterpret_cast<std::uintptr_t>(r0 + i);
  for (std::size_t k = 4; k < 8; ++k) __builtin_prefetch(reinterpret_cast<const void*>(base + k * n * sizeof(float)), 0, 3);
}

// ---- portable --------------------------------------------------------------------

typedef float Floats4 __attribute__((vector_size(16)));
typedef double Doubles4 __attribute__((vector_size(32)));

// Writes through a reference: a 32-byte vector return value would need AVX's calling
// convention.
[[gnu::always_inline]] inline void load4(const std::uint8_t* p, Doubles4& out) {
  Floats4 f;
  std::memcpy(&f, p, sizeof f);
  out = __builtin_convertvector(f, Doubles4);
}

double fold_pair(const Doubles4& low, const Doubles4& high) {
  const double lanes[8] = {low[0], low[1], low[2], low[3], high[0], high[1], high[2], high[3]};
  return fold_lanes(lanes);
}

DotNorm portable_dot_and_norm(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  Doubles4 dot0 = {0, 0, 0, 0}, dot1 = dot0, norm0 = dot0, norm1 = dot0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Doubles4 a0, a1, b0, b1;
    load4(a + 4 * i, a0);
    load4(a + 4 * i + 16, a1);
    load4(b + 4 * i, b0);
    load4(b + 4 * i + 16, b1);
    dot0 += a0 * b0;
    dot1 += a1 * b1;
    norm0 += b0 * b0;
    norm1 += b1 * b1;
  }
  double d = fold_pair(dot0, dot1);
  double m = fold_pair(norm0, norm1);
  for (; i < n; ++i) {
    const double x = component(a, i), y = component(b, i);
    d += x * y;
    m += y * y;
  }
  return {d, m};
}

void portable_dot_rows(const float* query, const float* rows, std::size_t n, std::size_t count, double* out) {
  const auto* q = reinterpret_cast<const std::uint8_t*>(query);
  for (std::size_t r = 0; r < count; ++r) {
    out[r] = portable_dot_and_norm(q, reinterpret_cast<const std::uint8_t*>(rows + r * n), n).dot;
  }
}

// ---- AVX2 with FMA ---------------------------------------------------------------

__attribute__((target("avx2,fma"))) double fold_avx2(__m256d low, __m256d high) {
  alignas(32) double lanes[8];
  _mm256_store_pd(lanes, low);
  _mm256_store_pd(lanes + 4, high);
  return fold_lanes(lanes);
}

__attribute__((target("avx2,fma"))) __m256d widen_avx2(const void* p) {
  return _mm256_cvtps_pd(_mm_loadu_ps(static_cast<const float*>(p)));
}

__attribute__((target("avx2,fma"))) DotNorm avx2_dot_and_norm(const std::uint8_t* a, const std::uint8_t* b,
                                                               std::size_t n) {
  __m256d dot0 = _mm256_setzero_pd(), dot1 = dot0, norm0 = dot0, norm1 = dot0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256d a0 = widen_avx2(a + 4 * i), a1 = widen_avx2(a + 4 * i + 16);
    const __m256d b0 = widen_avx2(b + 4 * i), b1 = widen_avx2(b + 4 * i + 16);
    dot0 = _mm256_fmadd_pd(a0, b0, dot0);
    dot1 = _mm256_fmadd_pd(a1, b1, dot1);
    norm0 = _mm256_fmadd_pd(b0, b0, norm0);
    norm1 = _mm256_fmadd_pd(b1, b1, norm1);
  }
  double d = fold_avx2(dot0, dot1);
  double m = fold_avx2(norm0, norm1);
  for (; i < n; ++i) {
    const double x = component(a, i), y = component(b, i);
    d += x * y;
    m += y * y;
  }
  return {d, m};
}

__attribute__((target("avx2,fma"))) void avx2_dot_rows(const float* query, const float* rows, std::size_t n,
                                                        std::size_t count, double* out) {
  const auto* q = reinterpret_cast<const std::uint8_t*>(query);
  const std::size_t whole = n - n % 8;
  std::size_t r = 0;
  // Four rows at once, each in named accumulators the compiler keeps in registers.
  for (; r + 4 <= count; r += 4) {
    const float* r0 = rows + r * n;
    const float* r1 = r0 + n;
    const float* r2 = r1 + n;
    const float* r3 = r2 + n;
    __m256d l0 = _mm256_setzero_pd(), l1 = l0, l2 = l0, l3 = l0, h0 = l0, h1 = l0, h2 = l0, h3 = l0;
    for (std::size_t i = 0; i < whole; i += 8) {
      if (i % 16 == 0) prefetch_next_rows(r0, n, i);
      const __m256d q0 = widen_avx2(query + i), q1 = widen_avx2(query + i + 4);
      l0 = _mm256_fmadd_pd(q0, widen_avx2(r0 + i), l0);
      h0 = _mm256_fmadd_pd(q1, widen_avx2(r0 + i + 4), h0);
      l1 = _mm256_fmadd_pd(q0, widen_avx2(r1 + i), l1);
      h1 = _mm256_fmadd_pd(q1, widen_avx2(r1 + i + 4), h1);
      l2 = _mm256_fmadd_pd(q0, widen_avx2(r2 + i), l2);
      h2 = _mm256_fmadd_pd(q1, widen_avx2(r2 + i + 4), h2);
      l3 = _mm256_fmadd_pd(q0, widen_avx2(r3 + i), l3);
      h3 = _mm256_fmadd_pd(q1, widen_avx2(r3 + i + 4), h3);
    }
    out[r] = finish_dot(fold_avx2(l0, h0), query, r0, whole, n);
    out[r + 1] = finish_dot(fold_avx2(l1, h1), query, r1, whole, n);
    out[r + 2] = finish_dot(fold_avx2(l2, h2), query, r2, whole, n);
    out[r + 3] = finish_dot(fold_avx2(l3, h3), query, r3, whole, n);
  }
  for (; r < count; ++r) out[r] = avx2_dot_and_norm(q, reinterpret_cast<const std::uint8_t*>(rows + r * n), n).dot;
}

// ---- AVX-512 ---------------------------------------------------------------------

__attribute__((target("avx512f"))) double fold_avx512(__m512d lanes8) {
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, lanes8);
  return fold_lanes(lanes);
}

// The zero-masked form of the conversion: the plain one reads an "undefined" register
// that this GCC's header initialises from itself, which -Wextra reports.
__attribute__((target("avx512f"))) __m512d widen_avx512(const void* p) {
  return _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(static_cast<const float*>(p)));
}

__attribute__((target("avx512f"))) DotNorm avx512_dot_and_norm(const std::uint8_t* a, const std::uint8_t* b,
                                                                std::size_t n) {
  __m512d dot = _mm512_setzero_pd(), norm = dot;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d x = widen_avx512(a + 4 * i), y = widen_avx512(b + 4 * i);
    dot = _mm512_fmadd_pd(x, y, dot);
    norm = _mm512_fmadd_pd(y, y, norm);
  }
  double d = fold_avx512(dot);
  double m = fold_avx512(norm);
  for (; i < n; ++i) {
    const double x = component(a, i), y = component(b, i);
    d += x * y;
    m += y * y;
  }
  return {d, m};
}

__attribute__((target("avx512f"))) void avx512_dot_rows(const float* query, const float* rows, std::size_t n,
                                                         std::size_t count, double* out) {
  const auto* q = reinterpret_cast<const std::uint8_t*>(query);
  const std::size_t whole = n - n % 8;
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const float* r0 = rows + r * n;
    const float* r1 = r0 + n;
    const float* r2 = r1 + n;
    const float* r3 = r2 + n;
    __m512d a0 = _mm512_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t i = 0; i < whole; i += 8) {
      if (i % 16 == 0) prefetch_next_rows(r0, n, i);
      const __m512d qi = widen_avx512(query + i);
      a0 = _mm512_fmadd_pd(qi, widen_avx512(r0 + i), a0);
      a1 = _mm512_fmadd_pd(qi, widen_avx512(r1 + i), a1);
      a2 = _mm512_fmadd_pd(qi, widen_avx512(r2 + i), a2);
      a3 = _mm512_fmadd_pd(qi, widen_avx512(r3 + i), a3);
    }
    out[r] = finish_dot(fold_avx512(a0), query, r0, whole, n);
    out[r + 1] = finish_dot(fold_avx512(a1), query, r1, whole, n);
    out[r + 2] = finish_dot(fold_avx512(a2), query, r2, whole, n);
    out[r + 3] = finish_dot(fold_avx512(a3), query, r3, whole, n);
  }
  for (; r < count; ++r) out[r] = avx512_dot_and_norm(q, reinterpret_cast<const std::uint8_t*>(rows + r * n), n).dot;
}

// ---- the choice ------------------------------------------------------------------

constexpr Path kAvx512{"avx512", avx512_dot_and_norm, avx512_dot_rows};
constexpr Path kAvx2{"avx2", avx2_dot_and_norm, avx2_dot_rows};
constexpr Path kPortable{"portable", portable_dot_and_norm, portable_dot_rows};

struct Available {
  std::array<Path, 3> paths;
  std::size_t count = 0;
};

Available probe() {
  __builtin_cpu_init();
  Available found;
  if (__builtin_cpu_supports("avx512f")) found.paths[found.count++] = kAvx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) found.paths[found.count++] = kAvx2;
  found.paths[found.count++] = kPortable;
  return found;
}

// Thread-safe by the rules of function-local statics; checked once per process.
const Available& available() {
  static const Available found = probe();
  return found;
}

const Path& chosen() { return available().paths[0]; }

}  // namespace

DotNorm dot_and_norm(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return chosen().dot_and_norm(a, b, n);
}

double squared_norm(const std::uint8_t* v, std::size_t n) { return dot_and_norm(v, v, n).norm; }

void dot_rows(const float* query, const float* rows, std::size_t n, std::size_t count, double* out) {
  chosen().dot_rows(query, rows, n, count, out);
}

double cosine_distance(double dot, double norm_a, double norm_b) {
  if (norm_a == 0.0 || norm_b == 0.0) return 1.0;
  // sqrt(x * x) is exactly x in binary floating point: keep the product under one root,
  // so identical vectors come out at exactly 0.
  const double distance = 1.0 - dot / std::sqrt(norm_a * norm_b);
  if (std::isnan(distance)) return distance;
  return std::clamp(distance, 0.0, 2.0);
}

std::span<const Path> available_paths() {
  const Available& found = available();
  return {found.paths.data(), found.count};
}

}  // namespace orlith::vecfn::kernel
