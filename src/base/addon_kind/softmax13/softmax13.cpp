#include "base/addon_kind/softmax13/softmax13.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/addon_kind/ew/op_args.h"
#include "base/addon_kind/exSelfGate/exp_lanes.h"
#include "common/parallel.h"

namespace vexo::addon {

using namespace ew;

namespace {

struct Shifted {
  Arr shifted;  // x - max(x)
  Arr s;        // sum(exp(x - max(x)))
};

// Subtracting the maximum keeps every exponent at or below 0.
Shifted shifted_sum(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs, Arr* tmp_out) {
  const Arr x = input_at(node, inputs, 0);
  const std::vector<int64_t> axis{ir.get_attr(node, "axis").as_int()};
  Arr shifted = sub(x, amax(x, axis));
  Arr tmp = ew::exp(shifted);
  Arr s = sum(tmp, axis);
  if (tmp_out) *tmp_out = std::move(tmp);
  return {std::move(shifted), std::move(s)};
}

// One row of the softmax (see `softmax_f32`): `n` values `inner` apart from x into y, `e` a
// buffer of n values.
void softmax_row(const float* x, float* y, int64_t n, int64_t inner, float* e) {
  double m = -std::numeric_limits<double>::infinity();
  bool nan = false;
  for (int64_t k = 0; k < n; ++k) {
    const double v = x[k * inner];
    if (std::isnan(v)) nan = true;
    else m = std::max(m, v);
  }
  if (nan) m = std::numeric_limits<double>::quiet_NaN();
  for (int64_t k = 0; k < n; ++k) {
    const float sh = static_cast<float>(static_cast<double>(x[k * inner]) - m);
    e[k] = static_cast<float>(std::exp(static_cast<double>(sh)));
  }
  double s;
  if (inner == 1) {
    s = ew::sum_run(e, n);
  } else {
    s = 0.0;
    for (int64_t k = 0; k < n; ++k) s += static_cast<double>(e[k]);
  }
  for (int64_t k = 0; k < n; ++k) y[k * inner] = static_cast<float>(static_cast<double>(e[k]) / s);
}

#ifdef VEXO_EXP_LANES
// Four neighbouring rows of an inner axis at once, one per lane, each step the one
// `softmax_row` takes (the maximum kept as std::max keeps it, the sum in order); exp by
// exp_lanes where its float32 rounding is that of the C library's, by the C library's
// elsewhere. False (nothing written) where a row holds a NaN or its maximum is infinite:
// `softmax_row` computes such rows one by one.
__attribute__((target("avx2,fma"))) bool softmax_rows4(const float* x, float* y, int64_t n, int64_t inner,
                                                       double* e) {
  __m256d m = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
  __m256d nan = _mm256_setzero_pd();
  for (int64_t k = 0; k < n; ++k) {
    const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(x + k * inner));
    nan = _mm256_or_pd(nan, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
    m = _mm256_max_pd(v, m);  // v > m ? v : m, as std::max(m, v)
  }
  // A maximum that is infinite makes x - m NaN or infinite somewhere: the row's own road.
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d bad = _mm256_or_pd(nan, _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), m), inf, _CMP_EQ_OQ));
  if (_mm256_movemask_pd(bad)) return false;
  const __m256d limit = _mm256_set1_pd(-700.0);
  __m256d s = _mm256_setzero_pd();
  for (int64_t k = 0; k < n; ++k) {
    const __m256d sh = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + k * inner)), m)));
    // sh <= 0; below -700 (or -inf) the C library's exp.
    const __m256d in = _mm256_cmp_pd(sh, limit, _CMP_GE_OQ);
    const __m256d d = exp_lanes::exp_pd(sh, in);
    __m256d ek = _mm256_cvtps_pd(_mm256_cvtpd_ps(d));
    const int ok = _mm256_movemask_pd(_mm256_castsi256_pd(exp_lanes::rounds_clear(d, in)));
    if (ok != 0xF) {
      alignas(32) double lanes[4], shs[4];
      _mm256_store_pd(lanes, ek);
      _mm256_store_pd(shs, sh);
      for (int j = 0; j < 4; ++j)
        if (!(ok & (1 << j))) lanes[j] = static_cast<float>(std::exp(shs[j]));
      ek = _mm256_load_pd(lanes);
    }
    _mm256_storeu_pd(e + 4 * k, ek);
    s = _mm256_add_pd(s, ek);
  }
  for (int64_t k = 0; k < n; ++k)
    _mm_storeu_ps(y + k * inner, _mm256_cvtpd_ps(_mm256_div_pd(_mm256_loadu_pd(e + 4 * k), s)));
  return true;
}
#endif

