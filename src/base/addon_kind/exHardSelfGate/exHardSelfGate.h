// exHardSelfGate: x * max(0, min(1, x / 6 + 0.5)).
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

// The result rests on the input shapes and dtypes alone; no attribute is read.
ShapeInferResult exHardSelfGate_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                            const std::vector<DimList>& in_shapes, const std::vector<DType>& in_dtypes);
// Works from input 0; `ir`, `inters` and `quant_tab` go unused.
std::vector<Tensor> exHardSelfGate_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                         Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
