// exRoiAlign: RoiAlign with the batch index in column 0 of the region table.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult roialign_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                 const std::vector<DType>& in_dtypes);
std::vector<Tensor> roialign_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                              Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
