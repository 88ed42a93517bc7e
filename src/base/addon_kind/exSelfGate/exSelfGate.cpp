#include "base/addon_kind/exSelfGate/exSelfGate.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/addon_kind/ew/op_args.h"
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VEXO_GATE_AVX2 1
// exp(z) then 1 / (1 + exp(z)) for four lanes, from an exp of our own whose error (below
// 2^-50 relative) is far under the margin kept to every float32 rounding boundary. Lanes
// where |z| > 700 compute exp(0); the caller sends them to `gate`.
__attribute__((target("avx2,fma"))) inline __m256d sigmoid_of_neg(__m256d z, __m256d in_range) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d zc = _mm256_and_pd(z, in_range);
  const __m256d k = _mm256_round_pd(_mm256_mul_pd(zc, _mm256_set1_pd(1.4426950408889634)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(6.93147180369123816490e-01), zc);
  r = _mm256_fnmadd_pd(k, _mm256_set1_pd(1.90821492927058770002e-10), r);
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
  const __m256d b0 = _mm256_fmadd_pd(a1, r2, a0), b1 = _mm256_fmadd_pd(a3, r2, a2), b2 = _mm256_fmadd_pd(a5, r2, a4);
  const __m256d c0 = _mm256_fmadd_pd(b1, r4, b0), c1 = _mm256_fmadd_pd(_mm256_set1_pd(1.0 / 479001600.0), r4, b2);
  const __m256d p = _mm256_fmadd_pd(c1, r8, c0);
  const __m256i ki = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k));
  const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(ki, _mm256_set1_epi64x(1023)), 52));
  return _mm256_div_pd(one, _mm256_add_pd(one, _mm256_mul_pd(p, scale)));
}

// All ones in the lanes where d (in (0, 1]) rounds to float32 as the exact sigmoid does: d is
// a normal float32 value's range and the 29 bits a float32 drops are more than 2^13 units
// from their midpoint, which is more than d * 2^-40 away.
__attribute__((target("avx2,fma"))) inline __m256i rounds_clear(__m256d d, __m256d in_range) {
  const __m256i dropped = _mm256_and_si256(_mm256_castpd_si256(d), _mm256_set1_epi64x((1 << 29) - 1));
  const __m256i from_low = _mm256_sub_epi64(dropped, _mm256_set1_epi64x((1 << 28) - (1 << 13)));
  const __m256i near = _mm256_andnot_si256(_mm256_cmpgt_epi64(_mm256_setzero_si256(), from_low),
                                           _mm256_cmpgt_epi64(_mm256_set1_epi64x(1 << 14), from_low));
  const __m256d normal = _mm256_and_pd(in_range, _mm256_cmp_pd(d, _mm256_set1_pd(0x1p-126), _CMP_GE_OQ));
  return _mm256_andnot_si256(near, _mm256_castpd_si256(normal));
}

// float32(float32(b * x) + g) for four lanes through double, as `gate` has it.
__attribute__((target("avx2,fma"))) inline __m128 t_in_double(__m128 x, __m256d vb, __m256d vg) {
  const __m256d t1 = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_mul_pd(vb, _mm256_cvtps_pd(x))));
  return _mm256_cvtpd_ps(_mm256_add_pd(t1, vg));
}

