// Transposes around a Split sub-graph: one permutation moved across a Split, an activation
// and an element-wise operator, so that the Transposes on its two sides cancel.
#include <algorithm>
#include <unordered_map>

#include "api/node_kit/node_kit.h"
#include "api/rules/reduce/mesh_plan.h"
#include "api/rules/reduce/reduce_rules.h"
#include "api/vexo_utils/perm.h"
#include "base/addon_kind/nd/nd.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

using Perm = std::vector<int64_t>;

bool holds(const std::vector<NodeProto*>& list, const NodeProto* n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

size_t rank_of(const IRGraph& ir, const std::string& name) {
  const auto s = ir.get_shape(name);
  return s ? s->size() : 0;
}

// The nodes of `nodes` with a reader outside them, each once.
std::vector<NodeProto*> _get_last_node(IRGraph& ir, const std::vector<NodeProto*>& nodes) {
  std::vector<NodeProto*> last;
  for (NodeProto* n : nodes)
    for (NodeProto* next : ir.next_nodes(*n))
      if (!holds(nodes, next)) {
        last.push_back(n);
        break;
      }
  return last;
}

// Renames the tensors between the sub-graph's nodes, keeping its borders and constants.
void _rename_sub_graph_tensors(IRGraph& ir, const std::vector<NodeProto*>& nodes, const NodeProto* first_node,
                               const NodeProto* last_node, const std::string& subfix) {
  Names already_rename_inp, already_rename_oup;
  auto renamed = [](const Names& list, const std::string& n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  // One free name per tensor, the same for its producer and its readers.
  std::unordered_map<std::string, std::string> made;
  auto fresh = [&](const std::string& n) -> std::string {
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    return made[n] = oper_name_join(ir, n, subfix);
  };
  for (NodeProto* nod : nodes) {
    if (nod->name() == last_node->name()) {
      for (int i = 0; i < nod->input_size(); ++i) {
        if (ir.consts.count(nod->input(i))) continue;
        ir.set_input(*nod, i, fresh(nod->input(i)));
        already_rename_inp.push_back(nod->input(i));
      }
    } else if (nod->name() == first_node->name()) {
      for (int i = 0; i < nod->output_size(); ++i) {
        ir.set_output(*nod, i, fresh(nod->output(i)));
        already_rename_oup.push_back(nod->output(i));
      }
    } else {
      for (int i = 0; i < nod->input_size(); ++i) {
        if (ir.consts.count(nod->input(i)) || renamed(already_rename_inp, nod->input(i))) continue;
        ir.set_input(*nod, i, fresh(nod->input(i)));
        already_rename_inp.push_back(nod->input(i));
      }
      for (int i = 0; i < nod->output_size(); ++i) {
        if (renamed(already_rename_oup, nod->output(i))) continue;
        ir.set_output(*nod, i, fresh(nod->output(i)));
        already_rename_oup.push_back(nod->output(i));
      }
    }
  }
}

}  // namespace

// Before:  X -> Transpose(p) -> Split -> Sigmoid -> Mul -> Transpose(p^-1) -> Y
//                                    \---------------/
// After:   X -> Split(axis remapped) -> Sigmoid -> Mul -> Y
//          (a Transpose is inserted on a side where none cancels)
RuleResult _p_reduce_transpose_op_around_sub_graph(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* nod = nodes[0];
  if (nod->op_type() != "Split") return {};
  const std::vector<std::pair<std::string, OpPatterns>> sub_graph_nodes = {
      {"split_activation_alu",
       {OpPattern::op("Split"), OpPattern::any_of(ACTIVATION_OPS), OpPattern::any_of(ELEMENTWISE_ALU_OPS)}},
      {"split_alu_activation",
       {OpPattern::op("Split"), OpPattern::any_of(ELEMENTWISE_ALU_OPS), OpPattern::any_of(ACTIVATION_OPS)}},
  };
  std::vector<NodeProto*> match_nodes;
  for (const auto& [name, pattern] : sub_graph_nodes) {
    std::vector<NodeProto*> found = get_continuous_nodes(ir, nod, static_cast<int64_t>(pattern.size()));
    std::vector<const NodeProto*> view(found.begin(), found.end());
    if (match_sub_graph(view, pattern)) {
      match_nodes = found;
      break;
    }
  }
  if (match_nodes.empty()) return {};

  size_t in_degree = 0, out_degree = 0;
  for (NodeProto* n : match_nodes) {
    out_degree += static_cast<size_t>(n->output_size());
    for (const auto& i : n->input()) in_degree += ir.consts.count(i) ? 0 : 1;
  }
  if (in_degree != out_degree) return {};

  NodeProto* first_node = match_nodes[0];
  const std::vector<NodeProto*> last_nodes = _get_last_node(ir, match_nodes);
  if (last_nodes.size() != 1) return {};
  NodeProto* last_node = last_nodes[0];

  std::vector<size_t> all_shapes_len;
  for (int i = 0; i < first_node->input_size(); ++i)
    if (i != 1) all_shapes_len.push_back(rank_of(ir, first_node->input(i)));
  for (const auto& o : first_node->output()) all_shapes_len.push_back(rank_of(ir, o));
  if (std::any_of(all_shapes_len.begin(), all_shapes_len.end(), [&](size_t r) { return r != all_shapes_len[0]; }))
    return {};
  const size_t rank = all_shapes_len[0];

  const std::vector<NodeProto*> prev_nodes = ir.pre_nodes(*first_node);
  const std::vector<NodeProto*> next_nodes = ir.next_nodes(*last_node);
  std::vector<NodeProto*> in_tps, out_tps;
  for (NodeProto* n : prev_nodes)
    if (n->op_type() == "Transpose") in_tps.push_back(n);
  // The reader lists hold the nodes of If branches too: a Transpose there cannot go, and is
  // served like any other reader that needs the old layout.
  for (NodeProto* n : next_nodes)
    if (n->op_type() == "Transpose" && in_node_list(ir, *n)) out_tps.push_back(n);
  int64_t feature_num = static_cast<int64_t>(prev_nodes.size() + next_nodes.size());
  int64_t model_in_num = 0, model_out_num = 0;
  for (const auto& i : first_node->input()) model_in_num += is_model_input(ir, i) ? 1 : 0;
  for (const auto& o : first_node->output()) model_out_num += is_model_output(ir, o) ? 1 : 0;
  if (first_node->input_size() > 1 && !ir.consts.count(first_node->input(1))) feature_num -= 1;
  const auto tp_num = static_cast<int64_t>(in_tps.size() + out_tps.size());
  const int64_t non_tp_num = feature_num - tp_num + model_in_num + model_out_num;
  if (tp_num <= non_tp_num) return {};

  // The permutation to move across, by the border Transposes' vote.
  for (NodeProto* t : out_tps) {
    const auto next = ir.next_nodes(*t);
    if (next.size() == 1 && next[0]->op_type() == "Transpose") return {};
  }
  for (NodeProto* t : in_tps) {
    const auto prev = ir.pre_nodes(*t);
    if (prev.size() == 1 && prev[0]->op_type() == "Transpose") return {};
  }
  std::vector<Perm> all_perms;
  std::vector<std::optional<IntShape>> all_shape;
  for (NodeProto* t : in_tps) {
    const Perm perm = attr_ints(ir, *t, "perm");
    if (!is_perm_of(perm, rank)) return {};
    all_perms.push_back(_get_inverse_perm(perm));
    all_shape.push_back(known_ishape(ir, t->output(0)));
  }
  for (NodeProto* t : out_tps) {
    const Perm perm = attr_ints(ir, *t, "perm");
    if (!is_perm_of(perm, rank)) return {};
    all_perms.push_back(perm);
    all_shape.push_back(known_ishape(ir, t->input(0)));
  }
  ordered_map<std::string, int64_t> all_perm_type;
  for (size_t k = 0; k < all_perms.size(); ++k) {
    if (!all_shape[k] || all_shape[k]->size() != rank) return {};
    if (std::count(all_shape[k]->begin(), all_shape[k]->end(), 1) <= 1) ++all_perm_type[perm_key(all_perms[k])];
    else vote_perm(all_perms[k], all_shape[k], all_perm_type);
  }
  const std::string* max_key = nullptr;
  int64_t max_num = 0;
  for (const auto& [key, count] : all_perm_type)
    if (count > max_num) {
      max_num = count;
      max_key = &key;
    }
  if (max_num <= non_tp_num) return {};
  Perm new_in_perm;
  for (size_t pos = 0, next; pos <= max_key->size(); pos = next + 1) {
    next = max_key->find(',', pos);
    if (next == std::string::npos) next = max_key->size();
    new_in_perm.push_back(std::stoll(max_key->substr(pos, next - pos)));
  }
  const Perm new_out_perm = _get_inverse_perm(new_in_perm);

  // What the rewrite takes for granted. Constants of the inner nodes keep their names and
  // their layout, so only values of one element may stay; a renamed Split output would no
  // longer name its model output; one exit tensor can hand on one model output's name.
  for (NodeProto* n : match_nodes) {
    if (n == first_node) continue;
    for (const auto& i : n->input()) {
      if (ir.consts.count(i)) {
        if (ir.get_const(i)->numel() > 1) return {};
        continue;
      }
      // Inner tensors are renamed at both ends: one from outside would lose its producer.
      const auto pre = ir.pre_nodes(i);
      if (pre.empty() || !holds(match_nodes, pre[0])) return {};
    }
  }
  // Inner tensors are renamed and change their layout: none may be a model output.
  for (NodeProto* n : match_nodes) {
    if (n == last_node) continue;
    for (const auto& o : n->output())
      if (is_model_output(ir, o)) return {};
  }
  for (const auto& o : last_node->output()) {
    int64_t named_outputs = 0;
    for (NodeProto* t : ir.next_nodes(o))
      if (t->op_type() == "Transpose" && attr_ints(ir, *t, "perm") == new_in_perm && is_model_output(ir, t->output(0)))
        ++named_outputs;
    if (named_outputs > 1) return {};
  }
  // A Transpose that cancels goes, and its readers, those in branches and bodies too, read
  // the exit tensor: a fresh name, or that of the Transpose writing a model output, which a
  // nested graph may declare itself.
  for (const auto& o : last_node->output()) {
    const std::vector<NodeProto*> readers = ir.next_nodes(o);
    for (NodeProto* named : readers)
      if (named->op_type() == "Transpose" && attr_ints(ir, *named, "perm") == new_in_perm &&
          is_model_output(ir, named->output(0)))
        for (NodeProto* tp : readers)
          if (tp->op_type() == "Transpose" && in_node_list(ir, *tp) && attr_ints(ir, *tp, "perm") == new_in_perm &&
              !bodies_can_read(ir, tp->output(0), named->output(0)))
            return {};
  }
  const AttrValue axis_attr = ir.get_attr(*first_node, "axis");
  int64_t axis = axis_attr.kind() == AttrValue::Kind::INT ? axis_attr.as_int() : 0;
  if (axis < 0) axis += static_cast<int64_t>(rank);
  if (axis < 0 || axis >= static_cast<int64_t>(rank)) return {};

  Graph g(ir);
  RuleResult res;
  ordered_map<std::string, std::string> already_fix_input;
  for (int idx = 0; idx < first_node->input_size(); ++idx) {
    const std::string _in = first_node->input(idx);
    if (auto it = already_fix_input.find(_in); it != already_fix_input.end()) {
      ir.set_input(*first_node, idx, it->second);
      continue;
    }
    if (idx == 1) continue;
    std::string new_in = oper_name_join(ir, _in, "_tp4");
    if (ir.consts.count(_in)) {
      const Tensor c = *ir.get_const(_in);
      ir.set_const(new_in, addon::nd::permute(c, c.shape(), new_in_perm));
    } else {
      const auto prev = ir.pre_nodes(_in);
      if (prev.size() == 1 && prev[0]->op_type() == "Transpose" && attr_ints(ir, *prev[0], "perm") == new_out_perm) {
        new_in = prev[0]->input(0);
        if (ir.next_nodes(*prev[0]).size() == 1 && !is_model_output(ir, prev[0]->output(0)))
          res.nodes_rm.push_back(prev[0]);
      } else {
        new_in = g.op("Transpose", {_in}, {}, std::nullopt, std::nullopt, {{"perm", AttrValue(new_in_perm)}}).name;
      }
    }
    ir.set_input(*first_node, idx, new_in);
    already_fix_input[_in] = new_in;
  }

  for (int idx = 0; idx < last_node->output_size(); ++idx) {
    const std::string _out = last_node->output(idx);
    std::string new_out = oper_name_join(ir, _out, "_tp4");
    const std::vector<NodeProto*> _next_nods = ir.next_nodes(_out);
    bool need_insert_tp_after = is_model_output(ir, _out);
    std::vector<NodeProto*> superfluous;
    for (NodeProto* tp : _next_nods) {
      if (tp->op_type() == "Transpose" && in_node_list(ir, *tp) && attr_ints(ir, *tp, "perm") == new_in_perm) {
        if (is_model_output(ir, tp->output(0))) new_out = tp->output(0);
        superfluous.push_back(tp);
      } else {
        need_insert_tp_after = true;
      }
    }
    for (NodeProto* tp : superfluous) {
      rewire_readers(ir, ir.next_nodes(*tp), tp->output(0), new_out);
      res.nodes_rm.push_back(tp);
    }
    if (need_insert_tp_after)
      g.op("Transpose", {new_out}, OpOutputs::of(_out), std::nullopt, std::nullopt, {{"perm", AttrValue(new_out_perm)}});
    ir.set_output(*last_node, idx, new_out);
  }

  _rename_sub_graph_tensors(ir, match_nodes, first_node, last_node, "_rewrite_graph");
  ir.set_attr(*first_node, "axis",
              AttrValue(static_cast<int64_t>(std::find(new_in_perm.begin(), new_in_perm.end(), axis) - new_in_perm.begin())));
  for (auto& n : g.nodes) res.nodes_add.push_back(std::move(n));
  return res;
}

}  // namespace vexo::rules_reduce
