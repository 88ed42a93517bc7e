// Reshapes moved to the other side of a Concat or a Split, so that one node replaces several.
// No table lists these three: the axis-op rule of axis_op_reshape_rules.cpp serves the same
// patterns in the fusion pass. Callers reach them by name.
#include <algorithm>
#include <functional>
#include <numeric>

#include "api/node_kit/node_kit.h"
#include "api/rules/reduce/reduce_rules.h"
#include "api/vexo_utils/perm.h"
#include "common/log.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

int64_t product(IntShape::const_iterator b, IntShape::const_iterator e) {
  return std::accumulate(b, e, int64_t{1}, std::multiplies<int64_t>());
}
int64_t product(const IntShape& s) { return product(s.begin(), s.end()); }

IntShape head(const IntShape& s, size_t k) { return IntShape(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k)); }
IntShape tail(const IntShape& s, size_t k) { return IntShape(s.begin() + static_cast<std::ptrdiff_t>(k) + 1, s.end()); }

Tensor int64_list(const IntShape& v) { return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v); }

std::unique_ptr<NodeProto> new_node(const std::string& op_type, const std::string& name,
                                    const std::vector<std::string>& inputs, const std::string& output) {
  auto node = std::make_unique<NodeProto>();
  node->set_op_type(op_type);
  node->set_name(name);
  for (const std::string& i : inputs) node->add_input(i);
  node->add_output(output);
  return node;
}

void set_perm(NodeProto& node, const Perm& perm) {
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name("perm");
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t p : perm) a->add_ints(p);
}

// The channel alignment the target's NPU reads Concat inputs with; nullopt for an unknown code.
std::optional<int64_t> ci_align_of(const std::string& target) {
  if (target == "v2") return 16;
  for (const char* t : {"lite", "t3", "t4", "f2", "f3", "w1", "w2"})
    if (target == t) return 8;
  return std::nullopt;
}

}  // namespace

