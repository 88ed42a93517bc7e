// exMaskedExpNorm: softmax along `axis` that leaves out the positions where the mask equals
// `mask_value`.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult exMaskedExpNorm_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                             const std::vector<DimList>& in_shapes,
                                             const std::vector<DType>& in_dtypes);
std::vector<Tensor> exMaskedExpNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                          Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
