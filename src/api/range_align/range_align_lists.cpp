/*
 * Decides from a node's type and attributes whether its output can share its input's range, and
 * whether an average pool mixes zeros into its result. The type list is the first gate; attributes
 * then rule out ScatterND and Resize nodes that compute new values. The pool test moves from
 * attributes to shapes and stops at the first sign of padding.
 */
#include "api/range_align/range_align_lists.h"

#include <algorithm>

#include "api/model_net/ir_graph.h"

namespace vexo {

const std::vector<std::string>& no_change_node() {
  static const std::vector<std::string> ops = {
      "Dropout",   "MaxPool",   "GlobalMaxPool", "Reshape",      "Flatten",      "Resize",     "Pad",
      "Slice",     "ScatterND", "GatherND",      "Transpose",    "Squeeze",      "Unsqueeze",  "SpaceToDepth",
      "DepthToSpace", "MaxRoiPool", "Identity",  "Gather",       "Tile",         "exUpFilterPad", "Expand",
  };
  return ops;
}

bool keeps_range(const onnx::NodeProto& node) {
  if (std::find(no_change_node().begin(), no_change_node().end(), node.op_type()) == no_change_node().end())
    return false;
  // A reducing ScatterND combines the data with its updates: the sums leave the data's range.
  if (node.op_type() == "ScatterND") {
    for (const auto& a : node.attribute())
      if (a.name() == "reduction") return a.s() == "none";
    // Without the attribute ONNX takes "none": updates overwrite, nothing is summed.
    return true;
  }
  if (node.op_type() != "Resize") return true;
  for (const auto& a : node.attribute())
    if (a.name() == "mode") return a.s() == "nearest";
  // ONNX defaults an absent mode to nearest.
  return true;
}

bool pads_join_average(const IRGraph& ir, const onnx::NodeProto& n) {
  auto int_attr = [&](const char* name) {
    const AttrValue v = ir.get_attr(n, name);
    return v.kind() == AttrValue::Kind::INT ? v.as_int() : 0;
  };
  if (int_attr("count_include_pad") == 0) return false;
  const AttrValue auto_pad = ir.get_attr(n, "auto_pad");
  // Matches SAME_UPPER and SAME_LOWER; padding is assumed without computing its amount, which
  // depends on the input size.
  if (auto_pad.kind() == AttrValue::Kind::STRING && auto_pad.as_str().rfind("SAME", 0) == 0) return true;
  if (int_attr("ceil_mode") != 0) return true;
  const AttrValue pads = ir.get_attr(n, "pads");
  if (pads.kind() == AttrValue::Kind::INTS &&
      std::any_of(pads.as_ints().begin(), pads.as_ints().end(), [](int64_t p) { return p != 0; }))
    return true;
  // A window longer than its unpadded input: onnxruntime averages in zeros for the part past
  // the data, as it does for padding.
  const AttrValue kernel = ir.get_attr(n, "kernel_shape");
  const std::optional<Shape> in = n.input_size() > 0 ? ir.get_shape(n.input(0)) : std::nullopt;
  // The 2 stands for the batch and channel dimensions; an unknown shape answers false.
  if (kernel.kind() != AttrValue::Kind::INTS || !in || in->size() != kernel.as_ints().size() + 2) return false;
  // Symbolic dimensions are skipped. Kernel {3, 7} over input {1, 8, 10, 5}: 3 > 10 fails, 7 > 5
  // returns true.
  for (size_t k = 0; k < kernel.as_ints().size(); ++k)
    if (const int64_t* d = std::get_if<int64_t>(&(*in)[k + 2]); d && kernel.as_ints()[k] > *d) return true;
  return false;
}

}  // namespace vexo
