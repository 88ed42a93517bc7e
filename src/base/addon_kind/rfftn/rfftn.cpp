#include "base/addon_kind/rfftn/rfftn.h"

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/nd/fft.h"
#include "base/addon_kind/nd/nd.h"
#include "base/addon_kind/nd/shape_args.h"

namespace vexo::addon {

ShapeInferResult rfftn_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                   const std::vector<DType>& in_dtypes) {
  const DimList& in = nd::shape_at(in_shapes, 0);
  const int64_t w = nd::known(in, 3, "W");
  // W / 2 + 1 as a true division, truncated toward zero.
  const auto wh = static_cast<int64_t>(static_cast<double>(w) / 2 + 1);
  return {{DimList{2, nd::entry(in, 0), nd::entry(in, 1), nd::entry(in, 2), wh}}, {nd::first_dtype(in_dtypes)}};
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
