/*
 * Shape function and compute of an operator that changes nothing: both hand back their inputs and
 * leave the graph, node, records and table unused.
 */
#include "base/addon_kind/dtype_cast/dtype_cast.h"

namespace vexo::addon {

ShapeInferResult dtype_cast_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                        const std::vector<DType>& in_dtypes) {
  return {in_shapes, in_dtypes};
}

std::vector<Tensor> dtype_cast_infer(IRGraph&, const onnx::NodeProto&, const std::vector<Tensor>& inputs, Inters*,
                                     const QuantTab*) {
  return inputs;  // the arrays themselves: Tensor copies share their storage
}

}  // namespace vexo::addon
