// TopK, the reductions, Squeeze and Unsqueeze: one integer attribute becomes input 1.
#include <string>

#include "base/convertor/opset_convertor/version_bridge.h"

namespace vexo::opset_convertor {

namespace {

// Appends the attribute `handled` as an int64 constant input and drops the attribute.
bool move_to_input(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, const std::string& handled,
                   bool single) {
  for (const auto& attr : node.attribute()) {
    if (attr.name() != handled) continue;
    const std::string name = node_name_join(ir, node_name, "_" + attr.name());
    // The constant is 1-D in both cases: k = 5 becomes [5], and axes 0 and 2 become [0, 2].
    if (single)
      ir.set_const(name, int64_vector({attr.i()}));
    else
      ir.set_const(name, int64_vector({attr.ints().begin(), attr.ints().end()}));
    // This lands at index 1 because the attribute form of these operators has the data as its one
    // input.
    node.add_input(name);
  }
  ir.remove_attr(node, handled);
  // True even when the attribute was absent: a Squeeze without axes keeps its single input, yet
  // counts as converted.
  return true;
}

}  // namespace

bool _convert_topk(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  if (!(ir.opset < 10 && opset >= 10)) return false;
  return move_to_input(ir, node, node_name, "k", true);
}

bool _convert_reducesum(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  // ReduceSum took its axes as an input at opset 13, the other reductions at 18. Going from 11 to
  // 13 thus changes ReduceSum but leaves ReduceMax as it is; going from 13 to 18 does the reverse.
  int64_t threshold = 0;
  if (node.op_type() == "ReduceSum") {
    threshold = 13;
  } else {
    bool other = false;
    for (const auto& op : REDUCE_OPS) other = other || (op != "ReduceSum" && op == node.op_type());
    // A type outside REDUCE_OPS is left untouched.
    if (!other) return false;
    threshold = 18;
  }
  if (!(ir.opset < threshold && opset >= threshold)) return false;
  return move_to_input(ir, node, node_name, "axes", false);
}

bool _convert_squeeze(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  if (!(ir.opset < 13 && opset >= 13)) return false;
  return move_to_input(ir, node, node_name, "axes", false);
}

}  // namespace vexo::opset_convertor
