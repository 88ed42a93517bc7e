#include "base/addon_kind/exSelfGate/exSelfGate.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/addon_kind/ew/op_args.h"
#include "base/addon_kind/exSelfGate/exp_lanes.h"
#include "common/parallel.h"
#include "outside/libnmath/loops.h"

namespace vexo::addon {

using namespace ew;

namespace {

// A NaN element through the array arithmetic itself: which NaN a product of two NaNs keeps
// depends on the order the compiler gives its operands, so the fused steps could flip its sign.
float gate_nan(double x, double b, double g) {
  const Arr a{DType::FLOAT, {}, {x}, false};
  return static_cast<float>(mul(a, expit(add(mul(num(b), a), num(g)))).v[0]);
}

// One element of the float32 formula: each step rounded to float32 as the array arithmetic
// rounds it, the sigmoid in double with the C library's exp.
inline float gate(double x, double b, double g) {
  if (std::isnan(x)) return gate_nan(x, b, g);
  const float t = static_cast<float>(static_cast<double>(static_cast<float>(b * x)) + g);
  const float s = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(t))));
  return static_cast<float>(x * static_cast<double>(s));
}

void gate_scalar(const float* px, float* po, int64_t lo, int64_t hi, double b, double g) {
  for (int64_t i = lo; i < hi; ++i) po[i] = gate(px[i], b, g);
}

#ifdef VEXO_EXP_LANES
#define VEXO_GATE_AVX2 1
using exp_lanes::has_avx2_fma;
using exp_lanes::rounds_clear;

// 1 / (1 + exp(z)) for four lanes (see exp_lanes::exp_pd). Lanes where |z| > 700 compute
// exp(0); the caller sends them to `gate`.
__attribute__((target("avx2,fma"))) inline __m256d sigmoid_of_neg(__m256d z, __m256d in_range) {
  const __m256d one = _mm256_set1_pd(1.0);
  return _mm256_div_pd(one, _mm256_add_pd(one, exp_lanes::exp_pd(z, in_range)));
}

// float32(float32(b * x) + g) for four lanes through double, as `gate` has it.
__attribute__((target("avx2,fma"))) inline __m128 t_in_double(__m128 x, __m256d vb, __m256d vg) {
  const __m256d t1 = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_mul_pd(vb, _mm256_cvtps_pd(x))));
  return _mm256_cvtpd_ps(_mm256_add_pd(t1, vg));
}

// t = float32(float32(b * x) + g) for eight lanes, the bits `gate` computes. With beta and
// gamma float32 values (`float_steps`), b * x and the sum with g are float32 operations: a
// product of two float32 values is exact in double and so rounds once, and double (53 bits)
// is wide enough that rounding a sum to double first never changes its float32 rounding.
// Otherwise the two steps go through double as `gate` has them.
struct GateSteps {
  bool float_steps;
  __m256 fb, fg;
  __m256d vb, vg;
};

__attribute__((target("avx2,fma"))) inline GateSteps gate_steps(double b, double g) {
  return {static_cast<double>(static_cast<float>(b)) == b && static_cast<double>(static_cast<float>(g)) == g,
          _mm256_set1_ps(static_cast<float>(b)), _mm256_set1_ps(static_cast<float>(g)), _mm256_set1_pd(b),
          _mm256_set1_pd(g)};
}

__attribute__((target("avx2,fma"))) inline __m256 gate_t(__m256 x, const GateSteps& k) {
  if (k.float_steps) {
    __m256 bx = _mm256_mul_ps(k.fb, x);
    __asm__("" : "+x"(bx));  // rounded on its own: a fused multiply-add would skip the rounding of b * x
    return _mm256_add_ps(bx, k.fg);
  }
  return _mm256_set_m128(t_in_double(_mm256_extractf128_ps(x, 1), k.vb, k.vg),
                         t_in_double(_mm256_castps256_ps128(x), k.vb, k.vg));
}