// Before:  x1 -> Reshape ─┐
//          x2 -> Reshape ─┴─> Concat(axis) -> Y
// After:   x1, x2 -> Concat(new_axis) -> Reshape (or Transpose) -> Y
RuleResult _p_remove_reshape_before_concat(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* concat = nodes[0];
  const int64_t axis_attr = ir.get_attr(*concat, "axis").as_int();
  const std::vector<NodeProto*> pre_nodes = ir.pre_nodes(*concat);
  if (static_cast<int>(pre_nodes.size()) != concat->input_size()) return {};

  std::vector<NodeProto*> reshapes;
  std::optional<Perm> tp_perm;
  std::optional<size_t> new_axis;
  std::optional<IntShape> i_shape_pre, i_shape_post;
  for (NodeProto* nod : pre_nodes) {
    if (nod->op_type() != "Reshape") return {};
    const std::optional<IntShape> i_shape = known_ishape(ir, nod->input(0));
    const std::optional<IntShape> o_shape = known_ishape(ir, nod->output(0));
    if (!i_shape || !o_shape) return {};
    if (ir.next_nodes(*nod).size() != 1) return {};
    // The Reshape's output goes with it.
    if (is_model_output(ir, nod->output(0))) return {};
    const std::optional<size_t> axis = normal_axis(axis_attr, o_shape->size());
    if (!axis) return {};
    const int64_t axis_dim = (*o_shape)[*axis];
    if (std::find(i_shape->begin(), i_shape->end(), axis_dim) == i_shape->end()) return {};

    const IntShape o_shape_pre = head(*o_shape, *axis), o_shape_post = tail(*o_shape, *axis);
    std::optional<size_t> i_axis;
    IntShape i_shape_pre_, i_shape_post_;
    for (size_t idx = 0; idx < i_shape->size(); ++idx) {
      if ((*i_shape)[idx] != axis_dim) continue;
      i_shape_pre_ = head(*i_shape, idx);
      i_shape_post_ = tail(*i_shape, idx);
      if (product(o_shape_pre) == product(i_shape_pre_) && product(o_shape_post) == product(i_shape_post_)) {
        i_axis = idx;
        break;
      }
    }
    Perm tp_perm_;
    if (!i_axis) {
      const Perm perm_i_o = get_equivalent_perm_for_reshape(*i_shape, *o_shape);
      if (perm_i_o.empty()) return {};
      tp_perm_ = perm_i_o;
      const Perm perm_o_i = get_equivalent_perm_for_reshape(*o_shape, *i_shape);
      const auto at = std::find(perm_o_i.begin(), perm_o_i.end(), static_cast<int64_t>(*axis));
      if (at == perm_o_i.end()) return {};
      i_axis = static_cast<size_t>(at - perm_o_i.begin());
      i_shape_pre_ = head(*i_shape, *i_axis);
      i_shape_post_ = tail(*i_shape, *i_axis);
    }
    if (!tp_perm) tp_perm = tp_perm_;
    if (tp_perm_ != *tp_perm) return {};
    if (!new_axis) new_axis = i_axis;
    if (*i_axis != *new_axis) return {};
    if (!i_shape_pre) i_shape_pre = i_shape_pre_;
    if (i_shape_pre_ != *i_shape_pre) return {};
    if (!i_shape_post) i_shape_post = i_shape_post_;
    if (i_shape_post_ != *i_shape_post) return {};
    if (i_shape->size() != 4 && o_shape->size() == 4) return {};
    reshapes.push_back(nod);
  }
  if (reshapes.size() < 2) return {};
  // The Reshapes go, their data inputs taken by the Concat: a target fed at run time would lose
  // its reader.
  std::vector<std::string> data_inputs;
  for (const NodeProto* rs : reshapes) data_inputs.push_back(rs->input(0));
  if (leaves_graph_input_unread(ir, reshapes, data_inputs)) return {};

  if (*new_axis == 1) {
    const std::optional<int64_t> ci_align = ci_align_of(ir.npu_target);
    if (!ci_align) {
      VEXOLog::w("remove reshape before concat failed, platform-[" + ir.npu_target + "] not valid for this rule");
      return {};
    }
    size_t need_tiling_num = 0;
    for (const NodeProto* nod : pre_nodes)
      if ((*known_ishape(ir, nod->input(0)))[1] % *ci_align != 0) ++need_tiling_num;
    // Up to a third of the inputs may need tiling on the channel axis.
    if (3 * need_tiling_num > pre_nodes.size()) return {};
  }
  const std::string out_name = concat->output(0);
  const std::optional<IntShape> out_shape = known_ishape(ir, out_name);
  if (tp_perm->empty() && !out_shape) return {};

  for (int i = 0; i < concat->input_size(); ++i)
    for (const NodeProto* rs : reshapes)
      if (rs->output(0) == concat->input(i)) {
        concat->set_input(i, rs->input(0));
        break;
      }
  concat->set_output(0, oper_name_join(ir, out_name, "_before_reshape"));
  ir.set_attr(*concat, "axis", static_cast<int64_t>(*new_axis));
  std::unique_ptr<NodeProto> node;
  if (!tp_perm->empty()) {
    node = new_node("Transpose", node_name_join(ir, concat->name(), "_tp"), {concat->output(0)}, out_name);
    set_perm(*node, *tp_perm);
  } else {
    const std::string new_node_name = node_name_join(ir, concat->name(), "_reshape");
    const std::string new_node_shape = new_const_name(ir, new_node_name, "_shape");
    ir.set_const(new_node_shape, int64_list(*out_shape));
    node = new_node("Reshape", new_node_name, {concat->output(0), new_node_shape}, out_name);
  }
  RuleResult res;
  res.nodes_rm = reshapes;
  res.nodes_add.push_back(std::move(node));
  return res;
}

