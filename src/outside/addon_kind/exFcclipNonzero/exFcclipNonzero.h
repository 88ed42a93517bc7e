// exFcclipNonzero: an attention mask that never masks a whole row. With X repeated `repeat`
// times along axis 1 and transposed by [1, 2, 0, 3], M = (that < T); every last-axis row
// of M that is entirely true becomes entirely false. Output: M, bool.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult exFcclipNonzero_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                             const std::vector<DimList>& in_shapes,
                                             const std::vector<DType>& in_dtypes);
std::vector<Tensor> exFcclipNonzero_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                          Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
