// exGelu: x * Phi(x), the erf form; it stands for the tanh approximations too.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult gelu_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                  const std::vector<DType>& in_dtypes);
std::vector<Tensor> gelu_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                               Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