// Before:  x1 -> Reshape ─┐
//          c (constant) ──┼─> Concat(axis) -> m -> Reshape -> Y        (4-D)
//          x2 -> Reshape ─┘
// After:   x1 -> Reshape' ─┐
//          c' ─────────────┼─> Concat(axis_new) -> Y
//          x2 -> Reshape' ─┘
RuleResult _p_remove_reshape_after_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* concat = nodes[0];
  NodeProto* reshape = nodes[1];
  for (const std::string& in : concat->input())
    if (is_model_input(ir, in)) return {};
  const std::vector<NodeProto*> nods_pre = ir.pre_nodes(*concat);
  const size_t n_reshape = static_cast<size_t>(
      std::count_if(nods_pre.begin(), nods_pre.end(), [](const NodeProto* x) { return x->op_type() == "Reshape"; }));
  if (n_reshape == 0 || n_reshape != nods_pre.size()) return {};
  for (const NodeProto* nod : nods_pre) {
    if (ir.next_nodes(*nod).size() != 1) return {};
    // A model output would change its shape.
    if (is_model_output(ir, nod->output(0))) return {};
    // Its target is written anew: one the graph computes or is fed would lose its reader.
    if (nod->input_size() < 2 || !ir.consts.count(nod->input(1))) return {};
  }
  // The Concat's former output loses its writer: nothing else may read it.
  if (is_model_output(ir, concat->output(0))) return {};
  const std::vector<NodeProto*>& m_readers = ir.next_nodes(concat->output(0));
  if (m_readers.size() != 1 || m_readers[0] != reshape) return {};
  const std::optional<IntShape> m_shape = known_ishape(ir, reshape->input(0));
  const std::optional<IntShape> o_shape = known_ishape(ir, reshape->output(0));
  if (!m_shape || m_shape->size() != 4 || !o_shape || o_shape->size() != m_shape->size()) return {};
  const AttrValue axis_attr = ir.get_attr(*concat, "axis");
  if (axis_attr.is_none()) return {};
  const std::optional<size_t> axis = normal_axis(axis_attr.as_int(), m_shape->size());
  if (!axis) return {};
  const int64_t m_size_pre = product(m_shape->begin(), m_shape->begin() + static_cast<std::ptrdiff_t>(*axis));
  std::optional<size_t> axis_new;
  int64_t o_size_pre = 1;
  for (size_t i = 0; i < o_shape->size(); ++i) {
    if (o_size_pre * (*o_shape)[i] > m_size_pre) {
      axis_new = i;
      break;
    }
    o_size_pre *= (*o_shape)[i];
  }
  // The Reshape keeps each part whole only where the axes before the joined one hold as many
  // elements on both sides: [2, 6, 4, 1] read as [1, 6, 8, 1] mixes the parts' rows.
  if (!axis_new || o_size_pre != m_size_pre || (*o_shape)[*axis_new] != (*m_shape)[*axis]) return {};
  // The Reshape behind goes: a target of it fed at run time would lose its reader.
  if (leaves_graph_input_unread(ir, {reshape}, {reshape->input(0)})) return {};

  // Every new shape before the first edit, each with the element count of what it replaces.
  auto new_shape = [&](const std::string& name) -> std::optional<IntShape> {
    const std::optional<IntShape> s = known_ishape(ir, name);
    if (!s || s->size() != m_shape->size()) return std::nullopt;
    IntShape shape = *o_shape;
    shape[*axis_new] = (*s)[*axis];
    if (product(shape) != product(*s)) return std::nullopt;
    return shape;
  };
  std::vector<IntShape> producer_shapes;
  for (const NodeProto* nod : nods_pre) {
    std::optional<IntShape> s = new_shape(nod->output(0));
    if (!s) return {};
    producer_shapes.push_back(*s);
  }
  struct ConstInput {
    int idx;
    Tensor value;
    Tensor::Shape old_shape;
  };
  std::vector<ConstInput> const_inputs;
  for (int i = 0; i < concat->input_size(); ++i) {
    if (!ir.consts.count(concat->input(i))) continue;
    const std::optional<IntShape> s = new_shape(concat->input(i));
    const std::optional<Tensor> value = ir.get_const(concat->input(i));
    if (!s || !value) return {};
    const_inputs.push_back({i, value->reshape(Tensor::Shape(s->begin(), s->end())), value->shape()});
  }

  ir.set_attr(*concat, "axis", static_cast<int64_t>(*axis_new));
  for (size_t k = 0; k < nods_pre.size(); ++k) {
    NodeProto* nod = nods_pre[k];
    const std::string shape_name = rewrite_const_input(ir, *nod, 1, "_shape", quant_tab);
    ir.set_const(shape_name, int64_list(producer_shapes[k]));
    ir.set_shape(nod->output(0), to_shape(producer_shapes[k]));
  }
  // A constant that other nodes read too keeps its shape for them.
  for (const ConstInput& c : const_inputs) {
    const std::string name = rewrite_const_input(ir, *concat, static_cast<size_t>(c.idx), "_reshape", quant_tab);
    ir.set_const(name, c.value);
    drop_moved_channel_record(quant_tab, name, c.old_shape, c.value.shape());
  }
  concat->set_output(0, reshape->output(0));
  RuleResult res;
  res.nodes_rm = {reshape};
  return res;
}

