#include "api/range_align/range_align_lists.h"

namespace vexo {

const std::vector<std::string>& no_change_node() {
  static const std::vector<std::string> ops = {
      "Dropout",   "MaxPool",   "GlobalMaxPool", "Reshape",      "Flatten",      "Resize",     "Pad",
      "Slice",     "ScatterND", "GatherND",      "Transpose",    "Squeeze",      "Unsqueeze",  "SpaceToDepth",
      "DepthToSpace", "MaxRoiPool", "Identity",  "Gather",       "Tile",         "exUpFilterPad", "Expand",
  };
  return ops;
}

}  // namespace vexo
