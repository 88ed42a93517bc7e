// exUpFilterPad: the input spread by the strides and framed with zeros, so that a stride-1
// Conv with the flipped kernel computes the transposed convolution.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult exUpFilterPad_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                 const std::vector<DType>& in_dtypes);
std::vector<Tensor> exUpFilterPad_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                              Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
