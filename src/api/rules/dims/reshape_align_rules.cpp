// A Reshape to fewer than four dimensions feeding only element-wise arithmetic with 4-D
// partners: the tensor has no layout on the NPU, so the Reshape makes the 4-D shape
// broadcasting implies instead.
#include "api/rules/dims/dims_rules.h"

#include <algorithm>

#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  X -> Reshape([N, C]) -> R[N, C] ─┐
//          A[1, 1, N, C] ───────────────────┴ Add -> Y
// After:   X -> Reshape([1, 1, N, C]) -> R[1, 1, N, C] -> Add -> Y
// Only the target shape (a copy when shared) and R's recorded shape change; nothing is
// returned for the pass to apply.
RuleResult _p_unsqueeze_to_4d_reshape_with_elementwise_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  static const std::vector<std::string> elementwise_ops = {"Add", "Sub", "Mul", "Div"};
  NodeProto* reshape = nodes[0];
  const std::vector<NodeProto*> next_nodes = ir.next_nodes(*reshape);
  if (next_nodes.empty()) return {};
  // A Reshape reads a 0 in its target as "keep this size": empty tensors keep their form.
  if (touches_empty(ir, *reshape)) return {};
  for (const NodeProto* n : next_nodes)
    if (touches_empty(ir, *n)) return {};
  const std::string& out = reshape->output(0);
  const std::optional<IntShape> src_reshape_out_shape = known_ishape(ir, out);
  if (!src_reshape_out_shape || src_reshape_out_shape->size() >= 4) return {};
  const IntShape& src_shape = *src_reshape_out_shape;
  // Its readers outside the graph would see the new shape.
  if (is_model_output(ir, out)) return {};
  if (reshape->input_size() < 2 || !ir.get_const(reshape->input(1))) return {};
  size_t non_reshape_in_dims = 0;
  for (const NodeProto* node : next_nodes) {
    if (std::find(elementwise_ops.begin(), elementwise_ops.end(), node->op_type()) == elementwise_ops.end()) return {};
    const auto other = std::find_if(node->input().begin(), node->input().end(), [&](const std::string& i) { return i != out; });
    if (other == node->input().end()) return {};
    const std::optional<Shape> other_shape = known_shape(ir, *other);
    if (!other_shape || other_shape->size() != 4) return {};
    non_reshape_in_dims = other_shape->size();
  }

  std::vector<int64_t> new_reshape_out_shape(non_reshape_in_dims - src_shape.size(), 1);
  new_reshape_out_shape.insert(new_reshape_out_shape.end(), src_shape.begin(), src_shape.end());
  const std::string target = rewrite_const_input(ir, *reshape, 1, "_4d", quant_tab);
  ir.set_const(target, Tensor(Tensor::Shape{4}, new_reshape_out_shape));
  ir.set_shape(out, to_shape(new_reshape_out_shape));
  return {};
}

}  // namespace vexo::rules_dims
