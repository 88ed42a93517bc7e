#include "api/vexo_utils/pointwise_const.h"

#include "common/error.h"
#include "common/pytext.h"

namespace vexo {

PointwiseConst get_pointwise_const(const IRGraph& ir, const onnx::NodeProto& node) {
  if (node.input_size() < 2)
    throw IndexError(pytext::format("get_pointwise_const: the {} node {} has fewer than two inputs",
                                    {node.op_type(), pytext::repr(node.name())}));
  return get_pointwise_const(ir, std::vector<std::string>{node.input(0), node.input(1)});
}

PointwiseConst get_pointwise_const(const IRGraph& ir, const std::vector<std::string>& inputs) {
  if (inputs.size() < 2) throw IndexError("list index out of range");
  const std::string& in0 = inputs[0];
  const std::string& in1 = inputs[1];
  if (ir.consts.count(in0)) return {in0, 0, in1, 1};
  if (ir.consts.count(in1)) return {in1, 1, in0, 0};
  return {};
}

}  // namespace vexo
