// exQuadNorm: x / sqrt(mean(x^2) + eps) over the last axis, times a weight.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult exQuadNorm_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                        const std::vector<DType>& in_dtypes);
std::vector<Tensor> exQuadNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                     Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
