// Clip, Slice and Pad: parameter attributes become constant inputs at fixed positions.
#include <string>

#include "api/vexo_utils/numeric.h"
#include "base/convertor/opset_convertor/version_bridge.h"

namespace vexo::opset_convertor {

namespace {

// A bound or pad value as an input must have the data's own type: the older attribute was
// a float whatever the data, the input of the newer form a tensor of the data's type.
Tensor scalar_like_data(const IRGraph& ir, const onnx::NodeProto& node, float v) {
  Tensor t = float_scalar(v);
  // A node without inputs, or data of unrecorded type, leaves the value a float32 scalar.
  const std::optional<DType> data = node.input_size() > 0 ? ir.get_dtype(node.input(0)) : std::nullopt;
  if (data && (*data == DType::FLOAT16 || *data == DType::DOUBLE)) return utils_num::astype(t, *data);
  return t;
}

}  // namespace

// Acts only when the conversion crosses opset 11: 9 to 12 converts, 11 to 13 returns false and
// leaves the node alone.
bool _convert_clip(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  if (!(ir.opset < 11 && opset >= 11)) return false;
  // Both slots exist before the loop, so min and max land at inputs 1 and 2 whatever the attribute
  // order. A bound that is not given keeps its empty name, which ONNX reads as an omitted input:
  // max 6 alone gives (x, "", max constant).
  node.add_input("");
  node.add_input("");
  for (const auto& attr : node.attribute()) {
    const std::string name = node_name_join(ir, node_name, "_" + attr.name());
    ir.set_const(name, scalar_like_data(ir, node, attr.f()));
    if (attr.name() == "min")
      node.set_input(1, name);
    else if (attr.name() == "max")
      node.set_input(2, name);
  }
  // Removal waits for the end of the loop, which is still walking the attribute list.
  ir.remove_attr(node, "min");
  ir.remove_attr(node, "max");
  return true;
}

bool _convert_slice(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  if (!(ir.opset < 10 && opset >= 10)) return false;
  // Starts and ends are required inputs of the newer Slice, so their slots are made up front; the
  // node is expected to arrive with the data as its sole input.
  node.add_input("");
  node.add_input("");
  for (const auto& attr : node.attribute()) {
    const std::string name = node_name_join(ir, node_name, "_" + attr.name());
    ir.set_const(name, int64_vector({attr.ints().begin(), attr.ints().end()}));
    if (attr.name() == "starts") {
      node.set_input(1, name);
    } else if (attr.name() == "ends") {
      node.set_input(2, name);
    } else if (attr.name() == "axes") {
      // Axes are optional, so index 3 comes into being only when the attribute is there.
      node.add_input("");
      node.set_input(3, name);
    }
  }
  ir.remove_attr(node, "starts");
  ir.remove_attr(node, "ends");
  ir.remove_attr(node, "axes");
  return true;
}

bool _convert_pad(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  if (!(ir.opset < 11 && opset >= 11)) return false;
  // The pads slot comes first, so that a value attribute listed before pads still ends up at index
  // 2.
  node.add_input("");
  for (const auto& attr : node.attribute()) {
    const std::string name = node_name_join(ir, node_name, "_" + attr.name());
    if (attr.name() == "pads") {
      ir.set_const(name, int64_vector({attr.ints().begin(), attr.ints().end()}));
      node.set_input(1, name);
    } else if (attr.name() == "value") {
      // Without a value attribute no third input is made, and the operator's default of zero
      // applies.
      node.add_input("");
      ir.set_const(name, scalar_like_data(ir, node, attr.f()));
      node.set_input(2, name);
    }
  }
  ir.remove_attr(node, "pads");
  ir.remove_attr(node, "value");
  return true;
}

}  // namespace vexo::opset_convertor