// Before:  X -> Split(axis) -> s0 -> Reshape -> Y0
//                          \-> s1 -> Reshape -> Y1
// After:   X -> Reshape (or Transpose) -> Split(new_axis) -> Y0, Y1
RuleResult _p_remove_reshape_after_split(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* split = nodes[0];
  const int64_t axis_attr = ir.get_attr(*split, "axis").as_int();
  std::vector<NodeProto*> consumers;
  std::vector<int> invalid_outp;
  for (int i = 0; i < split->output_size(); ++i) {
    const std::string& name = split->output(i);
    if (is_model_output(ir, name)) return {};
    const std::vector<NodeProto*>& readers = ir.next_nodes(name);
    if (readers.size() > 1) return {};
    // A Reshape that takes the piece as its target shape does not reshape it.
    if (readers.size() == 1 && readers[0]->input(0) != name) return {};
    if (readers.size() == 1)
      consumers.push_back(readers[0]);
    else
      invalid_outp.push_back(i);
  }

  std::vector<NodeProto*> reshapes;
  std::vector<IntShape> new_split_o_shape;
  std::optional<Perm> tp_perm;
  std::optional<size_t> new_axis, axis;
  std::optional<IntShape> o_shape_pre, o_shape_post;
  for (NodeProto* nod : consumers) {
    if (nod->op_type() != "Reshape") return {};
    const std::optional<IntShape> i_shape = known_ishape(ir, nod->input(0));
    const std::optional<IntShape> o_shape = known_ishape(ir, nod->output(0));
    if (!i_shape || !o_shape) return {};
    new_split_o_shape.push_back(*o_shape);
    axis = normal_axis(axis_attr, i_shape->size());
    if (!axis) return {};
    const int64_t axis_dim = (*i_shape)[*axis];
    if (std::find(o_shape->begin(), o_shape->end(), axis_dim) == o_shape->end()) return {};
    const IntShape i_shape_pre = head(*i_shape, *axis), i_shape_post = tail(*i_shape, *axis);
    std::optional<size_t> o_axis;
    IntShape o_shape_pre_, o_shape_post_;
    for (size_t idx = 0; idx < o_shape->size(); ++idx) {
      if ((*o_shape)[idx] != axis_dim) continue;
      o_shape_pre_ = head(*o_shape, idx);
      o_shape_post_ = tail(*o_shape, idx);
      if (product(i_shape_pre) == product(o_shape_pre_) && product(i_shape_post) == product(o_shape_post_)) {
        o_axis = idx;
        break;
      }
    }
    Perm tp_perm_;
    if (!o_axis) {
      const Perm perm_i_o = get_equivalent_perm_for_reshape(*i_shape, *o_shape);
      if (perm_i_o.empty()) return {};
      tp_perm_ = perm_i_o;
      const auto at = std::find(perm_i_o.begin(), perm_i_o.end(), static_cast<int64_t>(*axis));
      if (at == perm_i_o.end()) return {};
      o_axis = static_cast<size_t>(at - perm_i_o.begin());
      o_shape_pre_ = head(*o_shape, *o_axis);
      o_shape_post_ = tail(*o_shape, *o_axis);
    }
    if (!tp_perm) tp_perm = tp_perm_;
    if (tp_perm_ != *tp_perm) return {};
    if (!new_axis) new_axis = o_axis;
    if (*o_axis != *new_axis) return {};
    if (!o_shape_pre) o_shape_pre = o_shape_pre_;
    if (o_shape_pre_ != *o_shape_pre) return {};
    if (!o_shape_post) o_shape_post = o_shape_post_;
    if (o_shape_post_ != *o_shape_post) return {};
    if (i_shape->size() == 4 && o_shape->size() != 4) return {};
    reshapes.push_back(nod);
  }
  if (reshapes.empty()) return {};
  // The Reshapes go (the Split stays): a target of theirs fed at run time would lose its reader.
  if (leaves_graph_input_unread(ir, reshapes, {split->output().begin(), split->output().end()})) return {};

  // The Reshape case's shapes, for the outputs nobody reads and the Split's new input, before
  // any edit.
  std::vector<std::pair<int, IntShape>> invalid_shapes;
  IntShape new_split_i_shape;
  if (tp_perm->empty()) {
    for (int i : invalid_outp) {
      const std::optional<IntShape> s = known_ishape(ir, split->output(i));
      if (!s || *axis >= s->size()) return {};
      IntShape shape_new = new_split_o_shape[0];
      shape_new[*new_axis] = (*s)[*axis];
      if (product(shape_new) != product(*s)) return {};
      new_split_o_shape.push_back(shape_new);
      invalid_shapes.emplace_back(i, shape_new);
    }
    new_split_i_shape = new_split_o_shape[0];
    for (size_t k = 1; k < new_split_o_shape.size(); ++k) new_split_i_shape[*new_axis] += new_split_o_shape[k][*new_axis];
  }

  const std::string in_name = split->input(0);
  size_t r = 0;
  for (int i = 0; i < split->output_size(); ++i)
    if (std::find(invalid_outp.begin(), invalid_outp.end(), i) == invalid_outp.end())
      split->set_output(i, reshapes[r++]->output(0));
  split->set_input(0, oper_name_join(ir, in_name, "_after_reshape_" + split->name()));
  ir.set_attr(*split, "axis", static_cast<int64_t>(*new_axis));
  std::unique_ptr<NodeProto> node;
  if (!tp_perm->empty()) {
    node = new_node("Transpose", node_name_join(ir, split->name(), "_tp" + std::to_string(tp_perm->size())), {in_name},
                    split->input(0));
    set_perm(*node, *tp_perm);
  } else {
    for (const auto& [i, shape] : invalid_shapes) ir.set_shape(split->output(i), to_shape(shape));
    const std::string new_node_name =
        node_name_join(ir, split->name(), "_reshape" + std::to_string(new_split_i_shape.size()));
    const std::string new_node_shape = new_const_name(ir, new_node_name, "_shape");
    ir.set_const(new_node_shape, int64_list(new_split_i_shape));
    node = new_node("Reshape", new_node_name, {in_name, new_node_shape}, split->input(0));
  }
  RuleResult res;
  res.nodes_rm = reshapes;
  res.nodes_add.push_back(std::move(node));
  return res;
}

}  // namespace vexo::rules_reduce
