// exZScoreNormalization: (x - mean) / sqrt(mean(x^2) - mean^2 + eps) over `axes`, optionally scaled and shifted.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult exZScoreNorm_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                          const std::vector<DimList>& in_shapes, const std::vector<DType>& in_dtypes);
std::vector<Tensor> exZScoreNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                       Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
