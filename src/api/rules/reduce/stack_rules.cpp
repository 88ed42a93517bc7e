// Parallel nodes beside a Split or a Concat stacked into one node over the joined inputs,
// and the one-element arithmetic between a Split and a Concat moved in front of the Split.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <set>
#include <string_view>
#include <unordered_map>

#include "api/node_kit/node_kit.h"
#include "api/rules/reduce/mesh_plan.h"
#include "api/rules/reduce/reduce_rules.h"
#include "api/vexo_utils/align.h"
#include "api/vexo_utils/numeric.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

SigItem SigItem::of(const AttrValue& v) {
  SigItem s;
  switch (v.kind()) {
    case AttrValue::Kind::NONE: s.kind = Kind::NONE; break;
    case AttrValue::Kind::INT: s.kind = Kind::INT; break;
    case AttrValue::Kind::FLOAT: s.kind = Kind::FLOAT; break;
    case AttrValue::Kind::STRING: s.kind = Kind::TEXT; break;
    case AttrValue::Kind::INTS:
    case AttrValue::Kind::FLOATS:
    case AttrValue::Kind::STRINGS: s.kind = Kind::LIST; break;
    case AttrValue::Kind::ARRAY:
      s.kind = Kind::ARRAY;
      s.array = v.array();
      return s;
    default: s.kind = Kind::OTHER; break;
  }
  s.value = v;
  return s;
}

SigItem SigItem::name(const std::string& n) {
  SigItem s;
  s.kind = Kind::TEXT;
  s.value = AttrValue(n);
  return s;
}

SigItem SigItem::of(const Tensor& t) {
  SigItem s;
  s.kind = Kind::ARRAY;
  s.array = t;
  return s;
}

