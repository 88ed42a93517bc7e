#include "api/range_align/range_align_lists.h"

#include <algorithm>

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
  if (node.op_type() != "Resize") return true;
  for (const auto& a : node.attribute())
    if (a.name() == "mode") return a.s() == "nearest";
  return true;
}

}  // namespace vexo
