#include "api/vexo_utils/align.h"

#include <algorithm>

namespace vexo {

int64_t align_sub_c(const IRGraph& ir) {
  int64_t align = (ir.npu_target == "lite" || ir.npu_target == "w2") ? 8 : 16;
  if (!ir.act_quant_dtype || *ir.act_quant_dtype == "fp16" || *ir.act_quant_dtype == "int16") align /= 2;
  return align;
}

std::vector<std::pair<std::string, int64_t>> get_op_type_around_node(IRGraph& ir, const onnx::NodeProto& node) {
  std::vector<std::pair<std::string, int64_t>> counts;
  auto count = [&](const std::vector<onnx::NodeProto*>& nodes) {
    for (const onnx::NodeProto* n : nodes) {
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == n->op_type(); });
      if (it == counts.end())
        counts.emplace_back(n->op_type(), 1);
      else
        ++it->second;
    }
  };
  count(ir.pre_nodes(node));
  count(ir.next_nodes(node));
  return counts;
}

}  // namespace vexo
