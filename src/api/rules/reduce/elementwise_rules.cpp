// Element-wise arithmetic gathered into one node: chunk-wise operators of two equal Splits,
// and x·a + x·b as x·(a + b).
#include <algorithm>
#include <set>

#include "api/node_kit/node_kit.h"
#include "api/rules/reduce/reduce_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

// Before:  A -> Split -> a0, a1 ...;  B -> Split -> b0, b1 ...;  op(a_i, b_i) -> y_i
// After:   A, B -> op -> Split -> y0, y1 ...            (op one of Add, Mul, Sub, Div)
RuleResult _p_fuse_split_split_elements_op(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  static const std::set<std::string> elements_op_type = {"Add", "Mul", "Sub", "Div"};
  NodeProto* split_1 = nodes[0];
  auto unique_elements_next = [&](const NodeProto& s) {
    std::set<std::string> types;
    for (const NodeProto* n : ir.next_nodes(s)) types.insert(n->op_type());
    if (types.size() != 1 || !elements_op_type.count(*types.begin())) return false;
    for (const std::string& o : s.output())
      if (is_model_output(ir, o)) return false;
    return true;
  };
  if (!unique_elements_next(*split_1)) return {};
  const std::vector<NodeProto*> next_nodes = ir.next_nodes(*split_1);
  const std::vector<NodeProto*> para = ir.pre_nodes(*next_nodes[0]);
  if (para.size() < 2) return {};
  NodeProto* split_2 = para[1] == split_1 ? para[0] : para[1];
  if (split_2 == split_1 || split_2->op_type() != "Split") return {};
  if (!unique_elements_next(*split_2)) return {};
  // Sizes stored in an attribute (older opsets) are not compared here.
  if (ir.opset < 13) return {};
  // Sizes computed at run time read as none below.
  if (computed_input(ir, *split_1, 1) || computed_input(ir, *split_2, 1)) return {};
  auto has_sizes = [](const NodeProto& s) { return s.input_size() > 1 && !s.input(1).empty(); };
  if (has_sizes(*split_1) != has_sizes(*split_2)) return {};
  const std::optional<Tensor> len_1 = ir.get_const_optional(*split_1, 1);
  const std::optional<Tensor> len_2 = ir.get_const_optional(*split_2, 1);
  if (!len_1 || !len_2) return {};
  const std::vector<int64_t> split_1_len = const_ints(*len_1), split_2_len = const_ints(*len_2);
  if (ir.get_attr(*split_1, "axis").as_int() != ir.get_attr(*split_2, "axis").as_int()) return {};
  // Chunks of unequal inputs broadcast where the whole inputs may not.
  if (!same_known_shape(ir, split_1->input(0), split_2->input(0))) return {};
  if (split_1_len != split_2_len) return {};
  if (split_1->output_size() != split_2->output_size()) return {};
  const NodeProto* base_nod = next_nodes[0];
  std::vector<NodeProto*> removed_ops;
  for (int i = 0; i < split_1->output_size(); ++i) {
    const std::vector<NodeProto*>& readers = ir.next_nodes(split_1->output(i));
    if (readers.size() != 1) return {};
    NodeProto* nod = readers[0];
    const auto& ins = nod->input();
    if (std::find(ins.begin(), ins.end(), split_2->output(i)) == ins.end()) return {};
    if ((nod->op_type() == "Div" || nod->op_type() == "Sub") &&
        std::vector<std::string>(ins.begin(), ins.end()) !=
            std::vector<std::string>(base_nod->input().begin(), base_nod->input().end()))
      return {};
    removed_ops.push_back(nod);
  }
  // The second Split leaves too: its chunks must feed only the removed operators.
  std::vector<NodeProto*> rm_ops = {split_1, split_2};
  rm_ops.insert(rm_ops.end(), next_nodes.begin(), next_nodes.end());
  for (const NodeProto* n : ir.next_nodes(*split_2))
    if (std::find(next_nodes.begin(), next_nodes.end(), n) == next_nodes.end()) return {};
  if (next_nodes.size() != removed_ops.size()) return {};

  Graph g(ir);
  const auto& outs_1 = split_1->output();
  const bool first_is_1 = std::find(outs_1.begin(), outs_1.end(), base_nod->input(0)) != outs_1.end();
  const std::string in_a = first_is_1 ? split_1->input(0) : split_2->input(0);
  const std::string in_b = first_is_1 ? split_2->input(0) : split_1->input(0);
  const std::string e_out = g.op(base_nod->op_type(), {in_a, in_b}, {}, std::nullopt, base_nod->name()).name;
  std::vector<std::optional<std::string>> outputs;
  for (const NodeProto* n : next_nodes) outputs.emplace_back(n->output(0));
  // Equal parts stay equal parts: no sizes where the Splits had none (then their count).
  OpAttrs split_attrs = {{"axis", ir.get_attr(*split_1, "axis").as_int()}};
  std::vector<OpInput> split_in = {e_out};
  if (has_sizes(*split_1)) split_in.emplace_back(split_1_len);
  else if (const AttrValue n = ir.get_attr(*split_1, "num_outputs", false); !n.is_none())
    split_attrs.push_back({"num_outputs", n});
  g.op("Split", split_in, OpOutputs::of(outputs), std::nullopt, split_1->name(), split_attrs);
  RuleResult res;
  res.nodes_rm = rm_ops;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  x -> Mul(a) ─┐
//          x -> Mul(b) ─┴─> Add -> Y        (a, b constants of one shape)
// After:   x -> Mul(a + b) -> Y
RuleResult _p_fuse_mul_mul_add_to_mul(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* mul_1 = nodes[0];
  NodeProto* add = nodes[1];
  const std::vector<NodeProto*> pre_nodes = ir.pre_nodes(*add);
  if (pre_nodes.size() != 2) return {};
  NodeProto* mul_2 = pre_nodes[1] == mul_1 ? pre_nodes[0] : pre_nodes[1];
  if (mul_2->op_type() != "Mul") return {};
  if (is_model_output(ir, mul_1->output(0)) || is_model_output(ir, mul_2->output(0))) return {};
  // mul_2 leaves with the rewrite: the Add must be its only reader.
  const std::vector<NodeProto*> mul_2_readers = ir.next_nodes(*mul_2);
  if (mul_2_readers.size() != 1 || mul_2_readers[0] != add) return {};
  if (mul_1->input_size() != 2 || mul_2->input_size() != 2) return {};
  const std::string mul_1_const = ir.consts.count(mul_1->input(0)) ? mul_1->input(0) : mul_1->input(1);
  const std::string mul_2_const = ir.consts.count(mul_2->input(0)) ? mul_2->input(0) : mul_2->input(1);
  if (!ir.consts.count(mul_1_const) || !ir.consts.count(mul_2_const)) return {};
  const std::string mul_1_feature = mul_1->input(1) == mul_1_const ? mul_1->input(0) : mul_1->input(1);
  const std::string mul_2_feature = mul_2->input(1) == mul_2_const ? mul_2->input(0) : mul_2->input(1);
  if (mul_1_feature != mul_2_feature) return {};
  const std::optional<Tensor> a = ir.get_const(mul_1_const);
  const std::optional<Tensor> b = ir.get_const(mul_2_const);
  if (!a || !b || a->shape() != b->shape()) return {};
  // a + b may overflow where x·a + x·b does not, and infinities change places.
  if (!reorder_safe(FoldValues::of(*a)) || !reorder_safe(FoldValues::of(*b))) return {};
  const std::optional<FoldValues> sum =
      fold_broadcast(FoldValues::of(*a), FoldValues::of(*b), [](double x, double y) { return x + y; });
  if (!sum) return {};

  Graph g(ir);
  std::vector<std::optional<std::string>> outputs(add->output().begin(), add->output().end());
  g.op("Mul", {mul_1_feature, sum->tensor()}, OpOutputs::of(outputs), std::nullopt, mul_1->name());
  RuleResult res;
  res.nodes_rm = {mul_1, mul_2, add};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_reduce