// Eight elements at a time, each the float32 steps of `gate`. Where the sigmoid lies within
// 2^-40 of a boundary between two float32 values, or exp leaves the range it serves, the
// element is computed by `gate` instead, so the rounded sigmoid is the one the C library's exp
// gives. The product x * s rounds once as in `gate` (see `gate_t`).
__attribute__((target("avx2,fma"))) void gate_avx2(const float* px, float* po, int64_t lo, int64_t hi, double b,
                                                   double g) {
  const GateSteps steps = gate_steps(b, g);
  const __m256d limit = _mm256_set1_pd(700.0),
                sign = _mm256_set1_pd(-0.0);
  int64_t i = lo;
  for (; i + 8 <= hi; i += 8) {
    const __m256 x = _mm256_loadu_ps(px + i);
    const __m256 t = gate_t(x, steps);
    const __m256d z0 = _mm256_xor_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(t)), sign);  // -t
    const __m256d z1 = _mm256_xor_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(t, 1)), sign);
    const __m256d in0 = _mm256_cmp_pd(_mm256_andnot_pd(sign, z0), limit, _CMP_LE_OQ);
    const __m256d in1 = _mm256_cmp_pd(_mm256_andnot_pd(sign, z1), limit, _CMP_LE_OQ);
    const __m256d d0 = sigmoid_of_neg(z0, in0), d1 = sigmoid_of_neg(z1, in1);
    const __m256i ok0 = rounds_clear(d0, in0), ok1 = rounds_clear(d1, in1);
    const __m256 s = _mm256_set_m128(_mm256_cvtpd_ps(d1), _mm256_cvtpd_ps(d0));
    _mm256_storeu_ps(po + i, _mm256_mul_ps(x, s));
    const int ok = _mm256_movemask_pd(_mm256_castsi256_pd(ok0)) | (_mm256_movemask_pd(_mm256_castsi256_pd(ok1)) << 4);
    if (ok != 0xFF)
      for (int j = 0; j < 8; ++j)
        if (!(ok & (1 << j))) po[i + j] = gate(px[i + j], b, g);
  }
  gate_scalar(px, po, i, hi, b, g);
}

#endif

}  // namespace

void self_gate_f32(const float* x, float* y, int64_t n, double beta, double gamma) {
#ifdef VEXO_GATE_AVX2
  if (has_avx2_fma()) return gate_avx2(x, y, 0, n, beta, gamma);
#endif
  gate_scalar(x, y, 0, n, beta, gamma);
}

void self_gate_f32_plain(const float* x, float* y, int64_t n, double beta, double gamma) {
  gate_scalar(x, y, 0, n, beta, gamma);
}

