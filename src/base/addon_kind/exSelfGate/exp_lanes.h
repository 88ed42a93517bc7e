// exp in double for four lanes on AVX2 with FMA, close enough to the C library's exp that
// wherever its result lies clear of a float32 rounding boundary, both round to one float32
// value: the kernels that must give the bits of float32(std::exp(t)) take this where
// `rounds_clear` holds and the C library's exp elsewhere.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VEXO_EXP_LANES 1
#include <immintrin.h>

namespace vexo::addon::exp_lanes {

// exp(z) for four lanes, from an exp of our own whose error (below 2^-50 relative) is far
// under the margin `rounds_clear` keeps to every float32 rounding boundary. Lanes outside
// `in_range` (all ones where |z| <= 700) compute exp(0); the caller computes them otherwise.
__attribute__((target("avx2,fma"))) inline __m256d exp_pd(__m256d z, __m256d in_range) {
  const __m256d zc = _mm256_and_pd(z, in_range);
  const __m256d k = _mm256_round_pd(_mm256_mul_pd(zc, _mm256_set1_pd(1.4426950408889634)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(6.93147180369123816490e-01), zc);
  r = _mm256_fnmadd_pd(k, _mm256_set1_pd(1.90821492927058770002e-10), r);
  // exp(r) for |r| <= 0.35: Taylor terms to r^12 / 12!, summed in a tree of powers of r
  // (r^2, r^4, r^8) rather than one term after another, so the chain of dependent steps
  // is five deep instead of twelve; the rounding differs only far below the margin.
  const __m256d r2 = _mm256_mul_pd(r, r), r4 = _mm256_mul_pd(r2, r2), r8 = _mm256_mul_pd(r4, r4);
#define VEXO_EXP_TERM(lo, hi) _mm256_fmadd_pd(_mm256_set1_pd(hi), r, _mm256_set1_pd(lo))
  const __m256d a0 = VEXO_EXP_TERM(1.0, 1.0), a1 = VEXO_EXP_TERM(0.5, 1.0 / 6.0),
                a2 = VEXO_EXP_TERM(1.0 / 24.0, 1.0 / 120.0), a3 = VEXO_EXP_TERM(1.0 / 720.0, 1.0 / 5040.0),
                a4 = VEXO_EXP_TERM(1.0 / 40320.0, 1.0 / 362880.0),
                a5 = VEXO_EXP_TERM(1.0 / 3628800.0, 1.0 / 39916800.0);
#undef VEXO_EXP_TERM
  const __m256d b0 = _mm256_fmadd_pd(a1, r2, a0), b1 = _mm256_fmadd_pd(a3, r2, a2), b2 = _mm256_fmadd_pd(a5, r2, a4);
  const __m256d c0 = _mm256_fmadd_pd(b1, r4, b0), c1 = _mm256_fmadd_pd(_mm256_set1_pd(1.0 / 479001600.0), r4, b2);
  const __m256d p = _mm256_fmadd_pd(c1, r8, c0);
  const __m256i ki = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k));
  const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(ki, _mm256_set1_epi64x(1023)), 52));
  return _mm256_mul_pd(p, scale);
}

// All ones in the lanes where d (at most 1) rounds to float32 as every value within
// d * 2^-40 of it does (the exact value it stands for among them): d is in a normal float32
// value's range and the 29 bits a float32 drops are more than 2^13 units from their midpoint.
__attribute__((target("avx2,fma"))) inline __m256i rounds_clear(__m256d d, __m256d in_range) {
  const __m256i dropped = _mm256_and_si256(_mm256_castpd_si256(d), _mm256_set1_epi64x((1 << 29) - 1));
  const __m256i from_low = _mm256_sub_epi64(dropped, _mm256_set1_epi64x((1 << 28) - (1 << 13)));
  const __m256i near = _mm256_andnot_si256(_mm256_cmpgt_epi64(_mm256_setzero_si256(), from_low),
                                           _mm256_cmpgt_epi64(_mm256_set1_epi64x(1 << 14), from_low));
  const __m256d normal = _mm256_and_pd(in_range, _mm256_cmp_pd(d, _mm256_set1_pd(0x1p-126), _CMP_GE_OQ));
  return _mm256_andnot_si256(near, _mm256_castpd_si256(normal));
}

// Whether this CPU runs the AVX2+FMA loops.
inline bool has_avx2_fma() {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return avx2;
}

}  // namespace vexo::addon::exp_lanes
#endif
