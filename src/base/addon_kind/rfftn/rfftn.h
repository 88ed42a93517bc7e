// exRfftn: the real-input n-dimensional DFT, packed as [real parts, imaginary parts].
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult rfftn_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                 const std::vector<DType>& in_dtypes);
std::vector<Tensor> rfftn_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                              Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
