// exSoftmax13 / exLogSoftmax13: softmax and log-softmax along one axis, the other axes untouched.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult softmax13_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                       const std::vector<DType>& in_dtypes);
std::vector<Tensor> softmax13_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                    Inters* inters, const QuantTab* quant_tab);
std::vector<Tensor> logsoftmax13_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                       Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
