#include "base/addon_kind/exSelfGate/exSelfGate.h"

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/addon_kind/ew/op_args.h"
#include "common/parallel.h"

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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VEXO_GATE_AVX2 1
// Four elements at a time: the same float32 steps, the sigmoid from an exp of our own
// whose error (below 2^-50 relative) is far under the margin kept to every float32
// rounding boundary. Where the sigmoid lies within 2^-40 of a boundary between two float32
// values, or exp leaves the range it serves, the element is computed by `gate` instead, so
// the rounded sigmoid is the one the C library's exp gives.
__attribute__((target("avx2,fma"))) void gate_avx2(const float* px, float* po, int64_t lo, int64_t hi, double b,
                                                   double g) {
  const __m256d vb = _mm256_set1_pd(b), vg = _mm256_set1_pd(g), one = _mm256_set1_pd(1.0);
  const __m256d log2e = _mm256_set1_pd(1.4426950408889634), ln2_hi = _mm256_set1_pd(6.93147180369123816490e-01),
                ln2_lo = _mm256_set1_pd(1.90821492927058770002e-10), limit = _mm256_set1_pd(700.0),
                tol = _mm256_set1_pd(0x1p-40), sign = _mm256_set1_pd(-0.0);
  const __m256i bias = _mm256_set1_epi64x(1023);
  int64_t i = lo;
  for (; i + 4 <= hi; i += 4) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(px + i));
    const __m256d t1 = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_mul_pd(vb, x)));
    const __m256d t = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(t1, vg)));
    const __m256d z = _mm256_xor_pd(t, sign);  // -t
    const __m256d in_range = _mm256_cmp_pd(_mm256_andnot_pd(sign, z), limit, _CMP_LE_OQ);
    const __m256d zc = _mm256_and_pd(z, in_range);  // out-of-range lanes compute exp(0), then go to `gate`
    const __m256d k = _mm256_round_pd(_mm256_mul_pd(zc, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d r = _mm256_fnmadd_pd(k, ln2_hi, zc);
    r = _mm256_fnmadd_pd(k, ln2_lo, r);
    // exp(r) for |r| <= 0.35: Taylor terms to r^12 / 12!, summed in a tree of powers of r
    // (r^2, r^4, r^8) rather than one term after another, so the chain of dependent steps
    // is five deep instead of twelve; the rounding differs only far below the margin.
    const __m256d r2 = _mm256_mul_pd(r, r), r4 = _mm256_mul_pd(r2, r2), r8 = _mm256_mul_pd(r4, r4);
#define VEXO_GATE_TERM(lo, hi) _mm256_fmadd_pd(_mm256_set1_pd(hi), r, _mm256_set1_pd(lo))
    const __m256d a0 = VEXO_GATE_TERM(1.0, 1.0), a1 = VEXO_GATE_TERM(0.5, 1.0 / 6.0),
                  a2 = VEXO_GATE_TERM(1.0 / 24.0, 1.0 / 120.0), a3 = VEXO_GATE_TERM(1.0 / 720.0, 1.0 / 5040.0),
                  a4 = VEXO_GATE_TERM(1.0 / 40320.0, 1.0 / 362880.0),
                  a5 = VEXO_GATE_TERM(1.0 / 3628800.0, 1.0 / 39916800.0);
#undef VEXO_GATE_TERM
    const __m256d b0 = _mm256_fmadd_pd(a1, r2, a0), b1 = _mm256_fmadd_pd(a3, r2, a2),
                  b2 = _mm256_fmadd_pd(a5, r2, a4);
    const __m256d c0 = _mm256_fmadd_pd(b1, r4, b0),
                  c1 = _mm256_fmadd_pd(_mm256_set1_pd(1.0 / 479001600.0), r4, b2);
    const __m256d p = _mm256_fmadd_pd(c1, r8, c0);
    const __m256i ki = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k));
    const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(ki, bias), 52));
    const __m256d e = _mm256_mul_pd(p, scale);
    const __m256d d = _mm256_div_pd(one, _mm256_add_pd(one, e));
    const __m128 s = _mm256_cvtpd_ps(d);
    // The float32 neighbours of s (positive, so one step of its bit pattern each way) and the
    // midpoints to them, exact in double.
    const __m128i bits = _mm_castps_si128(s);
    const __m256d sd = _mm256_cvtps_pd(s);
    const __m256d up = _mm256_cvtps_pd(_mm_castsi128_ps(_mm_add_epi32(bits, _mm_set1_epi32(1))));
    const __m256d down = _mm256_cvtps_pd(_mm_castsi128_ps(_mm_sub_epi32(bits, _mm_set1_epi32(1))));
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d mid_up = _mm256_mul_pd(_mm256_add_pd(sd, up), half);
    const __m256d mid_down = _mm256_mul_pd(_mm256_add_pd(sd, down), half);
    const __m256d margin = _mm256_mul_pd(d, tol);
    const __m256d clear = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(_mm256_add_pd(d, margin), mid_up, _CMP_LT_OQ),
                      _mm256_cmp_pd(_mm256_sub_pd(d, margin), mid_down, _CMP_GT_OQ)),
        _mm256_and_pd(in_range, _mm256_cmp_pd(sd, _mm256_setzero_pd(), _CMP_GT_OQ)));
    const __m128 y = _mm256_cvtpd_ps(_mm256_mul_pd(x, sd));
    _mm_storeu_ps(po + i, y);
    const int ok = _mm256_movemask_pd(clear);
    if (ok != 0xF)
      for (int j = 0; j < 4; ++j)
        if (!(ok & (1 << j))) po[i + j] = gate(px[i + j], b, g);
  }
  gate_scalar(px, po, i, hi, b, g);
}
#endif

}  // namespace

ShapeInferResult exSelfGate_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                        const std::vector<DType>& in_dtypes) {
  return same_as_inputs(in_shapes, in_dtypes);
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
#ifdef VEXO_GATE_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    static const bool avx2 = false;
#endif
    for_chunks(in.numel(), 1 << 16, [&](int64_t lo, int64_t hi) {
#ifdef VEXO_GATE_AVX2
      if (avx2) return gate_avx2(px, po, lo, hi, b, g);
#endif
      gate_scalar(px, po, lo, hi, b, g);
    });
    return {out};
  }
  const Arr x = input_at(node, inputs, 0);
  return {to_tensor(mul(x, expit(add(mul(beta, x), gamma))))};
}

}  // namespace vexo::addon
