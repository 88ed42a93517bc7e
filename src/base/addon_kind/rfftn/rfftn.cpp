#include "base/addon_kind/rfftn/rfftn.h"

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/float_convert.h"
#include "base/addon_kind/nd/fft.h"
#include "base/addon_kind/nd/nd.h"
#include "base/addon_kind/nd/shape_args.h"

namespace vexo::addon {

namespace {

// An INTS attribute, absent when empty (as the compute reads it).
std::optional<std::vector<int64_t>> given(const IRGraph& ir, const onnx::NodeProto& node, const char* name) {
  std::vector<int64_t> v = nd::ints_attr(ir, node, name);
  return v.empty() ? std::nullopt : std::optional(std::move(v));
}

}  // namespace

ShapeInferResult rfftn_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                   const std::vector<DType>& in_dtypes) {
  const DimList& in = nd::shape_at(in_shapes, 0);
  const std::optional<std::vector<int64_t>> s = given(ir, node, "s"), dim = given(ir, node, "dim");
  const std::vector<int64_t> axes = nd::transform_axes(in.size(), s, dim, true);
  if (axes.empty()) throw Error("rfftn must transform at least one axis");
  // The packed axis first; each transformed axis takes its signal size, the last of them the
  // non-negative half of it.
  DimList out{2};
  out.insert(out.end(), in.begin(), in.end());
  for (size_t i = 0; i < axes.size(); ++i) {
    const auto axis = static_cast<size_t>(axes[i]);
    std::optional<int64_t> n = s && (*s)[i] != -1 ? std::optional((*s)[i]) : in[axis];
    // n / 2 + 1 as a true division, truncated toward zero. A size the graph leaves open (a
    // dynamic length) leaves the half open too: the model must still load.
    if (i + 1 == axes.size() && n) n = static_cast<int64_t>(static_cast<double>(*n) / 2 + 1);
    out[axis + 1] = n;
  }
  return {{out}, {float_result(nd::first_dtype(in_dtypes), DType::FLOAT)}};
}

std::vector<Tensor> rfftn_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs, Inters*,
                                const QuantTab*) {
  const std::vector<int64_t> s = nd::ints_attr(ir, node, "s");
  const std::vector<int64_t> dim = nd::ints_attr(ir, node, "dim");
  const std::string norm = nd::str_attr(ir, node, "norm");
  // An empty list is not given.
  return {nd::rfftn_packed(nd::at(inputs, 0), s.empty() ? std::nullopt : std::optional(s),
                           dim.empty() ? std::nullopt : std::optional(dim), norm)};
}

}  // namespace vexo::addon
