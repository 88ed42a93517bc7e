// exDotProduct: the batched product of A's K x N slices transposed with B's K x M slices,
// then C added or multiplied in (c_type).
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult exDotProduct_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                 const std::vector<DType>& in_dtypes);
std::vector<Tensor> exDotProduct_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                              Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