namespace {

// Integers beyond 2^53 compared through doubles would meet their neighbours: two integer
// arrays are compared as integers, an unsigned 64-bit value above the signed range equal to
// no signed one.
bool same_integers(const Tensor& a, const Tensor& b) {
  const std::vector<int64_t> x = utils_num::to_int64s(a), y = utils_num::to_int64s(b);
  const bool ua = a.dtype() == DType::UINT64, ub = b.dtype() == DType::UINT64;
  for (size_t i = 0; i < x.size(); ++i)
    if (x[i] != y[i] || (ua != ub && x[i] < 0)) return false;
  return true;
}

// An integer equals a float only where the float holds it exactly.
bool same_integer_and_float(const Tensor& ints, const Tensor& floats) {
  const std::vector<int64_t> x = utils_num::to_int64s(ints);
  const std::vector<double> y = utils_num::to_doubles(floats);
  const bool unsigned64 = ints.dtype() == DType::UINT64;
  constexpr double two63 = 9223372036854775808.0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (unsigned64 && x[i] < 0) {  // 2^63 and beyond
      if (!(y[i] >= two63 && y[i] < 2 * two63) || static_cast<uint64_t>(y[i]) != static_cast<uint64_t>(x[i]))
        return false;
    } else if (!(y[i] >= -two63 && y[i] < two63) || static_cast<int64_t>(y[i]) != x[i] ||
               static_cast<double>(x[i]) != y[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Kinds first (1 is not 1.0, a name is not an array); arrays by shape, then by value across
// element types, each value exactly; a NaN equals nothing, not even itself, and 0.0 is not
// -0.0 (a division by them gives infinities of opposite signs).
bool is_input_same(const SigItem& in0, const SigItem& in1) {
  if (in0.kind != in1.kind) return false;
  if (in0.kind == SigItem::Kind::ARRAY) {
    const Tensor& t0 = *in0.array;
    const Tensor& t1 = *in1.array;
    if (t0.shape() != t1.shape()) return false;
    const bool i0 = utils_num::is_integer(t0.dtype()), i1 = utils_num::is_integer(t1.dtype());
    if (i0 && i1) return same_integers(t0, t1);
    if (i0 != i1) return i0 ? same_integer_and_float(t0, t1) : same_integer_and_float(t1, t0);
    const std::vector<double> a = utils_num::to_doubles(t0), b = utils_num::to_doubles(t1);
    for (size_t i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i]) || std::signbit(a[i]) != std::signbit(b[i])) return false;
    return true;
  }
  return in0.value == in1.value;
}

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool same_values(const Tensor& a, const Tensor& b) {
  return is_input_same(SigItem::of(a), SigItem::of(b));
}

std::vector<SigItem> signature(IRGraph& ir, const NodeProto& node) {
  std::vector<SigItem> sig;
  for (const onnx::AttributeProto& a : node.attribute()) sig.push_back(SigItem::of(ir.get_attr(node, a.name())));
  for (const std::string& in : node.input()) {
    std::optional<Tensor> c = ir.consts.count(in) ? ir.get_const(in) : std::nullopt;
    sig.push_back(c ? SigItem::of(*c) : SigItem::name(in));
  }
  return sig;
}

int64_t axis_index(int64_t axis, size_t rank) { return axis < 0 ? axis + static_cast<int64_t>(rank) : axis; }

// One group's decision, made before anything is written.
struct StackPlan {
  Nodes members;
  int sp_in_idx = 0;
  bool reduce_sum_to_einsum = false;
  bool stack_on_gather_axis = false;
  bool all_const = false;
  std::vector<int64_t> length;  // each member's extent of the Split that cuts the result back
  IntShape in_shape;            // the first member's stacked input
  size_t n_new() const { return (all_const ? 0 : 1) + 2; }
};

// The family gate and the shape test of one group; nullopt refuses it.
std::optional<StackPlan> plan_group(IRGraph& ir, const NodeProto& stack_op, int64_t stack_axis, Nodes group) {
  StackPlan plan;
  const std::string& op_type = group[0]->op_type();
  bool param_invalid = false;
  const bool elementwise = contains(ELEMENTWISE_ALU_OPS, op_type) || op_type == "Pow";
  if (elementwise) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const NodeProto* m : group) members.emplace_back(m->name(), m->output(0));
    param_invalid = ir.dependency_maps.one_depends_on_another(members);
    const NodeProto& m0 = *group[0];
    const NodeProto& m1 = *group[1];
    if (m0.input_size() != 2 || m1.input_size() != 2) return std::nullopt;
    std::vector<bool> is_same;
    for (int k = 0; k < std::min(m0.input_size(), m1.input_size()); ++k) is_same.push_back(m0.input(k) == m1.input(k));
    if (std::count(is_same.begin(), is_same.end(), true) == 1) {
      plan.sp_in_idx = static_cast<int>(std::find(is_same.begin(), is_same.end(), false) - is_same.begin());
    } else {
      std::optional<int> found;
      for (int k = 0; k < m0.input_size(); ++k) {
        if (!ir.consts.count(m0.input(k))) continue;
        const std::optional<Tensor> c0 = ir.get_const(m0.input(k)), c1 = ir.get_const(m1.input(k));
        if (c0 && c1 && c0->numel() == c1->numel() && same_values(c0->reshape({-1}), c1->reshape({-1}))) found = 1 - k;
      }
      if (!found) return std::nullopt;
      plan.sp_in_idx = *found;
    }
    const IntShape other_in_shape = known_ishape(ir, m0.input(1 - plan.sp_in_idx)).value_or(IntShape{});
    const IntShape sp_in_shape = known_ishape(ir, m0.input(plan.sp_in_idx)).value_or(IntShape{});
    const int64_t ax = axis_index(stack_axis, other_in_shape.size());
    if (other_in_shape.size() != sp_in_shape.size() || ax < 0 || ax >= static_cast<int64_t>(other_in_shape.size()) ||
        other_in_shape[static_cast<size_t>(ax)] != 1)
      param_invalid = true;
    const int same_in_idx = 1 - plan.sp_in_idx;
    Nodes kept;
    for (NodeProto* m : group) {
      const std::vector<NodeProto*> readers = ir.next_nodes(*m);
      if (std::any_of(readers.begin(), readers.end(), [&](NodeProto* r) { return r->op_type() == m->op_type(); }))
        continue;
      const std::string& mine = m->input(same_in_idx);
      const std::string& first = m0.input(same_in_idx);
      bool same = mine == first;
      if (!same && ir.consts.count(mine) && ir.consts.count(first)) {
        const std::optional<Tensor> a = ir.get_const(mine), b = ir.get_const(first);
        same = a && b && same_values(*a, *b);
      }
      if (same) kept.push_back(m);
    }
    group = kept;
    if (group.size() < 2) return std::nullopt;
  } else if (contains(ACTIVATION_OPS, op_type) || op_type == "Sqrt") {
    // An activation beside a Concat next to a Conv is better fused into that Conv.
    if (contains(ACTIVATION_OPS, op_type) && stack_op.op_type() == "Concat")
      for (NodeProto* m : group)
        for (const auto& [type, count] : get_op_type_around_node(ir, *m))
          if (type == "Conv") return std::nullopt;
    // A parameter input (a PRelu slope) that varies along the stack axis fits one piece only:
    // it must broadcast there, as the element-wise family's shared operand must.
    for (NodeProto* m : group) {
      const std::optional<IntShape> data = known_ishape(ir, m->input(0));
      if (!data) return std::nullopt;
      const int64_t ax = axis_index(stack_axis, data->size());
      for (int k = 1; k < m->input_size(); ++k) {
        if (m->input(k).empty()) continue;
        // A scalar (a Clip bound) broadcasts everywhere; known_ishape reads it as unknown.
        const std::optional<Tensor> c = ir.get_const(m->input(k));
        const std::optional<IntShape> p =
            c ? std::optional<IntShape>(IntShape(c->shape().begin(), c->shape().end())) : known_ishape(ir, m->input(k));
        if (!p || p->size() > data->size()) return std::nullopt;
        const int64_t at = ax - static_cast<int64_t>(data->size() - p->size());
        if (at >= 0 && (*p)[static_cast<size_t>(at)] != 1) return std::nullopt;
      }
    }
  } else if (contains(REDUCE_OPS, op_type)) {
    for (NodeProto* m : group)
      if (ir.get_attr(*m, "keepdims") == AttrValue(int64_t{0})) param_invalid = true;
    const NodeProto& m0 = *group[0];
    const std::optional<Tensor> axes = m0.input_size() > 1 ? ir.get_const(m0.input(1)) : std::nullopt;
    if (!axes || axes->numel() != 1) return std::nullopt;
    const std::optional<IntShape> m0_shape = known_ishape(ir, m0.input(0));
    if (!m0_shape) return std::nullopt;
    if (axis_index(const_ints(*axes)[0], m0_shape->size()) == stack_axis) {
      if (op_type != "ReduceSum") return std::nullopt;
      // The Einsum multiplies every member's slice by the 0/1 matrix: an infinity from a
      // constant upstream would put 0·inf = NaN into the other members' sums.
      for (NodeProto* m : group)
        if (!no_non_finite_const_reaches(ir, m->input(0))) return std::nullopt;
      plan.reduce_sum_to_einsum = true;
    }
  } else if (op_type == "Gather") {
    std::vector<int64_t> axis_list;
    for (NodeProto* m : group) {
      const std::optional<IntShape> m_shape = known_ishape(ir, m->input(0));
      if (!m_shape) return std::nullopt;
      axis_list.push_back(axis_index(ir.get_attr(*m, "axis").as_int(), m_shape->size()));
    }
    const bool one_axis = std::all_of(axis_list.begin(), axis_list.end(), [&](int64_t a) { return a == axis_list[0]; });
    const bool on_stack_axis = std::find(axis_list.begin(), axis_list.end(), stack_axis) != axis_list.end();
    const bool const_indices =
        std::all_of(group.begin(), group.end(), [&](NodeProto* m) { return ir.consts.count(m->input(1)) > 0; });
    if (one_axis && on_stack_axis && const_indices) {
      plan.stack_on_gather_axis = true;
    } else if (on_stack_axis) {
      return std::nullopt;
    } else {
      std::vector<std::optional<Tensor>> indices;
      for (NodeProto* m : group) indices.push_back(ir.get_const(m->input(1)));
      if (std::any_of(indices.begin(), indices.end(), [](const auto& t) { return !t; })) return std::nullopt;
      std::set<int64_t> sizes;
      for (const auto& t : indices) sizes.insert(t->numel());
      if (sizes.size() != 1) return std::nullopt;
      // One stacked Gather reads the first member's indices: every member's must have their
      // shape as well as their values, or its result changes rank or extent.
      for (const auto& t : indices)
        if (!same_values(*t, *indices[0])) return std::nullopt;
    }
    // The Split cuts the stacked result on the stack axis: the indices must keep that axis
    // where it was and give each member its own extent there.
    for (NodeProto* m : group) {
      const std::optional<Tensor> idx = ir.get_const(m->input(1));
      const size_t rank = known_ishape(ir, m->input(0)).value_or(IntShape{}).size();
      const int64_t gather_axis = axis_index(ir.get_attr(*m, "axis").as_int(), rank);
      if (idx && idx->ndim() != 1 && axis_index(stack_axis, rank) >= gather_axis) return std::nullopt;
      if (!idx && axis_index(stack_axis, rank) >= gather_axis) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (param_invalid) return std::nullopt;

  // Every dimension but the stack axis must agree.
  std::vector<IntShape> in_shp;
  for (NodeProto* m : group) {
    const std::optional<IntShape> s = known_ishape(ir, m->input(plan.sp_in_idx));
    if (!s) return std::nullopt;
    in_shp.push_back(*s);
  }
  auto reduced = [&](const IntShape& s) {
    IntShape r;
    for (size_t d = 0; d < s.size(); ++d)
      if (static_cast<int64_t>(d) != stack_axis) r.push_back(s[d]);
    return r;
  };
  for (const IntShape& s : in_shp)
    if (reduced(s) != reduced(in_shp[0])) return std::nullopt;
  const int64_t ax = axis_index(stack_axis, in_shp[0].size());
  if (ax < 0 || ax >= static_cast<int64_t>(in_shp[0].size())) return std::nullopt;
  // The equation has one letter per dimension and one more, from a to z.
  if (plan.reduce_sum_to_einsum && in_shp[0].size() >= 26) return std::nullopt;

  plan.all_const = std::all_of(group.begin(), group.end(),
                               [&](NodeProto* m) { return ir.consts.count(m->input(plan.sp_in_idx)) > 0; });
  if (plan.all_const) {
    const std::optional<Tensor> c0 = ir.get_const(group[0]->input(plan.sp_in_idx));
    if (std::all_of(group.begin(), group.end(), [&](NodeProto* m) {
          const std::optional<Tensor> c = ir.get_const(m->input(plan.sp_in_idx));
          return c && c0 && same_values(*c, *c0);
        }))
      return std::nullopt;
  }
  for (size_t k = 0; k < group.size(); ++k) {
    if (plan.stack_on_gather_axis)
      plan.length.push_back(ir.get_const(group[k]->input(1))->numel());
    else
      plan.length.push_back(in_shp[k][static_cast<size_t>(ax)]);
  }
  plan.in_shape = in_shp[0];
  plan.members = group;
  return plan;
}

// The Split that cuts `input` back into `outputs`, in the model's opset form.
void add_split(IRGraph& ir, Graph& g, const std::string& input, const std::vector<std::string>& outputs, int64_t axis,
               const std::vector<int64_t>& sizes) {
  const std::string name = g.fresh_name(outputs[0] + "_split");
  g.nodes.push_back(std::make_unique<NodeProto>(make_node_split(ir, {input}, outputs, axis, sizes, name)));
}

void build_group(IRGraph& ir, Graph& g, const StackPlan& plan, int64_t stack_axis) {
  const Nodes& members = plan.members;
  const size_t ax = static_cast<size_t>(axis_index(stack_axis, plan.in_shape.size()));
  std::string concat_out;
  if (plan.all_const) {
    std::vector<std::string> names;
    Tensor joined = *ir.get_const(members[0]->input(plan.sp_in_idx));
    names.push_back(members[0]->input(plan.sp_in_idx));
    for (size_t k = 1; k < members.size(); ++k) {
      joined = concat_along(joined, *ir.get_const(members[k]->input(plan.sp_in_idx)), ax);
      names.push_back(members[k]->input(plan.sp_in_idx));
    }
    std::string base = names[0];
    for (size_t k = 1; k < names.size(); ++k) base += "_cat" + names[k];
    concat_out = new_const_name(ir, base, "");
    ir.set_const(concat_out, joined);
  } else {
    std::vector<OpInput> ins;
    for (NodeProto* m : members) ins.push_back(m->input(plan.sp_in_idx));
    concat_out = g.op("Concat", ins, {}, std::nullopt, std::nullopt, {{"axis", stack_axis}}).name;
  }
  std::vector<std::string> outs;
  for (NodeProto* m : members) outs.push_back(m->output(0));

  if (plan.reduce_sum_to_einsum) {
    // Each member's slice summed on its own: the joined input times a 0/1 selection matrix.
    const int64_t total = std::accumulate(plan.length.begin(), plan.length.end(), int64_t{0});
    const int64_t n = static_cast<int64_t>(members.size());
    std::vector<double> weight(static_cast<size_t>(total * n), 0.0);
    int64_t start = 0;
    for (int64_t k = 0; k < n; ++k) {
      for (int64_t r = start; r < start + plan.length[static_cast<size_t>(k)]; ++r)
        weight[static_cast<size_t>(r * n + k)] = 1.0;
      start += plan.length[static_cast<size_t>(k)];
    }
    // Einsum takes one element type: the weight follows the data.
    const DType dt = ir.get_dtype(members[0]->input(0)).value_or(DType::FLOAT);
    const size_t r = plan.in_shape.size();
    std::string l1, l2, out;
    for (size_t d = 0; d < r; ++d) l1 += static_cast<char>('a' + d);
    l2 = std::string(1, l1[ax]) + static_cast<char>('a' + r);
    out = l1;
    out[ax] = static_cast<char>('a' + r);
    const std::string equation = l1 + "," + l2 + "->" + out;
    const std::string split_in = g.fresh_name(outs[0] + "_sum");
    add_split(ir, g, split_in, outs, stack_axis, std::vector<int64_t>(members.size(), 1));
    g.op("Einsum", {concat_out, utils_num::from_doubles(weight, {total, n}, dt)}, OpOutputs::of(split_in),
         std::nullopt, std::nullopt, {{"equation", equation}});
    Shape mid = to_shape(plan.in_shape);
    mid[ax] = n;
    ir.set_shape(split_in, mid, true, true, dt);
    return;
  }

  auto new_op = std::make_unique<NodeProto>(*members[0]);
  const std::string split_in = g.fresh_name(outs[0] + "_stack");
  new_op->set_output(0, split_in);
  new_op->set_input(plan.sp_in_idx, concat_out);
  if (plan.stack_on_gather_axis) {
    // Each member's indices moved by the offset of its slice; under a constant of its own,
    // since another node may read the first member's indices.
    std::vector<int64_t> merged;
    int64_t offset = 0;
    for (NodeProto* m : members) {
      for (int64_t i : const_ints(*ir.get_const(m->input(1)))) {
        const int64_t extent = known_ishape(ir, m->input(0))->at(ax);
        merged.push_back((i < 0 ? i + extent : i) + offset);
      }
      offset += known_ishape(ir, m->input(0))->at(ax);
    }
    const std::string name = new_const_name(ir, members[0]->input(1), "_stack");
    ir.set_const(name, Tensor(Tensor::Shape{static_cast<int64_t>(merged.size())}, merged));
    new_op->set_input(1, name);
  }
  g.nodes.push_back(std::move(new_op));
  add_split(ir, g, split_in, outs, stack_axis, plan.length);
}

}  // namespace

StackResult _merge_para_nodes(IRGraph& ir, NodeProto* stack_op, const std::vector<std::string>&,
                              const std::vector<std::string>& op_names, const std::vector<std::string>& names_assign) {
  const Nodes nodes = nodes_named(ir, op_names);
  StackResult none;
  none.names_assign = names_assign;
  if (nodes.empty()) return none;

  const std::string& op_type = nodes[0]->op_type();
  // A Gather's data (position 1 with its axis attribute) may differ within a group.
  const std::set<size_t> input_allow_diff = op_type == "Gather" ? std::set<size_t>{1} : std::set<size_t>{};
  std::vector<std::vector<SigItem>> input_cache;
  // The signature holds attribute values by position: HardSigmoid(alpha=0.3) and
  // HardSigmoid(beta=0.3) would read alike without the names beside them.
  std::vector<std::vector<std::string>> attr_names_cache;
  std::vector<size_t> nodes_group_idx;
  for (NodeProto* n : nodes) {
    const std::vector<SigItem> sig = signature(ir, *n);
    std::vector<std::string> attr_names;
    for (const onnx::AttributeProto& a : n->attribute()) attr_names.push_back(a.name());
    const size_t n_attr = static_cast<size_t>(n->attribute_size());
    std::optional<size_t> group;
    for (size_t i = 0; i < input_cache.size() && !group; ++i) {
      if (input_cache[i].size() != sig.size() || attr_names_cache[i] != attr_names) continue;
      std::vector<bool> same_in;
      for (size_t j = 0; j < sig.size(); ++j)
        if (!input_allow_diff.count(j)) same_in.push_back(is_input_same(sig[j], input_cache[i][j]));
      const size_t n_false = static_cast<size_t>(std::count(same_in.begin(), same_in.end(), false));
      if (n_false == 0 ||
          (n_false == 1 && static_cast<size_t>(std::find(same_in.begin(), same_in.end(), false) - same_in.begin()) >= n_attr))
        group = i;
    }
    if (!group) {
      group = input_cache.size();
      input_cache.push_back(sig);
      attr_names_cache.push_back(attr_names);
    }
    nodes_group_idx.push_back(*group);
  }

  const AttrValue axis_attr = ir.get_attr(*stack_op, "axis");
  if (axis_attr.kind() != AttrValue::Kind::INT) return none;
  // Counted from the front: the members' axes below are compared with it, and a Gather or
  // a reduction on the stack axis may give it in the other form.
  const std::optional<IntShape> stack_shape =
      known_ishape(ir, stack_op->op_type() == "Split" ? stack_op->input(0) : stack_op->output(0));
  if (!stack_shape) return none;
  const int64_t stack_axis = axis_index(axis_attr.as_int(), stack_shape->size());
  if (stack_axis < 0 || stack_axis >= static_cast<int64_t>(stack_shape->size())) return none;

  // Every group is decided before anything is written, so a call that declines leaves the
  // graph as it was.
  std::vector<StackPlan> plans;
  size_t n_remove = 0, n_new = 0;
  for (size_t gi = 0; gi < input_cache.size(); ++gi) {
    Nodes group;
    for (size_t k = 0; k < nodes.size(); ++k)
      if (nodes_group_idx[k] == gi) group.push_back(nodes[k]);
    if (group.size() < 2) continue;
    if (std::optional<StackPlan> p = plan_group(ir, *stack_op, stack_axis, group)) {
      n_remove += p->members.size();
      n_new += p->n_new();
      plans.push_back(std::move(*p));
    }
  }
  if (plans.empty()) return none;
  if (n_remove < n_new) return {};

  Graph g(ir);
  g.names_assign = names_assign;
  StackResult res;
  for (const StackPlan& p : plans) {
    build_group(ir, g, p, stack_axis);
    res.nodes_rm.insert(res.nodes_rm.end(), p.members.begin(), p.members.end());
  }
  res.nodes_add = std::move(g.nodes);
  res.names_assign = g.names_assign;
  return res;
}

// Before:  Split -> a -> Op -> ...,  Split -> b -> Op -> ...      (or Op -> ... -> Concat)
// After:   Concat(a, b) -> Op -> Split -> ...                     (one Op per group of like nodes)
RuleResult _p_merge_parallel_op_around_split_concat(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* stack_op = nodes[0];
  const bool after_split = stack_op->op_type() == "Split";
  const std::vector<std::string> para_tensors(after_split ? stack_op->output().begin() : stack_op->input().begin(),
                                              after_split ? stack_op->output().end() : stack_op->input().end());
  ordered_map<std::string, std::vector<std::string>> para_ops;
  // One wide producer writes many of a Concat's inputs: its readers are walked once, not once
  // per input.
  std::unordered_map<const NodeProto*, bool> only_next;
  auto has_only_next = [&](const NodeProto& n) {
    auto [it, fresh] = only_next.try_emplace(&n, false);
    if (fresh) it->second = ir.only_next_node(n).has_value();
    return it->second;
  };
  for (const std::string& t : para_tensors) {
    const std::vector<NodeProto*> branch = after_split ? ir.next_nodes(t).nodes() : ir.pre_nodes(t);
    for (NodeProto* n : branch) {
      std::vector<std::string>& names = para_ops[n->op_type()];
      if (!after_split && !has_only_next(*n)) continue;
      if (is_model_output(ir, t)) continue;
      names.push_back(n->name());
    }
  }
  if (std::none_of(para_ops.begin(), para_ops.end(), [](const auto& kv) { return kv.second.size() >= 2; })) return {};

  RuleResult res;
  std::vector<std::string> names_assign;
  for (const auto& [type, op_names] : para_ops) {
    if (op_names.size() < 2) continue;
    StackResult r = _merge_para_nodes(ir, stack_op, para_tensors, op_names, names_assign);
    res.nodes_rm.insert(res.nodes_rm.end(), r.nodes_rm.begin(), r.nodes_rm.end());
    for (auto& n : r.nodes_add) res.nodes_add.push_back(std::move(n));
    names_assign = std::move(r.names_assign);
  }
  return res;
}

// Before:  X -> Split -> [a -> Mul(c0)], [b], [c -> Mul(c2)] -> Concat -> Y
// After:   X -> Mul([c0.., 1.., c2..] along the axis) -> Y
//          (pieces that reach the Concat in another order: Mul -> Split copy -> new Concat -> Y)
RuleResult _p_merge_inner_math_op_in_split_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* split = nodes[0];
  // Sizes computed at run time: the pieces are not known.
  if (split->input_size() >= 2 && !split->input(1).empty() && !ir.get_const(split->input(1))) return {};
  const AttrValue split_axis_attr = ir.get_attr(*split, "axis");
  const int64_t split_axis = split_axis_attr.kind() == AttrValue::Kind::INT ? split_axis_attr.as_int() : 0;
  const std::optional<Shape> in_shape = known_shape(ir, split->input(0));
  if (!in_shape) return {};
  const std::vector<std::string> math_op = {"Add", "Mul", "Sub", "Div"};

