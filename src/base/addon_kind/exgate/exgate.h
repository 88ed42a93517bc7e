// exGate: the first half along `axis` times the sigmoid of the second.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult exGate_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                    const std::vector<DType>& in_dtypes);
std::vector<Tensor> exGate_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                 Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
