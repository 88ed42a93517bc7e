// exSelfGate: x * sigmoid(beta * x + gamma).
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult exSelfGate_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                        const std::vector<DType>& in_dtypes);
std::vector<Tensor> exSelfGate_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                     Inters* inters, const QuantTab* quant_tab);

// The float32 loop of exSelfGate_infer over x[0, n) on the calling thread, and the element
// formula it stands for applied one element at a time: the first must give the bits of the second.
void self_gate_f32(const float* x, float* y, int64_t n, double beta, double gamma);
void self_gate_f32_plain(const float* x, float* y, int64_t n, double beta, double gamma);

// exSelfGate_infer on inputs[0] then the int8 fake quantisation (libnmath's `fake`, codes in
// [-128, 127]) with the scale inputs[1] and zero point inputs[2], one float32 value each: the
// same values in one pass. self_gate_fake_f32 is its loop over x[0, n) on the calling thread.
std::vector<Tensor> exSelfGate_fake_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                          Inters* inters, const QuantTab* quant_tab);
// The same into `out`, a float32 tensor of inputs[0]'s shape that the caller keeps between runs.
void exSelfGate_fake_into(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs, Tensor& out);
void self_gate_fake_f32(const float* x, float* y, int64_t n, double beta, double gamma, float scale, float zp,
                        float lo, float hi);
// The eight-lane (AVX2) loop of self_gate_fake_f32 alone, which a CPU with AVX-512 otherwise
// leaves for its sixteen-lane one; false (y untouched) where it does not serve these arguments.
bool self_gate_fake_f32_narrow(const float* x, float* y, int64_t n, double beta, double gamma, float scale, float zp,
                               float lo, float hi);
// The same values one element at a time through the exact gate: what the first must give.
void self_gate_fake_f32_plain(const float* x, float* y, int64_t n, double beta, double gamma, float scale, float zp,
                              float lo, float hi);

// The float32 1 + exp(-t) self_gate_fake_f32 bounds its codes with, for t in [-80, 80];
// false (d untouched) on a CPU without AVX2 and FMA, where that loop does not use it. Its
// relative error against the real value stays within kSelfGateDenominatorError over the range.
bool self_gate_fast_denominator(const float* t, float* d, int64_t n);
inline constexpr double kSelfGateDenominatorError = 0x1p-22;

}  // namespace vexo::addon
