// exDataConvert: the marker between regions of different precision. Inside the toolkit's
// own inference it is an identity: shapes, dtypes and data pass through unchanged.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult dtype_cast_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                        const std::vector<DType>& in_dtypes);
std::vector<Tensor> dtype_cast_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                     Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
