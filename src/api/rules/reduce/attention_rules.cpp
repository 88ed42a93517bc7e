// Multi-head attention: the per-head Reshapes behind the query/key/value Split move in front of
// it, as one head-ordering Gather, one Reshape and a new Split whose parts are already split
// into heads; the per-path Transposes stay.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "api/node_kit/node_kit.h"
#include "api/rules/reduce/reduce_rules.h"
#include "api/vexo_utils/pointwise_const.h"
#include "api/vexo_utils/reshape_parts.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

const std::vector<std::string> elementwise_ops = {"Add", "Sub", "Mul", "Div"};
const std::vector<std::string> attention_ops = {"MatMul", "Softmax"};
const std::vector<std::string> data_transport_ops = {"Transpose", "Reshape"};

bool is_one_of(const std::vector<std::string>& ops, const std::string& t) {
  return std::find(ops.begin(), ops.end(), t) != ops.end();
}

bool admitted(const std::string& t) {
  return is_one_of(elementwise_ops, t) || is_one_of(attention_ops, t) || is_one_of(data_transport_ops, t);
}

struct QkvPath {
  size_t id = 0;
  std::vector<NodeProto*> nodes;
};
struct QkvInfo {
  QkvPath v, q, k;
};

size_t count_matmul(const std::vector<NodeProto*>& path) {
  return static_cast<size_t>(
      std::count_if(path.begin(), path.end(), [](const NodeProto* n) { return n->op_type() == "MatMul"; }));
}

// The value path has the fewest MatMuls (ties to the lower position); of the other two, the
// one that feeds input 0 of the first MatMul met is the query path.
QkvInfo _get_qkv_paths(const IRGraph& ir, const std::vector<std::vector<NodeProto*>>& paths) {
  std::vector<size_t> counts;
  for (const auto& p : paths) counts.push_back(count_matmul(p));
  const size_t m = *std::min_element(counts.begin(), counts.end());
  const size_t v = counts[0] == m ? 0 : counts[1] == m ? 1 : 2;
  const size_t probe = v == 0 ? 1 : 0;
  const size_t partner = v == 2 ? 1 : 2;
  const OpPatterns mm = {OpPattern::op("MatMul")};
  const std::optional<std::vector<NodeProto*>> qk_matmul = get_subgraph_nodes(ir, paths[probe], mm);
  bool probe_is_q = false;
  if (qk_matmul && !qk_matmul->empty()) {
    const std::string& m_in = (*qk_matmul)[0]->input(0);
    probe_is_q = std::any_of(paths[probe].begin(), paths[probe].end(),
                             [&](const NodeProto* n) { return n->output_size() > 0 && n->output(0) == m_in; });
  }
  const size_t q = probe_is_q ? probe : partner;
  const size_t k = probe_is_q ? partner : probe;
  return {{v, paths[v]}, {q, paths[q]}, {k, paths[k]}};
}

std::optional<QkvInfo> _get_qkv_path_nodes(const IRGraph& ir, const std::vector<NodeProto*>& qkv) {
  if (qkv.size() != 3) return std::nullopt;
  std::vector<std::vector<NodeProto*>> paths;
  // The nodes of each path as a set too: a path may run on through a long chain, which a
  // search of the list at every step would make quadratic.
  std::vector<std::unordered_set<const NodeProto*>> members;
  for (NodeProto* first : qkv) {
    std::vector<NodeProto*> path = {first};
    std::unordered_set<const NodeProto*> seen = {first};
    NodeProto* cur = first;
    while (true) {
      const std::vector<NodeProto*> next = ir.next_nodes(*cur);
      if (next.size() != 1) break;
      cur = next[0];
      // A loop back into the path would never end the walk.
      if (!admitted(cur->op_type()) || !seen.insert(cur).second) break;
      path.push_back(cur);
    }
    paths.push_back(std::move(path));
    members.push_back(std::move(seen));
  }
  for (const auto& p : paths)
    if (count_matmul(p) == 0) return std::nullopt;
  const bool has_same_subnode = std::any_of(paths[0].begin(), paths[0].end(), [&](const NodeProto* n) {
    return members[1].count(n) && members[2].count(n);
  });
  if (!has_same_subnode) return std::nullopt;
  return _get_qkv_paths(ir, paths);
}

