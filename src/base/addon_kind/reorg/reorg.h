// exReorg: [N, C, H, W] regrouped into [N, C*s*s, H/s, W/s] in its own element order.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult reorg_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                 const std::vector<DType>& in_dtypes);
std::vector<Tensor> reorg_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                              Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
