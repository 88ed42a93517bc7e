// exStandardize: normalisation over `axes` in one of six modes, then scale and shift.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult exStandardize_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                           const std::vector<DimList>& in_shapes, const std::vector<DType>& in_dtypes);
std::vector<Tensor> exStandardize_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                        Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
