// exDotAttend: one fused attention block, softmax(scale * K^T Q + mask) weighting V, with
// its three intermediates recorded for calibration.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult exDotAttend_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                 const std::vector<DType>& in_dtypes);
std::vector<Tensor> exDotAttend_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                              Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon

namespace vexo::addon {
// The numerically stable softmax of `x` along `axis`.
Tensor exDotAttend_softmax(const Tensor& x, int64_t axis);
// One intermediate under a ready tensor name: `inters` (when given) records the tensor
// itself, and the table's entry under the name (when it has one) fake-quantises it. A
// missing table is a TypeError, as a lookup in nothing.
Tensor _update_q_tensor(const Tensor& tensor, const std::string& qname, ordered_map<std::string, Tensor>* inters,
                        const QuantTab* quant_tab);
}  // namespace vexo::addon