  std::vector<std::string> op_types;
  std::vector<std::optional<Tensor>> elements;
  std::vector<int> indices;
  std::vector<std::string> piece_outs;  // what each piece becomes: the math node's output, or itself
  NodeProto* concat = nullptr;
  Nodes rm_ops = {split};
  // The first place of each Concat input, indexed once: a search per piece would make a wide
  // Split square. The Concat is fixed by the first piece that reaches it.
  std::unordered_map<std::string_view, int> concat_at;
  auto position_in_concat = [&](const std::string& name) {
    if (concat_at.empty())
      for (int i = 0; i < concat->input_size(); ++i) concat_at.emplace(concat->input(i), i);
    const auto it = concat_at.find(name);
    return it == concat_at.end() ? -1 : it->second;
  };
  for (const std::string& _out : split->output()) {
    const std::vector<NodeProto*>& readers = ir.next_nodes(_out);
    if (readers.size() != 1 || is_model_output(ir, _out)) return {};
    NodeProto* next_node = readers[0];
    if (next_node->op_type() == "Concat") {
      if (!concat) concat = next_node;
      if (next_node != concat || !(ir.get_attr(*next_node, "axis") == split_axis_attr)) return {};
      op_types.emplace_back();
      elements.emplace_back();
      indices.push_back(position_in_concat(_out));
      piece_outs.push_back(_out);
    } else if (contains(math_op, next_node->op_type())) {
      const std::vector<NodeProto*> nn = ir.next_nodes(*next_node);
      const bool no_branch = nn.size() == 1 && std::none_of(next_node->output().begin(), next_node->output().end(),
                                                            [&](const std::string& o) { return is_model_output(ir, o); });
      if (!no_branch) return {};
      NodeProto* nn_node = nn[0];
      if (!concat) concat = nn_node;
      if (nn_node->op_type() != "Concat" || !(ir.get_attr(*nn_node, "axis") == split_axis_attr) || nn_node != concat)
        return {};
      if (next_node->input_size() != 2) return {};
      const bool piece_second = next_node->input(1) == _out;
      // The merged operator takes the tensor first: c - x and c / x cannot be written so.
      if (piece_second && (next_node->op_type() == "Sub" || next_node->op_type() == "Div")) return {};
      const std::string another_in = piece_second ? next_node->input(0) : next_node->input(1);
      if (!ir.consts.count(another_in)) return {};
      const std::optional<Tensor> c = ir.get_const(another_in);
      // Of higher rank than the data, one element still adds axes in front of the piece.
      if (!c || c->numel() != 1 || c->ndim() > in_shape->size()) return {};
      rm_ops.push_back(next_node);
      op_types.push_back(next_node->op_type());
      elements.push_back(c->reshape({1}));
      indices.push_back(position_in_concat(next_node->output(0)));
      piece_outs.push_back(next_node->output(0));
    } else {
      return {};
    }
  }
  if (!concat) return {};
  // The Concat joins exactly the pieces, each once: nothing else would survive the rewrite.
  if (concat->input_size() != split->output_size()) return {};
  std::vector<int> order = indices;
  std::sort(order.begin(), order.end());
  for (size_t j = 0; j < order.size(); ++j)
    if (order[j] != static_cast<int>(j)) return {};
  rm_ops.push_back(concat);

