// exSoftGate: x * tanh(log(1 + exp(x))).
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

// An integer input is promoted to the floating dtype float_of gives it.
ShapeInferResult exSoftGate_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                        const std::vector<DType>& in_dtypes);
// Evaluated literally: x = 0 gives 0 * tanh(log 2) = 0, and x = 1 gives about 0.865.
std::vector<Tensor> exSoftGate_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                     Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
