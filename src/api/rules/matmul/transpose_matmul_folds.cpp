// Transposes around a MatMul taken by exchanging its operands: per batch, the transpose of a
// product is the product of the transposes in reverse order, (A·B)ᵀ = Bᵀ·Aᵀ.
#include "api/rules/matmul/matmul_rules.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_matmul {

using namespace vexo::rules;

namespace {

AttrValue ints(std::vector<int64_t> v) { return AttrValue(std::move(v)); }

bool has_rank(const IRGraph& ir, const std::string& name, size_t rank) {
  const std::optional<IntShape> s = known_ishape(ir, name);
  return s && s->size() == rank;
}

}  // namespace

// Before:  Transpose -> A -+
//          Transpose -> B -+-> MatMul -> Transpose(0, 1, 3, 2) -> Y
// After:   A -> Transpose(0, 1, 3, 2) -+
//          B -> Transpose(0, 1, 3, 2) -+-> MatMul(Bᵀ, Aᵀ) -> Y
// The front Transposes stay: each new one reads its output and a later rule may merge them.
RuleResult _p_fuse_transpose_transpose_matmul_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  (void)quant_tab;
  NodeProto* prev_left_transpose = nodes[0];
  NodeProto* n_matmul = nodes[1];
  NodeProto* last_transpose = nodes[2];
  need_inputs(*n_matmul, 2);
  const std::vector<int64_t> perm_param_want = {0, 1, 3, 2};
  if (ir.next_nodes(*n_matmul).size() > 1) return {};
  if (prev_left_transpose->output(0) != n_matmul->input(0)) return {};
  const std::vector<NodeProto*> right = ir.pre_nodes(n_matmul->input(1));
  if (right.size() != 1) return {};
  NodeProto* prev_right_transpose = right[0];
  if (prev_right_transpose->op_type() != "Transpose") return {};
  if (attr_ints(ir, *last_transpose, "perm") != perm_param_want) return {};
  // The MatMul's output takes the place of the trailing Transpose's, which is then gone.
  if (is_model_output(ir, last_transpose->output(0))) return {};
  // The new Transposes swap the last two of four axes.
  if (!has_rank(ir, n_matmul->input(0), 4) || !has_rank(ir, n_matmul->input(1), 4)) return {};
  const std::optional<Shape> out_shape = known_shape(ir, last_transpose->output(0));
  if (!out_shape) return {};

  Graph g(ir);
  const std::string left_t =
      g.op("Transpose", {prev_left_transpose->output(0)}, {}, std::nullopt, std::nullopt, {{"perm", ints(perm_param_want)}})
          .name;
  n_matmul->set_input(1, left_t);
  const std::string right_t =
      g.op("Transpose", {prev_right_transpose->output(0)}, {}, std::nullopt, std::nullopt, {{"perm", ints(perm_param_want)}})
          .name;
  n_matmul->set_input(0, right_t);
  ir.set_shape(n_matmul->output(0), *out_shape);
  const std::vector<NodeProto*> next_ops = ir.next_nodes(last_transpose->output(0));
  rewire_readers(ir, next_ops, last_transpose->output(0), n_matmul->output(0));
  RuleResult res;
  res.nodes_rm = {last_transpose};
  for (auto& n : g.nodes) res.nodes_add.push_back(std::move(n));
  return res;
}

