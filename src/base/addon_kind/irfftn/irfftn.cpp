#include "base/addon_kind/irfftn/irfftn.h"

#include <algorithm>

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/float_convert.h"
#include "base/addon_kind/nd/fft.h"
#include "base/addon_kind/nd/nd.h"
#include "base/addon_kind/nd/shape_args.h"

namespace vexo::addon {

namespace {

// Input 1's sizes where the graph holds them as a non-empty one-dimensional integer
// constant; none otherwise (the compute then says what is wrong with them).
std::optional<std::vector<int64_t>> const_sizes(const IRGraph& ir, const onnx::NodeProto& node) {
  if (node.input_size() < 2 || node.input(1).empty()) return std::nullopt;
  const onnx::TensorProto* given = inferring_const(node.input(1));
  const std::optional<Tensor> sizes = given ? ir.get_array(given) : ir.get_const(node.input(1));
  if (!sizes || sizes->ndim() != 1 || sizes->numel() == 0 || is_float_dtype(sizes->dtype()) ||
      sizes->dtype() == DType::BOOL)
    return std::nullopt;
  const Tensor s64 = nd::cast(*sizes, DType::INT64);
  std::vector<int64_t> s(s64.data<int64_t>(), s64.data<int64_t>() + s64.numel());
  // Sizes the compute refuses are no shape to record.
  if (std::any_of(s.begin(), s.end(), [](int64_t v) { return v == 0 || v < -1; })) return std::nullopt;
  return s;
}

}  // namespace

ShapeInferResult irfftn_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                    const std::vector<DType>& in_dtypes) {
  const DimList& in = nd::shape_at(in_shapes, 0);
  if (in.size() < 2) throw IndexError("list index out of range");
  const DimList spectrum(in.begin() + 1, in.end());
  const std::vector<int64_t> dim = nd::ints_attr(ir, node, "dim");
  DimList out = spectrum;
  // Sizes held by a constant are what the compute gives each transformed axis: an odd
  // length (or another axis cut or padded) would otherwise be recorded as it is not.
  const std::optional<std::vector<int64_t>> s = const_sizes(ir, node);
  // Sizes that do not fit the axes are left to the compute to refuse.
  if (s && s->size() <= spectrum.size() && (dim.empty() || dim.size() == s->size())) {
    const std::vector<int64_t> axes =
        nd::transform_axes(spectrum.size(), s, dim.empty() ? std::nullopt : std::optional(dim), false);
    for (size_t i = 0; i < axes.size(); ++i) {
      const auto axis = static_cast<size_t>(axes[i]);
      if ((*s)[i] != -1) {
        out[axis] = (*s)[i];
      } else if (i + 1 == axes.size()) {
        const std::optional<int64_t> wc = nd::entry(spectrum, axis);
        out[axis] = wc ? std::optional<int64_t>((*wc - 1) * 2) : std::nullopt;
      }
    }
    return {{out}, {float_result(nd::first_dtype(in_dtypes), DType::FLOAT)}};
  }
  // Sizes computed at run time, which no shape tells: taken as the spectrum's own, the last
  // transformed axis (the last axis unless `dim` names others) of the even length its half
  // implies.
  const auto last = static_cast<size_t>(
      dim.empty() ? spectrum.size() - 1 : nd::transform_axes(spectrum.size(), std::nullopt, dim, false).back());
  // An open half (a dynamic length) leaves the output's length open.
  const std::optional<int64_t> wc = nd::entry(spectrum, last);
  out[last] = wc ? std::optional<int64_t>((*wc - 1) * 2) : std::nullopt;
  return {{out}, {float_result(nd::first_dtype(in_dtypes), DType::FLOAT)}};
}

std::vector<Tensor> irfftn_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs, Inters*,
                                 const QuantTab*) {
  const std::vector<int64_t> dim = nd::ints_attr(ir, node, "dim");
  const std::string norm = nd::str_attr(ir, node, "norm");
  const Tensor& sizes = nd::at(inputs, 1);
  if (sizes.ndim() != 1 || is_float_dtype(sizes.dtype()) || sizes.dtype() == DType::BOOL)
    throw Error("exIRfftn: input 1 must be a one-dimensional integer array, got " + nd::shape_text(sizes.shape()));
  // The output sizes always come from input 1, an empty list included.
  const Tensor s64 = nd::cast(sizes, DType::INT64);
  const std::vector<int64_t> s(s64.data<int64_t>(), s64.data<int64_t>() + s64.numel());
  return {nd::irfftn_packed(nd::at(inputs, 0), s, dim.empty() ? std::nullopt : std::optional(dim), norm)};
}

}  // namespace vexo::addon
