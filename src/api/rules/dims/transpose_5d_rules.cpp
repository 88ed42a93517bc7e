// The older rewrite of a 5-D Transpose to 4-D (no table lists it; the N-D Transpose rules do
// this work): one size-1 input axis dropped, or two input axes the permutation keeps adjacent
// and in order merged into one.
#include <algorithm>

#include "api/node_kit/node_kit.h"
#include "api/rules/dims/dims_rules.h"
#include "outside/rules_utils/oper_name_join.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

namespace {

Tensor int64_vector(const IntShape& v) { return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v); }

std::unique_ptr<NodeProto> reshape_node(const std::string& name, const std::string& data, const std::string& shape,
                                        const std::string& out) {
  auto n = std::make_unique<NodeProto>();
  n->set_op_type("Reshape");
  n->set_name(name);
  n->add_input(data);
  n->add_input(shape);
  n->add_output(out);
  return n;
}

}  // namespace

// Before:  x[2, 3, 4, 5, 6] -> Transpose(0, 1, 3, 2, 4) -> y[2, 3, 5, 4, 6]
// After:   x -> T_squeeze0[6, 4, 5, 6] -> Transpose(0, 2, 1, 3) -> T_squeeze1[2, 3, 5, 4, 6] -> y
RuleResult _p_squeeze_to_4d_transpose(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto& nod = *nodes[0];
  if (nod.input_size() < 1) return {};
  // A Reshape reads a 0 in its target as "keep this size": empty tensors keep their form.
  if (touches_empty(ir, nod)) return {};
  const std::optional<IntShape> i_shape = known_ishape(ir, nod.input(0));
  if (!i_shape || i_shape->size() != 5) return {};
  const std::optional<IntShape> o_shape = known_ishape(ir, nod.output(0));
  if (!o_shape) return {};
  std::vector<int64_t> perm = attr_ints(ir, nod, "perm");
  if (perm.empty()) perm = {4, 3, 2, 1, 0};
  // The perm picks the axis to merge by its value: one that is no permutation is left for the
  // checker.
  if (!is_perm_of(perm, 5)) return {};

  IntShape i_shape_new = *i_shape;
  int64_t idx_i = -1;
  const auto one = std::find(i_shape->begin(), i_shape->end(), 1);
  if (one != i_shape->end()) {
    idx_i = one - i_shape->begin();
    i_shape_new.erase(i_shape_new.begin() + idx_i);
  } else {
    for (size_t i = 0; i < 4; ++i)
      if (perm[i + 1] == perm[i] + 1) {
        idx_i = perm[i + 1];
        break;
      }
    if (idx_i < 0) return {};
    const int64_t s = i_shape_new[static_cast<size_t>(idx_i)];
    i_shape_new.erase(i_shape_new.begin() + idx_i);
    i_shape_new[static_cast<size_t>(idx_i - 1)] *= s;
  }
  std::vector<int64_t> perm_new;
  for (int64_t p : perm)
    if (p != idx_i) perm_new.push_back(p > idx_i ? p - 1 : p);

  ir.set_attr(nod, "perm", AttrValue(perm_new));
  RuleResult res;
  // Names made free against the graph: a plain concatenation could overwrite another tensor.
  const std::string name0 = node_name_join(ir, nod.name(), "_squeeze0");
  const std::string shape0 = oper_name_join(ir, name0, "_shape");
  ir.set_const(shape0, int64_vector(i_shape_new));
  const std::string out_name = oper_name_join(ir, nod.input(0), "_shape4" + nod.name());
  res.nodes_add.push_back(reshape_node(name0, nod.input(0), shape0, out_name));
  nod.set_input(0, out_name);

  const std::vector<std::string> avoid = {name0, out_name};
  const std::string name1 = node_name_join(ir, nod.name(), "_squeeze1");
  const std::string shape1 = oper_name_join(ir, name1, "_shape");
  ir.set_const(shape1, int64_vector(*o_shape));
  const std::string in_name = oper_name_join(ir, nod.output(0), "_shape4", &avoid);
  res.nodes_add.push_back(reshape_node(name1, in_name, shape1, nod.output(0)));
  nod.set_output(0, in_name);
  return res;
}

}  // namespace vexo::rules_dims