// Eight elements at a time, each the float32 steps of `gate`. Where the sigmoid lies within
// 2^-40 of a boundary between two float32 values, or exp leaves the range it serves, the
// element is computed by `gate` instead, so the rounded sigmoid is the one the C library's exp
// gives. With beta and gamma float32 values (`float_steps`), beta * x and the sum with gamma
// are float32 operations: a product of two float32 values is exact in double and so rounds
// once, and double (53 bits) is wide enough that rounding a sum to double first never
// changes its float32 rounding. The product x * s is the same. Otherwise the first two steps
// go through double as `gate` has them.
__attribute__((target("avx2,fma"))) void gate_avx2(const float* px, float* po, int64_t lo, int64_t hi, double b,
                                                   double g) {
  const bool float_steps = static_cast<double>(static_cast<float>(b)) == b &&
                           static_cast<double>(static_cast<float>(g)) == g;
  const __m256 fb = _mm256_set1_ps(static_cast<float>(b)), fg = _mm256_set1_ps(static_cast<float>(g));
  const __m256d vb = _mm256_set1_pd(b), vg = _mm256_set1_pd(g);
  const __m256d limit = _mm256_set1_pd(700.0),
                sign = _mm256_set1_pd(-0.0);
  int64_t i = lo;
  for (; i + 8 <= hi; i += 8) {
    const __m256 x = _mm256_loadu_ps(px + i);
    __m256 t;
    if (float_steps) {
      __m256 bx = _mm256_mul_ps(fb, x);
      __asm__("" : "+x"(bx));  // rounded on its own: a fused multiply-add would skip the rounding of b * x
      t = _mm256_add_ps(bx, fg);
    } else {
      t = _mm256_set_m128(t_in_double(_mm256_extractf128_ps(x, 1), vb, vg),
                          t_in_double(_mm256_castps256_ps128(x), vb, vg));
    }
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
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2) return gate_avx2(x, y, 0, n, beta, gamma);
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

#ifdef VEXO_GATE_AVX2
__attribute__((target("avx2,fma"))) void fake_in_place_avx2(float* y, int64_t n, float s, float z,
                                                            nmath_loops::FakeParams p) {
  fake_in_place(y, n, s, z, p);
}
#endif

}  // namespace

void self_gate_fake_f32(const float* x, float* y, int64_t n, double beta, double gamma, float scale, float zp,
                        float lo, float hi) {
  const nmath_loops::FakeParams p{lo, hi};
  // A block at a time, so the gate's results are quantised while they are in the cache.
  constexpr int64_t kBlock = 2048;
  for (int64_t i = 0; i < n; i += kBlock) {
    const int64_t m = std::min(kBlock, n - i);
    self_gate_f32(x + i, y + i, m, beta, gamma);
#ifdef VEXO_GATE_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2) {
      fake_in_place_avx2(y + i, m, scale, zp, p);
      continue;
    }
#endif
    fake_in_place(y + i, m, scale, zp, p);
  }
}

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
    for_chunks(in.numel(), 1 << 16, [&](int64_t lo, int64_t hi) { self_gate_f32(px + lo, po + lo, hi - lo, b, g); });
    return {out};
  }
  const Arr x = input_at(node, inputs, 0);
  return {to_tensor(mul(x, expit(add(mul(beta, x), gamma))))};
}

std::vector<Tensor> exSelfGate_fake_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                          Inters*, const QuantTab*) {
  if (inputs.size() != 3 || inputs[0].dtype() != DType::FLOAT || inputs[1].dtype() != DType::FLOAT ||
      inputs[2].dtype() != DType::FLOAT || inputs[1].numel() != 1 || inputs[2].numel() != 1)
    throw TypeError("exSelfGate with its int8 fake quantisation takes a float32 tensor, a scale and a zero point "
                    "(one float32 value each), at node '" + node.name() + "'");
  const double b = number_attr(ir, node, "beta").v[0], g = number_attr(ir, node, "gamma").v[0];
  const float s = inputs[1].data<float>()[0], z = inputs[2].data<float>()[0];
  const Tensor& in = inputs[0];
  Tensor out = Tensor::uninitialized(DType::FLOAT, in.shape());  // the loop writes every element
  const float* px = in.data<float>();
  float* po = out.data<float>();
  // Pieces of 16k elements: a worker's wake-up costs less than its share of such a piece.
  for_chunks(in.numel(), 1 << 14, [&](int64_t lo, int64_t hi) {
    self_gate_fake_f32(px + lo, po + lo, hi - lo, b, g, s, z, -128.0f, 127.0f);
  });
  return {out};
}

}  // namespace vexo::addon