// Before:  X -> Transpose(p_in) -+
//          B --------------------+-> MatMul -> Transpose(p_out) -> Y
// After:   B -> Transpose(p_out) -+
//          X --------------------+-> MatMul -> Y
// Both Transposes swap the last two axes and p_out undoes p_in on the batch axes; a
// constant B is transposed once here instead.
RuleResult _p_fuse_transpose_matmul_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  (void)quant_tab;
  NodeProto* matmul = nodes[0];
  NodeProto* transpose_1 = nodes[1];
  NodeProto* transpose_0 = nullptr;
  int tp_idx = 0;
  for (int i = 0; i < matmul->input_size() && i < 2; ++i) {
    const std::string& in = matmul->input(i);
    if (ir.consts.count(in) || is_model_input(ir, in)) continue;
    const std::vector<NodeProto*> pre = ir.pre_nodes(in);
    if (!pre.empty() && pre[0]->op_type() == "Transpose") {
      transpose_0 = pre[0];
      tp_idx = i;
      break;
    }
  }
  if (!transpose_0) return {};
  const int another_in_idx = 1 - tp_idx;
  const std::string other = matmul->input(another_in_idx);
  const bool matmul_not_model_output = !is_model_output(ir, matmul->output(0));
  const bool matmul_has_only_one_next_node = ir.next_nodes(*matmul).size() == 1;
  std::optional<size_t> rank;
  bool matmul_input_same_dim = true;
  for (const std::string& name : {matmul->input(0), matmul->input(1), matmul->output(0)}) {
    const std::optional<IntShape> s = known_ishape(ir, name);
    const size_t r = s ? s->size() : 0;
    if (rank && *rank != r) matmul_input_same_dim = false;
    rank = r;
  }
  const bool less_op_after_fuse = ir.next_nodes(*transpose_1).size() == 1 || ir.consts.count(other) > 0;
  if (!matmul_not_model_output || !matmul_has_only_one_next_node || !matmul_input_same_dim || !less_op_after_fuse)
    return {};
  const int64_t ndim = static_cast<int64_t>(*rank);
  if (ndim < 2) return {};
  const std::vector<int64_t> perm_in = attr_ints(ir, *transpose_0, "perm");
  const std::vector<int64_t> perm_out = attr_ints(ir, *transpose_1, "perm");
  const std::vector<int64_t> need_last_2_dim = {ndim - 1, ndim - 2};
  auto last_two = [](const std::vector<int64_t>& p) {
    return p.size() < 2 ? std::vector<int64_t>{} : std::vector<int64_t>(p.end() - 2, p.end());
  };
  if (last_two(perm_in) != need_last_2_dim || last_two(perm_out) != need_last_2_dim) return {};
  const std::vector<int64_t> fisrt_nd_perm_in(perm_in.begin(), perm_in.end() - 2);
  std::vector<int64_t> fisrt_nd_perm_in_inverse(fisrt_nd_perm_in.size(), -1);
  for (size_t i = 0; i < fisrt_nd_perm_in.size(); ++i) {
    const int64_t p = fisrt_nd_perm_in[i];
    if (p < 0 || p >= static_cast<int64_t>(fisrt_nd_perm_in.size())) return {};
    fisrt_nd_perm_in_inverse[static_cast<size_t>(p)] = static_cast<int64_t>(i);
  }
  if (fisrt_nd_perm_in_inverse != std::vector<int64_t>(perm_out.begin(), perm_out.end() - 2)) return {};

  auto new_matmul = std::make_unique<NodeProto>(*matmul);
  const std::string new_in_name = oper_name_join(ir, other, "_tp");
  std::unique_ptr<NodeProto> new_tp;
  if (ir.consts.count(other)) {
    ir.set_const(new_in_name, transpose_const(*ir.get_const(other), perm_out));
  } else {
    new_tp = std::make_unique<NodeProto>();
    new_tp->set_op_type("Transpose");
    new_tp->set_name(new_in_name);
    new_tp->add_input(other);
    new_tp->add_output(new_in_name);
    *new_tp->add_attribute() = ints(perm_out).make_attribute("perm");
  }
  new_matmul->set_input(tp_idx, new_in_name);
  new_matmul->set_input(another_in_idx, transpose_0->input(0));
  new_matmul->set_output(0, transpose_1->output(0));
  RuleResult res;
  res.nodes_rm = nodes;
  // The input Transpose stays while anything else reads it, the new Transpose included.
  if (ir.next_nodes(*transpose_0).size() == 1 && other != transpose_0->output(0) &&
      !is_model_output(ir, transpose_0->output(0)))
    res.nodes_rm.push_back(transpose_0);
  res.nodes_add.push_back(std::move(new_matmul));
  if (new_tp) res.nodes_add.push_back(std::move(new_tp));
  return res;
}

}  // namespace vexo::rules_matmul