  std::set<std::string> kinds;
  for (const std::string& t : op_types)
    if (!t.empty()) kinds.insert(t);
  if (kinds.size() != 1) return {};
  const std::string target_op_type = *kinds.begin();
  const double blank_value = target_op_type == "Add" || target_op_type == "Sub" ? 0.0 : 1.0;
  const Tensor* valid_e = nullptr;
  for (const auto& e : elements)
    if (e && !valid_e) valid_e = &*e;
  const std::vector<int64_t> split_len = get_split_split(ir, *split);
  if (split_len.size() != static_cast<size_t>(split->output_size())) return {};

  // Each piece's value is copied in its own bytes: a round trip through double would round
  // 64-bit integers beyond 2^53.
  const DType dt = valid_e->dtype();
  std::vector<Tensor> values;
  int64_t total = 0;
  for (size_t j = 0; j < elements.size(); ++j) {
    if (elements[j] && elements[j]->dtype() == dt)
      values.push_back(*elements[j]);
    else
      values.push_back(utils_num::from_doubles({elements[j] ? utils_num::to_doubles(*elements[j])[0] : blank_value}, {1}, dt));
    total += split_len[j];
  }
  Tensor::Shape target_shape(in_shape->size(), 1);
  const int64_t ax = axis_index(split_axis, in_shape->size());
  if (ax < 0 || ax >= static_cast<int64_t>(target_shape.size())) return {};
  target_shape[static_cast<size_t>(ax)] = total;
  Tensor constant = Tensor::uninitialized(dt, target_shape);
  std::byte* out = constant.bytes();
  const size_t item = constant.itemsize();
  for (size_t j = 0; j < values.size(); ++j)
    for (int64_t k = 0; k < split_len[j]; ++k, out += item) std::memcpy(out, values[j].bytes(), item);

  Graph g(ir);
  RuleResult res;
  res.nodes_rm = rm_ops;
  if (std::is_sorted(indices.begin(), indices.end())) {
    g.op(target_op_type, {split->input(0), constant}, OpOutputs::of(concat->output(0)));
  } else {
    const std::string math_out = g.op(target_op_type, {split->input(0), constant}).name;
    auto copy = std::make_unique<NodeProto>(*split);
    copy->set_input(0, math_out);
    g.nodes.push_back(std::move(copy));
    // Each piece now holds what its math node gave: that node's record is its range.
    for (size_t j = 0; j < piece_outs.size(); ++j)
      if (piece_outs[j] != split->output(static_cast<int>(j)))
        copy_par(quant_tab, split->output(static_cast<int>(j)), piece_outs[j]);
    std::vector<OpInput> pieces(indices.size());
    for (size_t j = 0; j < indices.size(); ++j) pieces[static_cast<size_t>(indices[j])] = split->output(static_cast<int>(j));
    g.op("Concat", pieces, OpOutputs::of(concat->output(0)), std::nullopt, std::nullopt, {{"axis", split_axis}});
  }
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_reduce
