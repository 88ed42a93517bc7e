// Split: sizes from attribute to input (13), and explicit sizes or output count (18).
#include <string>
#include <variant>
#include <vector>

#include "base/convertor/opset_convertor/version_bridge.h"

namespace vexo::opset_convertor {

bool _convert_split(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  bool ret = false;
  if (ir.opset < 13 && opset >= 13) {
    for (const auto& attr : node.attribute()) {
      if (attr.name() != "split") continue;
      const std::string name = node_name_join(ir, node_name, "_" + attr.name());
      ir.set_const(name, int64_vector({attr.ints().begin(), attr.ints().end()}));
      node.add_input(name);
      ret = true;
    }
    if (ret) ir.remove_attr(node, "split");
  }
  // An omitted sizes input written as an empty name gives no sizes either; left in place it
  // would leave the opset-18 node with neither sizes nor an output count.
  const bool no_sizes = node.input_size() == 1 || (node.input_size() == 2 && node.input(1).empty());
  if (ir.opset < 18 && opset >= 18 && no_sizes) {
    if (node.input_size() == 2) node.mutable_input()->RemoveLast();
    const Shape i_shape = ir.get_shape(node.input(0)).value_or(Shape{});
    const auto n_output = static_cast<int64_t>(node.output_size());
    // A symbolic or unknown extent cannot be divided: the output count says it instead.
    const int64_t* d = nullptr;
    if (!i_shape.empty() && n_output > 0) {
      int64_t axis = ir.get_attr(node, "axis").as_int();
      const auto rank = static_cast<int64_t>(i_shape.size());
      if (axis < 0) axis += rank;
      if (axis >= 0 && axis < rank) {
        d = std::get_if<int64_t>(&i_shape[static_cast<size_t>(axis)]);
        if (d != nullptr && *d <= 0) d = nullptr;
      }
    }
    if (d != nullptr) {
      const int64_t size = (*d + n_output - 1) / n_output;
      std::vector<int64_t> split(static_cast<size_t>(n_output), size);
      const int64_t n_more = size * n_output - *d;
      if (n_more > 0) split.back() -= n_more;
      const std::string name = node_name_join(ir, node_name, "_split");
      ir.set_const(name, int64_vector(split));
      node.add_input(name);
    } else {
      ir.set_attr(node, "num_outputs", AttrValue(n_output));
    }
    return true;
  }
  return ret;
}

}  // namespace vexo::opset_convertor