// The softmax of a float32 tensor along `axis` in one pass per row: x - max and the quotient
// in double, then to float32; exp in double with the C library's exp, to float32; the sum of
// a trailing axis pairwise in float32, as the array arithmetic of `shifted_sum` sums it, of
// any other axis in order in double (in float32 it would drift by a rounding per term, which
// over the thousands of keys of an attention layer is many times float32's error).
// Neighbouring rows of an inner axis lie side by side in memory: on AVX2 four of them go at
// once.
Tensor softmax_f32(const Tensor& in, int64_t axis) {
  const auto& shape = in.shape();
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= shape[d];
  for (size_t d = static_cast<size_t>(axis) + 1; d < shape.size(); ++d) inner *= shape[d];
  const int64_t n = shape[axis];
  Tensor out = Tensor::uninitialized(DType::FLOAT, shape);  // every row is written whole
  const float* px = in.data<float>();
  float* po = out.data<float>();
#ifdef VEXO_EXP_LANES
  const bool lanes = inner >= 4 && exp_lanes::has_avx2_fma();
#else
  const bool lanes = false;
#endif
  // Rows (an outer index with an inner one): each is computed whole, so the cut changes nothing.
  for_chunks(outer * inner, std::max<int64_t>(1, (1 << 14) / std::max<int64_t>(1, n)), [&](int64_t lo, int64_t hi) {
    std::vector<float> e(static_cast<size_t>(n));
    std::vector<double> e4(lanes ? static_cast<size_t>(4 * n) : 0);
    for (int64_t r = lo; r < hi;) {
      const int64_t o = r / inner, i = r % inner;
      const float* x = px + o * n * inner + i;
      float* y = po + o * n * inner + i;
#ifdef VEXO_EXP_LANES
      if (lanes && i + 4 <= inner && r + 4 <= hi && softmax_rows4(x, y, n, inner, e4.data())) {
        r += 4;
        continue;
      }
#endif
      softmax_row(x, y, n, inner, e.data());
      ++r;
    }
  });
  return out;
}

}  // namespace

ShapeInferResult softmax13_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                       const std::vector<DType>& in_dtypes) {
  // x - max(x) keeps an integer input's dtype; exp then gives NumPy's floating dtype of its width.
  return same_as_inputs_promoted(in_shapes, in_dtypes, float_of);
}

std::vector<Tensor> softmax13_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                    Inters*, const QuantTab*) {
  if (!inputs.empty() && inputs[0].dtype() == DType::FLOAT && inputs[0].numel() > 0) {
    const int64_t axis = norm_axis(ir.get_attr(node, "axis").as_int(), inputs[0].shape().size());
    return {softmax_f32(inputs[0], axis)};
  }
  Arr tmp;
  Shifted r = shifted_sum(ir, node, inputs, &tmp);
  return {to_tensor(div(tmp, r.s))};
}

std::vector<Tensor> logsoftmax13_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                       Inters*, const QuantTab*) {
  Shifted r = shifted_sum(ir, node, inputs, nullptr);
  return {to_tensor(sub(r.shifted, ew::log(r.s)))};
}

}  // namespace vexo::addon