// The path's first Reshape whose first consumer is a Transpose, with that Transpose.
std::optional<std::pair<NodeProto*, NodeProto*>> head_chain(const IRGraph& ir, const std::vector<NodeProto*>& path,
                                                            const std::string& a, const std::string& b) {
  const std::optional<std::vector<NodeProto*>> c =
      get_subgraph_nodes(ir, path, {OpPattern::op(a), OpPattern::op(b)});
  if (!c || c->size() < 2) return std::nullopt;
  return std::make_pair((*c)[0], (*c)[1]);
}

}  // namespace

// Before:  Gemm -> qkv[S,B,3E] -> Split(axis 2) -> q: [Add ->] Reshape[S,B*H,D] -> Transpose -> MatMul ...
//                                                 k: [Add ->] Reshape[S,B*H,D] -> Transpose -> MatMul ...
//                                                 v: [Add ->] Reshape[S,B*H,D] -> Transpose -> MatMul ...
// After:   Gemm -> qkv -> Gather(head order, axis 2) -> Reshape[S,B*H,3D] -> Split(D,D,D)
//                   -> q: Transpose [-> Add] -> MatMul ...   (the same for k and v)
RuleResult _p_fuse_multihead_attention_reshape_to_gather_split(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* node = nodes[0];
  if (node->op_type() != "Split" || node->output_size() != 3) return {};
  const std::vector<NodeProto*> next_nodes = ir.next_nodes(*node);
  const std::optional<QkvInfo> qkv_info = _get_qkv_path_nodes(ir, next_nodes);
  if (!qkv_info) return {};
  const QkvPath* paths[3] = {&qkv_info->q, &qkv_info->k, &qkv_info->v};

  std::pair<NodeProto*, NodeProto*> chains[3];
  IntShape tp_in[3];
  for (int p = 0; p < 3; ++p) {
    const auto c = head_chain(ir, paths[p]->nodes, "Reshape", "Transpose");
    if (!c) return {};
    chains[p] = *c;
  }
  const auto attention_tp_reshapes = head_chain(ir, qkv_info->q.nodes, "Transpose", "Reshape");
  if (!attention_tp_reshapes) return {};
  for (int p = 0; p < 3; ++p) {
    const std::optional<IntShape> s = known_ishape(ir, chains[p].second->input(0));
    if (!s) return {};
    tp_in[p] = *s;
  }
  const std::optional<IntShape> atten_shape = known_ishape(ir, attention_tp_reshapes->second->input(0));
  if (!atten_shape) return {};
  if (tp_in[0] != tp_in[1] || tp_in[0] != tp_in[2] || atten_shape->back() != tp_in[0].back()) return {};

  for (int p = 0; p < 3; ++p) {
    const std::vector<NodeProto*>& path = paths[p]->nodes;
    const auto first_rs =
        std::find_if(path.begin(), path.end(), [](const NodeProto* n) { return n->op_type() == "Reshape"; });
    // An earlier Reshape than the head chain's would keep reading the removed Split.
    if (*first_rs != chains[p].first) return {};
    for (auto it = path.begin(); it != first_rs; ++it)
      if (!is_one_of(elementwise_ops, (*it)->op_type())) return {};
  }

  const std::optional<IntShape> split_in_shape = known_ishape(ir, node->input(0));
  if (!split_in_shape) return {};
  int64_t split_axis = attr_int(ir, *node, "axis", 0);
  const int64_t rank = static_cast<int64_t>(split_in_shape->size());
  if (split_axis < 0) split_axis += rank;
  if (split_axis < 0 || split_axis >= rank) return {};
  IntShape in_s[3], out_s[3];
  for (int p = 0; p < 3; ++p) {
    const std::optional<IntShape> i = known_ishape(ir, chains[p].first->input(0));
    const std::optional<IntShape> o = known_ishape(ir, chains[p].first->output(0));
    if (!i || !o) return {};
    in_s[p] = *i;
    out_s[p] = *o;
  }
  const size_t ax = static_cast<size_t>(split_axis);
  for (int p = 0; p < 3; ++p)
    if (in_s[p].size() <= ax || out_s[p].size() <= ax) return {};
  if (out_s[0][ax] >= in_s[0][ax] || out_s[1][ax] > in_s[1][ax] || out_s[2][ax] > in_s[2][ax]) return {};

  // The projection in front: a Gemm, or a MatMul with a constant operand, past Reshapes.
  std::vector<NodeProto*> prev_nodes = ir.pre_nodes(*node);
  bool found = false;
  while (prev_nodes.size() == 1) {
    const NodeProto* prev_node = prev_nodes[0];
    if (prev_node->op_type() == "Gemm" ||
        (prev_node->op_type() == "MatMul" &&
         (ir.consts.count(prev_node->input(0)) || ir.consts.count(prev_node->input(1))))) {
      found = true;
      break;
    }
    if (prev_node->op_type() != "Reshape") break;
    prev_nodes = ir.pre_nodes(*prev_node);
  }
  if (!found) return {};

  const IntShape& q_in_s = in_s[0];
  const IntShape& q_out_s = out_s[0];
  const ReshapeParts independent_parts = seperate_independent_part_for_reshape(q_in_s, q_out_s);
  std::optional<ReshapePart> group;
  for (const ReshapePart& part : independent_parts)
    if (std::find(part.in_axes.begin(), part.in_axes.end(), split_axis) != part.in_axes.end()) group = part;
  if (!group || group->out_axes.size() != 2) return {};
  const int64_t head_size = q_out_s[static_cast<size_t>(group->out_axes[1])];
  if (head_size <= 0) return {};
  const int64_t num_head = q_in_s[ax] / head_size;
  // With the head size behind the split axis, a Split along it would mix Q, K and V channels.
  if (group->out_axes.back() != split_axis && num_head > 1) return {};
  const int64_t c = (*split_in_shape)[ax];
  if (num_head <= 0 || c % (3 * num_head) != 0) return {};
  const int64_t d = c / (3 * num_head);
  // The heads must tile each part exactly: a head size that does not divide the part's
  // channels makes the Reshape's rows straddle them, and the merged rows would mix parts.
  if (num_head * head_size != q_in_s[ax] || d != head_size) return {};

  // Every check before the first edit. The tensors from the Split to each head Transpose
  // are removed, moved behind it or re-laid: none may be a model output or feed another node.
  for (const std::string& o : node->output())
    if (is_model_output(ir, o) || ir.next_nodes(o).size() != 1) return {};
  for (int p = 0; p < 3; ++p)
    for (NodeProto* nod : paths[p]->nodes) {
      for (const std::string& o : nod->output())
        if (is_model_output(ir, o) || (nod != chains[p].second && ir.next_nodes(o).size() > 1)) return {};
      if (nod == chains[p].second) break;
    }
  // The pieces of the new Split stand for what each head Reshape read: the element-wise nodes
  // in front of it must keep its Split output's shape. A one-element constant of higher rank
  // broadcasts the data up, and behind the Transpose it would raise that tensor's rank too.
  for (int p = 0; p < 3; ++p) {
    const std::optional<IntShape> piece = known_ishape(ir, node->output(static_cast<int>(paths[p]->id)));
    if (!piece || *piece != in_s[p]) return {};
  }
  // The Split sizes and the element-wise constants.
  if (node->input_size() < 2 || node->input(1).empty()) return {};
  const std::optional<Tensor> split_sizes = ir.get_const(node->input(1));
  if (!split_sizes || split_sizes->numel() != 3) return {};
  struct Moved {
    std::vector<NodeProto*> del;
    std::vector<std::unique_ptr<NodeProto>> add;
    int feat_id = 0;
  };
  Moved moved[3];
  for (int p = 0; p < 3; ++p) {
    for (NodeProto* nod : paths[p]->nodes) {
      if (nod->op_type() == "Transpose") break;
      if (!is_one_of(elementwise_ops, nod->op_type())) continue;
      moved[p].del.push_back(nod);
      moved[p].add.push_back(std::make_unique<NodeProto>(*nod));
    }
    // Only single values commute with the Transpose and the per-head layout: every node of
    // the chain moves behind it, so each one's constant is tested, not only the first's.
    for (size_t j = 0; j < moved[p].add.size(); ++j) {
      const PointwiseConst pc = get_pointwise_const(ir, *moved[p].add[j]);
      if (!pc.const_idx || !pc.other_idx) return {};
      const std::optional<Tensor> const_tensor = ir.get_const(*pc.const_name);
      if (!const_tensor || const_tensor->numel() > 1) return {};
      if (j == 0) moved[p].feat_id = *pc.other_idx;
    }
  }

  // The head-ordering Gather and the merged Reshape.
  NodeProto* from_node = ir.pre_nodes(*node)[0];
  std::vector<int64_t> gather_index(static_cast<size_t>(c));
  for (int64_t h = 0; h < num_head; ++h)
    for (int64_t t = 0; t < 3; ++t)
      for (int64_t k = 0; k < d; ++k)
        gather_index[static_cast<size_t>((3 * h + t) * d + k)] = t * num_head * d + h * d + k;
  IntShape merge_shape = q_out_s;
  merge_shape[ax] *= 3;
  Graph g(ir);
  const std::string gather_ = g.op("Gather", {node->input(0), gather_index}, {}, std::nullopt,
                                   from_node->name() + "_2gather", {{"axis", split_axis}})
                                  .name;
  const std::string rs_ = g.op("Reshape", {gather_, merge_shape}).name;

  for (int p = 0; p < 3; ++p) {
    if (moved[p].add.empty()) continue;
    NodeProto* first = moved[p].add.front().get();
    NodeProto* last = moved[p].add.back().get();
    const std::string last_tp_out = chains[p].second->output(0);
    first->set_input(moved[p].feat_id, last_tp_out);
    // The copies in front of the last keep their tensor names, which now carry the
    // Transpose's layout (a single value keeps the shape).
    if (const std::optional<Shape> tp_shape = known_shape(ir, last_tp_out))
      for (size_t j = 0; j + 1 < moved[p].add.size(); ++j) ir.set_shape(moved[p].add[j]->output(0), *tp_shape);
    const std::string new_name = node_name_join(ir, last->name(), "output0");
    last->set_output(0, new_name);
    // The last copy writes what the Transpose wrote, and the Transpose now holds its piece of
    // the Split's input without the moved operators: the records follow the values.
    copy_par(quant_tab, new_name, last_tp_out);
    copy_par(quant_tab, last_tp_out, node->output(static_cast<int>(paths[p]->id)));
    const std::vector<NodeProto*> readers = ir.next_nodes(last_tp_out);
    for (NodeProto* r : readers)
      for (int i = 0; i < r->input_size(); ++i)
        if (r->input(i) == last_tp_out) ir.set_input(*r, i, new_name);
  }

  const std::string sizes_name = rewrite_const_input(ir, *node, 1, "_split", quant_tab);
  ir.set_const(sizes_name, Tensor(Tensor::Shape{3}, std::vector<int64_t>(3, q_out_s[ax])));
  auto new_split = std::make_unique<NodeProto>(*node);
  new_split->set_input(0, rs_);
  // The merged tensor has the head axes of the Reshape: an axis counted from the end would
  // name another one there.
  for (onnx::AttributeProto& a : *new_split->mutable_attribute())
    if (a.name() == "axis") a.set_i(split_axis);
  for (int i = 0; i < new_split->output_size(); ++i) {
    new_split->set_output(i, node_name_join(ir, new_split->name(), "output" + std::to_string(i)));
    // Each piece holds the values of the old one, in the per-head layout.
    copy_par(quant_tab, new_split->output(i), node->output(i));
  }
  for (int p = 0; p < 3; ++p)
    ir.set_input(*chains[p].second, 0, new_split->output(static_cast<int>(paths[p]->id)));

  RuleResult res;
  res.nodes_rm.push_back(node);
  for (int p = 0; p < 3; ++p) {
    res.nodes_rm.insert(res.nodes_rm.end(), moved[p].del.begin(), moved[p].del.end());
    res.nodes_rm.push_back(chains[p].first);
  }
  res.nodes_add = std::move(g.nodes);
  res.nodes_add.push_back(std::move(new_split));
  for (int p = 0; p < 3; ++p)
    for (auto& n : moved[p].add) res.nodes_add.push_back(std::move(n));
  return res;
}

}  // namespace vexo::rules_reduce