namespace {

// The fake quantisation of libnmath's `fake` over y[0, n) in place, one scale and zero point.
// No product in its formula is added to, so contraction cannot change it here either.
inline void fake_in_place(float* y, int64_t n, float s, float z, nmath_loops::FakeParams p) {
  for (int64_t i = 0; i < n; ++i) y[i] = nmath_loops::fake_one(y[i], s, z, p);
}

// The gate then the fake quantisation, a block at a time, so the gate's results are
// quantised while they are in the cache.
void gate_then_fake(const float* x, float* y, int64_t n, double beta, double gamma, float scale, float zp,
                    nmath_loops::FakeParams p) {
  constexpr int64_t kBlock = 2048;
  for (int64_t i = 0; i < n; i += kBlock) {
    const int64_t m = std::min(kBlock, n - i);
    self_gate_f32(x + i, y + i, m, beta, gamma);
    fake_in_place(y + i, m, scale, zp, p);
  }
}

#ifdef VEXO_GATE_AVX2
// The fit's constants, shared by the eight- and sixteen-lane loops so the two cannot drift.
namespace exp_fit {
constexpr float kMagic = 12582912.0f, kNegLog2e = -1.44269504088896341f;
constexpr float kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
constexpr float kC2 = 0.49999991059303284f, kC3 = -0.16666419804096222f, kC4 = 0.04166822507977486f,
                kC5 = -0.008374815806746483f, kC6 = 0.0013836842263117433f;
}  // namespace exp_fit

// 1 + exp(-t) in float32 for t in [-80, 80]: -t = k ln 2 - v with k an integer (read off the
// sum with 1.5 * 2^23) and |v| <= ln 2 / 2 (ln 2 in two parts, the product k * C1 exact),
// exp(-v) by a degree-6 polynomial fitted for relative error, scaled by 2^k in the exponent
// bits (a normal float32 for |k| <= 116). Its relative error is measured on every float32 t
// of the range (the tests; kSelfGateDenominatorError bounds it).
__attribute__((target("avx2,fma"))) inline __m256 one_plus_exp_neg(__m256 t) {
  const __m256 one = _mm256_set1_ps(1.0f), magic = _mm256_set1_ps(exp_fit::kMagic);
  const __m256 j = _mm256_fmadd_ps(t, _mm256_set1_ps(exp_fit::kNegLog2e), magic);
  const __m256 k = _mm256_sub_ps(j, magic);
  __m256 v = _mm256_fmadd_ps(k, _mm256_set1_ps(exp_fit::kLn2Hi), t);
  v = _mm256_fmadd_ps(k, _mm256_set1_ps(exp_fit::kLn2Lo), v);
  // Estrin's scheme: a shorter chain of dependent steps than Horner's.
  const __m256 v2 = _mm256_mul_ps(v, v);
  const __m256 p23 = _mm256_fmadd_ps(_mm256_set1_ps(exp_fit::kC3), v, _mm256_set1_ps(exp_fit::kC2));
  const __m256 p45 = _mm256_fmadd_ps(_mm256_set1_ps(exp_fit::kC5), v, _mm256_set1_ps(exp_fit::kC4));
  const __m256 p46 = _mm256_fmadd_ps(_mm256_set1_ps(exp_fit::kC6), v2, p45);
  const __m256 p = _mm256_fmadd_ps(_mm256_fmadd_ps(p46, v2, p23), v2, _mm256_sub_ps(one, v));
  const __m256i scaled = _mm256_add_epi32(_mm256_castps_si256(p), _mm256_slli_epi32(_mm256_castps_si256(j), 23));
  return _mm256_add_ps(_mm256_castsi256_ps(scaled), one);
}

// The gate then the fake quantisation, eight elements at a time, without the exact gate.
// The output is (clamp(rint_even(r) + z, lo, hi) - z) s with r = float32(y / s) and y the
// exact gate's value; r' = x / (s (1 + exp(-t))) in fast float32 steps lies close enough to r
// that wherever every value within the bound around r' rounds to one integer, that is r's.
//
// The bound. t is computed as `gate` computes it. For t in [-80, 80] let S = sigmoid(t)
// (real) and D the fast 1 + exp(-t), |1 / (D S) - 1| <= A = kSelfGateDenominatorError. The
// exact sigmoid is S (1 + a), |a| <= 2^-24 + 2^-51 (the double steps with the C library's
// exp within 1 ulp, then one rounding to float32; S is of a normal float32 value's size), so
// y = x S (1 + a)(1 + b) + e, |b| <= 2^-24, |e| <= 2^-150, and r = float32(w) with w = y / s.
// r' = float32(float32(x float32(1 / s)) / D) takes three roundings, each within 2^-24
// relative and 2^-150 absolute. With W = x S / s and 2^-100 <= |s| <= 2^100 (so 1 / s is a
// normal float32 value and |e / s| <= 2^-50), dropping terms below 2^-46:
//   |w - r'| <= |W| (A + 5 2^-24 + 2^-46) + 2^-49 <= K |r'| + 2^-48,  K < A + 5.01 2^-24.
// The margin m = fma(|r'|, 2^-20, 2^-40) and r' -+ m round within 2^-24 relative (or 2^-150)
// each, so r' - m <= w <= r' + m while 2^-20 (1 - 2^-24)^2 - 2^-24 >= K, that is while
// A <= 9.9 2^-24; both ends being float32 values, they bracket r = float32(w) too. Above 80
// the exact sigmoid is exactly 1 and D(80) is exactly 1, which is within the bound of every
// larger t, so t is clamped there; below -80 the element takes the exact path.
//
// The code. Ties-to-even rounding (the instruction leaves |r| >= 2^23 alone, as rint_even
// does) is monotone, so equal integers at r' - m and r' + m are r's. A zero's sign never
// reaches the output: a zero plus a nonzero z is z, plus +0 is +0, with z = -0 q - z is +0
// for either zero, and the clamps compare values. max(lo, q) is `q < lo ? lo : q` and
// min(hi, q) is `hi < q ? hi : q`, operand order kept. NaN (x NaN, or infinite so that r' is),
// t below -80 and ends that round apart take the exact path: `gate` then fake_one.
//
// Two passes over a block, the denominators then the codes: each pass's chain of dependent
// steps is half the length, so more elements are in flight at once.
__attribute__((target("avx2,fma"))) void gate_fake_avx2(const float* px, float* po, int64_t n, double b, double g,
                                                        float s, float z, nmath_loops::FakeParams p) {
  const GateSteps steps = gate_steps(b, g);
  const __m256 vz = _mm256_set1_ps(z), vlo = _mm256_set1_ps(p.lo), vhi = _mm256_set1_ps(p.hi);
  const __m256 vs = _mm256_set1_ps(s), inv_s = _mm256_set1_ps(1.0f / s);
  const __m256 sign = _mm256_set1_ps(-0.0f), t_lo = _mm256_set1_ps(-80.0f), t_hi = _mm256_set1_ps(80.0f);
  const __m256 rel = _mm256_set1_ps(0x1p-20f), floor = _mm256_set1_ps(0x1p-40f);
  constexpr int64_t kBlock = 512;
  alignas(32) float den[kBlock];
  const int64_t whole = n & ~int64_t{7};
  for (int64_t lo = 0; lo < whole; lo += kBlock) {
    const int64_t hi = std::min(whole, lo + kBlock);
    for (int64_t i = lo; i < hi; i += 8) {
      const __m256 t = gate_t(_mm256_loadu_ps(px + i), steps);
      // All ones (a NaN) where t is below -80 or NaN: r' is NaN there and the check refuses it.
      const __m256 refused = _mm256_cmp_ps(t, t_lo, _CMP_NGE_UQ);
      _mm256_store_ps(den + (i - lo), _mm256_or_ps(refused, one_plus_exp_neg(_mm256_min_ps(t, t_hi))));
    }
    for (int64_t i = lo; i < hi; i += 8) {
      __m256 r = _mm256_div_ps(_mm256_mul_ps(_mm256_loadu_ps(px + i), inv_s), _mm256_load_ps(den + (i - lo)));
      __asm__("" : "+x"(r));  // r' rounded on its own: no fused r' -+ m
      const __m256 m = _mm256_fmadd_ps(_mm256_andnot_ps(sign, r), rel, floor);
      const __m256 k = _mm256_round_ps(_mm256_sub_ps(r, m), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      const __m256 k_hi = _mm256_round_ps(_mm256_add_ps(r, m), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      const __m256 q = _mm256_min_ps(vhi, _mm256_max_ps(vlo, _mm256_add_ps(k, vz)));
      _mm256_storeu_ps(po + i, _mm256_mul_ps(_mm256_sub_ps(q, vz), vs));
      const int ok = _mm256_movemask_ps(_mm256_cmp_ps(k, k_hi, _CMP_EQ_OQ));
      if (ok != 0xFF)
        for (int j = 0; j < 8; ++j)
          if (!(ok & (1 << j))) po[i + j] = nmath_loops::fake_one(gate(px[i + j], b, g), s, z, p);
    }
  }
  for (int64_t i = whole; i < n; ++i) po[i] = nmath_loops::fake_one(gate(px[i], b, g), s, z, p);
}

// GCC 12 warns of the undefined vectors its AVX-512 headers start some intrinsics from.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// one_plus_exp_neg on sixteen lanes.
__attribute__((target("avx512f,avx2,fma"))) inline __m512 one_plus_exp_neg_512(__m512 t) {
  const __m512 one = _mm512_set1_ps(1.0f), magic = _mm512_set1_ps(exp_fit::kMagic);
  const __m512 j = _mm512_fmadd_ps(t, _mm512_set1_ps(exp_fit::kNegLog2e), magic);
  const __m512 k = _mm512_sub_ps(j, magic);
  __m512 v = _mm512_fmadd_ps(k, _mm512_set1_ps(exp_fit::kLn2Hi), t);
  v = _mm512_fmadd_ps(k, _mm512_set1_ps(exp_fit::kLn2Lo), v);
  const __m512 v2 = _mm512_mul_ps(v, v);
  const __m512 p23 = _mm512_fmadd_ps(_mm512_set1_ps(exp_fit::kC3), v, _mm512_set1_ps(exp_fit::kC2));
  const __m512 p45 = _mm512_fmadd_ps(_mm512_set1_ps(exp_fit::kC5), v, _mm512_set1_ps(exp_fit::kC4));
  const __m512 p46 = _mm512_fmadd_ps(_mm512_set1_ps(exp_fit::kC6), v2, p45);
  const __m512 p = _mm512_fmadd_ps(_mm512_fmadd_ps(p46, v2, p23), v2, _mm512_sub_ps(one, v));
  const __m512i scaled = _mm512_add_epi32(_mm512_castps_si512(p), _mm512_slli_epi32(_mm512_castps_si512(j), 23));
  return _mm512_add_ps(_mm512_castsi512_ps(scaled), one);
}

// The same loop on sixteen lanes, for beta and gamma float32 values (`float_steps`): every
// step is the AVX2 loop's IEEE float32 operation, so each accepted code is the same, and the
// refused lanes take the same exact path. The rest of a run (under sixteen elements) goes to
// the AVX2 loop.
__attribute__((target("avx512f,avx2,fma"))) void gate_fake_avx512(const float* px, float* po, int64_t n, double b,
                                                                  double g, float s, float z,
                                                                  nmath_loops::FakeParams p) {
  const __m512 fb = _mm512_set1_ps(static_cast<float>(b)), fg = _mm512_set1_ps(static_cast<float>(g));
  const __m512 vz = _mm512_set1_ps(z), vlo = _mm512_set1_ps(p.lo), vhi = _mm512_set1_ps(p.hi);
  const __m512 vs = _mm512_set1_ps(s), inv_s = _mm512_set1_ps(1.0f / s);
  const __m512 t_lo = _mm512_set1_ps(-80.0f), t_hi = _mm512_set1_ps(80.0f);
  const __m512 rel = _mm512_set1_ps(0x1p-20f), floor = _mm512_set1_ps(0x1p-40f);
  const __m512 all_ones = _mm512_castsi512_ps(_mm512_set1_epi32(-1));
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  constexpr int64_t kBlock = 512;
  alignas(64) float den[kBlock];
  const int64_t whole = n & ~int64_t{15};
  for (int64_t lo = 0; lo < whole; lo += kBlock) {
    const int64_t hi = std::min(whole, lo + kBlock);
    for (int64_t i = lo; i < hi; i += 16) {
      __m512 bx = _mm512_mul_ps(fb, _mm512_loadu_ps(px + i));
      __asm__("" : "+v"(bx));  // rounded on its own, as in gate_t
      const __m512 t = _mm512_add_ps(bx, fg);
      // A NaN (all ones, as the AVX2 loop's or) where t is below -80 or NaN.
      const __mmask16 refused = _mm512_cmp_ps_mask(t, t_lo, _CMP_NGE_UQ);
      _mm512_store_ps(den + (i - lo), _mm512_mask_blend_ps(refused, one_plus_exp_neg_512(_mm512_min_ps(t, t_hi)),
                                                           all_ones));
    }
    for (int64_t i = lo; i < hi; i += 16) {
      __m512 r = _mm512_div_ps(_mm512_mul_ps(_mm512_loadu_ps(px + i), inv_s), _mm512_load_ps(den + (i - lo)));
      __asm__("" : "+v"(r));  // r' rounded on its own: no fused r' -+ m
      const __m512 mag = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(r), magnitude));
      const __m512 m = _mm512_fmadd_ps(mag, rel, floor);
      const __m512 k = _mm512_roundscale_ps(_mm512_sub_ps(r, m), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      const __m512 k_hi = _mm512_roundscale_ps(_mm512_add_ps(r, m), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      const __m512 q = _mm512_min_ps(vhi, _mm512_max_ps(vlo, _mm512_add_ps(k, vz)));
      _mm512_storeu_ps(po + i, _mm512_mul_ps(_mm512_sub_ps(q, vz), vs));
      const unsigned ok = _mm512_cmp_ps_mask(k, k_hi, _CMP_EQ_OQ);
      if (ok != 0xFFFF)
        for (int j = 0; j < 16; ++j)
          if (!(ok & (1u << j))) po[i + j] = nmath_loops::fake_one(gate(px[i + j], b, g), s, z, p);
    }
  }
  if (whole < n) gate_fake_avx2(px + whole, po + whole, n - whole, b, g, s, z, p);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

inline bool has_avx512f() {
  static const bool avx512 = has_avx2_fma() && __builtin_cpu_supports("avx512f");
  return avx512;
}

__attribute__((target("avx2,fma"))) void denominator_span_avx2(const float* t, float* d, int64_t n) {
  for (int64_t i = 0; i < n; i += 8) {
    float in[8] = {}, out[8];
    const int64_t m = std::min<int64_t>(8, n - i);
    std::copy(t + i, t + i + m, in);
    _mm256_storeu_ps(out, one_plus_exp_neg(_mm256_loadu_ps(in)));
    std::copy(out, out + m, d + i);
  }
}
#endif

#ifdef VEXO_GATE_AVX2
// Whether the vector loops' codes by bounds hold for these (see gate_fake_avx2) on this CPU;
// others take the exact path.
bool vector_loops_hold(float scale, float zp, float lo, float hi) {
  const float mag = std::fabs(scale);
  return has_avx2_fma() && mag >= 0x1p-100f && mag <= 0x1p100f && std::isfinite(zp) && !std::isnan(lo) &&
         !std::isnan(hi);
}
#endif

}  // namespace

void self_gate_fake_f32(const float* x, float* y, int64_t n, double beta, double gamma, float scale, float zp,
                        float lo, float hi) {
  const nmath_loops::FakeParams p{lo, hi};
#ifdef VEXO_GATE_AVX2
  if (vector_loops_hold(scale, zp, lo, hi)) {
    // The sixteen-lane loop only for float32 beta and gamma, where t takes float32 steps.
    if (has_avx512f() && static_cast<double>(static_cast<float>(beta)) == beta &&
        static_cast<double>(static_cast<float>(gamma)) == gamma)
      return gate_fake_avx512(x, y, n, beta, gamma, scale, zp, p);
    return gate_fake_avx2(x, y, n, beta, gamma, scale, zp, p);
  }
#endif
  gate_then_fake(x, y, n, beta, gamma, scale, zp, p);
}

bool self_gate_fake_f32_narrow(const float* x, float* y, int64_t n, double beta, double gamma, float scale, float zp,
                               float lo, float hi) {
#ifdef VEXO_GATE_AVX2
  if (vector_loops_hold(scale, zp, lo, hi)) {
    gate_fake_avx2(x, y, n, beta, gamma, scale, zp, {lo, hi});
    return true;
  }
#endif
  return false;
}

void self_gate_fake_f32_plain(const float* x, float* y, int64_t n, double beta, double gamma, float scale, float zp,
                              float lo, float hi) {
  const nmath_loops::FakeParams p{lo, hi};
  for (int64_t i = 0; i < n; ++i) y[i] = nmath_loops::fake_one(gate(x[i], beta, gamma), scale, zp, p);
}

bool self_gate_fast_denominator(const float* t, float* d, int64_t n) {
#ifdef VEXO_GATE_AVX2
  if (has_avx2_fma()) {
    denominator_span_avx2(t, d, n);
    return true;
  }
#endif
  return false;
}

namespace {

Arr self_gate(const Arr& x, const Arr& beta, const Arr& gamma) { return mul(x, expit(add(mul(beta, x), gamma))); }

}  // namespace

ShapeInferResult exSelfGate_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                        const std::vector<DType>& in_dtypes) {
  ShapeInferResult r = same_as_inputs(in_shapes, in_dtypes);
  // A non-floating input's result dtype hangs on whether beta and gamma are integers (which
  // keep it an integer up to the sigmoid) or floats: the formula itself on an empty array says.
  if (!r.dtypes.empty() && is_int_or_bool_dtype(r.dtypes[0]))
    r.dtypes[0] = self_gate(Arr{r.dtypes[0], {0}, {}, false}, number_attr(ir, node, "beta"),
                            number_attr(ir, node, "gamma")).dt;
  return r;
}

std::vector<Tensor> exSelfGate_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                     Inters*, const QuantTab*) {
  if (inputs.empty()) input_at(node, inputs, 0);  // throws, naming the node
  const Arr beta = number_attr(ir, node, "beta");
  const Arr gamma = number_attr(ir, node, "gamma");
  if (inputs[0].dtype() == DType::FLOAT) {
    // The formula below for a float32 array, fused (see `gate`), so the values are the same.
    const double b = beta.v[0], g = gamma.v[0];
    const Tensor& in = inputs[0];
    Tensor out = Tensor::uninitialized(DType::FLOAT, in.shape());  // the loop writes every element
    const float* px = in.data<float>();
    float* po = out.data<float>();
    for_chunks(in.numel(), 1 << 16, [&](int64_t lo, int64_t hi) { self_gate_f32(px + lo, po + lo, hi - lo, b, g); });
    return {out};
  }
  return {to_tensor(self_gate(input_at(node, inputs, 0), beta, gamma))};
}

void exSelfGate_fake_into(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs, Tensor& out) {
  if (inputs.size() != 3 || inputs[0].dtype() != DType::FLOAT || inputs[1].dtype() != DType::FLOAT ||
      inputs[2].dtype() != DType::FLOAT || inputs[1].numel() != 1 || inputs[2].numel() != 1)
    throw TypeError("exSelfGate with its int8 fake quantisation takes a float32 tensor, a scale and a zero point "
                    "(one float32 value each), at node '" + node.name() + "'");
  const Tensor& in = inputs[0];
  if (out.dtype() != DType::FLOAT || out.shape() != in.shape())
    throw TypeError("exSelfGate with its int8 fake quantisation writes a float32 tensor of its input's shape " +
                    shape_to_string(in.shape()) + ", not one of shape " + shape_to_string(out.shape()) +
                    ", at node '" + node.name() + "'");
  // The loop reads elements again after writing their neighbours: the input must stay as it is.
  const std::byte *x0 = in.bytes(), *o0 = out.bytes();
  if (in.nbytes() && o0 < x0 + in.nbytes() && x0 < o0 + out.nbytes())
    throw TypeError("exSelfGate with its int8 fake quantisation cannot write over its input, at node '" +
                    node.name() + "'");
  const double b = number_attr(ir, node, "beta").v[0], g = number_attr(ir, node, "gamma").v[0];
  const float s = inputs[1].data<float>()[0], z = inputs[2].data<float>()[0];
  const float* px = in.data<float>();
  float* po = out.data<float>();
  // Pieces of 256k elements, about 100 us of work: waking a sleeping worker took 50-200 us
  // on a virtual machine, where two cores on 16k pieces ran the detector's SiLUs 2-3x slower
  // than one.
  for_chunks(in.numel(), 1 << 18, [&](int64_t lo, int64_t hi) {
    self_gate_fake_f32(px + lo, po + lo, hi - lo, b, g, s, z, -128.0f, 127.0f);
  });
}

std::vector<Tensor> exSelfGate_fake_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                          Inters*, const QuantTab*) {
  // The loop writes every element; an input it refuses gets no array.
  const bool takes = inputs.size() == 3 && inputs[0].dtype() == DType::FLOAT;
  Tensor out = takes ? Tensor::uninitialized(DType::FLOAT, inputs[0].shape()) : Tensor();
  exSelfGate_fake_into(ir, node, inputs, out);
  return {out};
}

}  // namespace vexo::addon
