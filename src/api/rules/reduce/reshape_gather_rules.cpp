// A Reshape, element-wise, Reshape chain turned into one direct Reshape and the element-wise
// op, its broadcast operand re-laid by Gathers: worth it when the Gathers take the place of
// Reshapes the NPU cannot pass through.
#include <algorithm>

#include "api/rules/reduce/reduce_rules.h"
#include "api/vexo_utils/reshape_parts.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

struct GatherStep {
  int64_t axis;
  std::vector<int64_t> indices;
};

}  // namespace

// Before:  X -> Reshape -> m -> Add/Mul/Sub/Div(B) -> Reshape -> Y       (all 4-D)
// After:   X -> Reshape(shape of Y) ─┐
//          B -> Gather ... -> Reshape ┴─> Add/Mul/Sub/Div -> Y
RuleResult _p_convert_rs_elements_rs_to_rs_gather_elements(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* rs1 = nodes[0];
  NodeProto* ele_op = nodes[1];
  NodeProto* rs2 = nodes[2];
  const std::optional<IntShape> rs1_in_s = known_ishape(ir, rs1->input(0));
  const std::optional<IntShape> rs1_out_s = known_ishape(ir, rs1->output(0));
  const std::optional<IntShape> rs2_in_s = known_ishape(ir, rs2->input(0));
  const std::optional<IntShape> rs2_out_s = known_ishape(ir, rs2->output(0));
  for (const auto* s : {&rs1_in_s, &rs1_out_s, &rs2_in_s, &rs2_out_s})
    if (!*s || (*s)->size() != 4) return {};
  if (dims_prod(*rs1_in_s) != dims_prod(*rs2_out_s)) return {};
  // The removed chain's inner tensors must have no reader outside it.
  if (!chain_is_closed(ir, nodes)) return {};
  const int64_t already_bypass_num =
      int64_t{reshape_is_bypass(ir, *rs1_in_s, *rs1_out_s)} + int64_t{reshape_is_bypass(ir, *rs2_in_s, *rs2_out_s)};
  int64_t after_bypass_num = reshape_is_bypass(ir, *rs1_in_s, *rs2_out_s);
  if (2 - already_bypass_num <= 1 - after_bypass_num) return {};
  if (ele_op->input_size() != 2) return {};
  const int main_idx = ele_op->input(1) == rs1->output(0) ? 1 : 0;
  const std::string another_in = ele_op->input(1 - main_idx);
  std::optional<IntShape> another_in_shape = known_ishape(ir, another_in);
  if (ir.consts.count(another_in)) {
    const std::optional<Tensor> value = ir.get_const(another_in);
    if (value) another_in_shape = IntShape(value->shape().begin(), value->shape().end());
  }
  if (!another_in_shape) return {};
  if (*another_in_shape == *rs2_in_s || another_in_shape->size() != rs2_in_s->size()) return {};

  // The Gathers are planned in full before the builder makes any constant, so that a
  // declined rewrite leaves none behind.
  IntShape new_another_in_shape = *another_in_shape;
  IntShape another_in_rs;
  std::vector<GatherStep> gathers;
  for (const ReshapePart& part : seperate_independent_part_for_reshape(*rs2_in_s, *rs2_out_s)) {
    auto dim = [&](int64_t a) { return (*another_in_shape)[static_cast<size_t>(a)]; };
    if (std::all_of(part.in_axes.begin(), part.in_axes.end(), [&](int64_t a) { return dim(a) == 1; })) {
      another_in_rs.insert(another_in_rs.end(), part.out_axes.size(), 1);
      continue;
    }
    int64_t in_prod = 1, out_prod = 1;
    for (int64_t a : part.in_axes) in_prod *= dim(a);
    for (int64_t a : part.out_axes) {
      another_in_rs.push_back((*rs2_out_s)[static_cast<size_t>(a)]);
      out_prod *= (*rs2_out_s)[static_cast<size_t>(a)];
    }
    if (in_prod == out_prod) continue;
    std::vector<int64_t> non_1;
    for (int64_t a : part.in_axes)
      if (dim(a) != 1) non_1.push_back(a);
    const int64_t gather_axis = non_1[0];
    std::vector<int64_t> indices(static_cast<size_t>(dim(gather_axis)));
    for (size_t j = 0; j < indices.size(); ++j) indices[j] = static_cast<int64_t>(j);
    for (int64_t a : part.in_axes) {
      if (std::find(non_1.begin(), non_1.end(), a) != non_1.end()) continue;
      // A broadcast axis behind a second non-1 axis would need the values in another order
      // than one Gather along the first gives.
      if (non_1.size() > 1 && a > non_1[1]) return {};
      const int64_t k = (*rs1_out_s)[static_cast<size_t>(a)];
      std::vector<int64_t> next;
      if (a < gather_axis) {
        for (int64_t r = 0; r < k; ++r) next.insert(next.end(), indices.begin(), indices.end());
      } else {
        for (int64_t v : indices) next.insert(next.end(), static_cast<size_t>(k), v);
      }
      indices = std::move(next);
    }
    new_another_in_shape[static_cast<size_t>(gather_axis)] = static_cast<int64_t>(indices.size());
    gathers.push_back({gather_axis, std::move(indices)});
  }
  after_bypass_num += reshape_is_bypass(ir, new_another_in_shape, another_in_rs);
  if ((2 - after_bypass_num) + static_cast<int64_t>(gathers.size()) > 2 - already_bypass_num) return {};
  if (dims_prod(new_another_in_shape) != dims_prod(another_in_rs)) return {};
  // The Reshapes' targets lose their reader: one fed at run time would leave the model.
  if (leaves_graph_input_unread(ir, {rs1, ele_op, rs2}, {rs1->input(0), another_in})) return {};

  Graph g(ir);
  std::string new_another_in = another_in;
  for (const GatherStep& step : gathers)
    new_another_in = g.op("Gather", {new_another_in, step.indices}, {}, std::nullopt, std::nullopt,
                          {{"axis", step.axis}})
                         .name;
  new_another_in = g.op("Reshape", {new_another_in, another_in_rs}).name;
  const std::string new_rs_in = g.op("Reshape", {rs1->input(0), *rs2_out_s}).name;
  std::vector<OpInput> ins(2);
  ins[static_cast<size_t>(main_idx)] = new_rs_in;
  ins[static_cast<size_t>(1 - main_idx)] = new_another_in;
  g.op(ele_op->op_type(), ins, OpOutputs::of(rs2->output(0)));
  RuleResult res;
  res.nodes_rm = {rs1, ele_op, rs2};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_reduce
