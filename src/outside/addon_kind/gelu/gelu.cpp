#include "outside/addon_kind/gelu/gelu.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/addon_kind/float_convert.h"
#include "common/parallel.h"
#include "outside/addon_kind/op_inputs.h"

namespace vexo::addon {

namespace {

constexpr float kInvSqrt2 = 0.70710678118654752440f;

inline float gelu_one(float e) { return 0.5f * e * (1.0f + std::erf(e * kInvSqrt2)); }

// gelu_one over [lo, hi) of `in` into `out` (which may be `in`). erff takes a road of its own
// per band of its argument's magnitude and per sign, and on a model's activations the bands
// mix at random, so its branches go mispredicted; each block is therefore visited band by
// band. Every element still gets the same call on the same value: only the visiting order
// changes, never a result.
void gelu_span(const float* in, float* out, int64_t lo, int64_t hi) {
  constexpr int64_t kBlock = 2048;
  uint16_t order[kBlock];
  uint8_t band[kBlock];
  for (int64_t b0 = lo; b0 < hi; b0 += kBlock) {
    const int64_t m = std::min(kBlock, hi - b0);
    int64_t start[8] = {};
    for (int64_t i = 0; i < m; ++i) {
      const float x = in[b0 + i] * kInvSqrt2;
      const float a = std::fabs(x);
      // Branch-free: a comparison chain here would be mispredicted as erff's was.
      const int k = (a >= 0.84375f) + (a >= 1.25f) + (a >= 2.857142857f);
      band[i] = static_cast<uint8_t>(2 * k + (std::signbit(x) ? 1 : 0));
      ++start[band[i]];
    }
    for (int64_t k = 0, at = 0; k < 8; ++k) {
      const int64_t c = start[k];
      start[k] = at;
      at += c;
    }
    for (int64_t i = 0; i < m; ++i) order[start[band[i]]++] = static_cast<uint16_t>(i);
    for (int64_t j = 0; j < m; ++j) {
      const int64_t i = b0 + order[j];
      out[i] = gelu_one(in[i]);
    }
  }
}

}  // namespace

ShapeInferResult gelu_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                  const std::vector<DType>& in_dtypes) {
  return {in_shapes, in_dtypes};
}

std::vector<Tensor> gelu_infer(IRGraph&, const onnx::NodeProto& node, const std::vector<Tensor>& inputs, Inters*,
                               const QuantTab*) {
  const Tensor& x = required_input(inputs_by_slot(node, inputs), 0, node, "data");
  if (!is_float_dtype(x.dtype()))
    throw Error("exGelu '" + node.name() + "': the input is " + dtype_name(x.dtype()) + ", not a floating type");
  if (x.dtype() == DType::DOUBLE) {
    Tensor y(DType::DOUBLE, x.shape());
    const double* in = x.data<double>();
    double* out = y.data<double>();
    for (int64_t i = 0; i < x.numel(); ++i) out[i] = 0.5 * in[i] * (1.0 + std::erf(in[i] / std::sqrt(2.0)));
    return {y};
  }
  // float32 arithmetic throughout, as the NPU's reference does. Each element is computed on
  // its own, so cutting the range over the pool's threads gives the same bits; erff is slow
  // enough (some 15 ns an element) for a transformer's activations to be worth it.
  constexpr int64_t kGrain = 1 << 13;
  if (x.dtype() == DType::FLOAT) {
    // Straight from the input into the result: no float32 copies on the way.
    Tensor y = Tensor::uninitialized(DType::FLOAT, x.shape());
    const float* in = x.data<float>();
    float* out = y.data<float>();
    for_chunks(x.numel(), kGrain, [&](int64_t lo, int64_t hi) { gelu_span(in, out, lo, hi); });
    return {y};
  }
  std::vector<float> v = to_floats(x, "exGelu");
  float* pv = v.data();
  for_chunks(static_cast<int64_t>(v.size()), kGrain, [&](int64_t lo, int64_t hi) { gelu_span(pv, pv, lo, hi); });
  return {from_floats(v, x.shape(), x.dtype())};
}

}  // namespace vexo::addon
