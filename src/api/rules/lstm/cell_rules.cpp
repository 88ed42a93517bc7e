// One time step of an LSTM that a TensorFlow export unrolled into Squeeze, Concat, Gemm (or
// MatMul), Split, Sigmoid, Tanh, Mul, Add and Unsqueeze nodes, as one ONNX LSTM of sequence
// length 1 with its weights rebuilt from the gate blocks. The chains are matched by position
// in the node list, so each rule finds its roles by op type and producers and confirms the
// links and sizes it relies on before it builds anything.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "api/node_kit/node_kit.h"
#include "api/rules/lstm/lstm_rules.h"
#include "api/vexo_utils/numeric.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_lstm {

using namespace vexo::rules;

namespace {

// onnxruntime runs no float64 LSTM: a chain over such data stays as it is.
bool float64_chain(const IRGraph& ir, const Nodes& nodes) {
  for (const NodeProto* n : nodes)
    if (n->output_size() > 0 && ir.get_dtype(n->output(0)) == DType::DOUBLE) return true;
  return false;
}

// The order of the four gate blocks along the last axis of an exported kernel. TensorFlow's
// fused cell stores i, c(j), f, o; the cell with a recurrent MatMul stores i, f, c, o.
enum class GateOrder { icfo, ifco };

// Source block index of each ONNX gate, in ONNX's order i, o, f, c.
std::array<int64_t, 4> onnx_blocks(GateOrder from) {
  return from == GateOrder::icfo ? std::array<int64_t, 4>{0, 3, 2, 1} : std::array<int64_t, 4>{0, 3, 1, 2};
}

// A [rows, 4H] kernel (or [4H] bias, taken as [1, 4H]) with its gate blocks in ONNX's order;
// `transpose` gives [1, 4H, rows], the LSTM's W or R layout, else [1, 4H]. The element type
// is kept. nullopt when the last axis does not divide by four.
std::optional<Tensor> onnx_gates(const Tensor& t, GateOrder from, bool transpose) {
  Tensor::Shape s = t.shape();
  if (s.size() == 1) s.insert(s.begin(), 1);
  if (s.size() != 2 || s[1] % 4 != 0) return std::nullopt;
  const int64_t rows = s[0], cols = s[1], h = cols / 4;
  const size_t item = t.itemsize();
  const std::array<int64_t, 4> blocks = onnx_blocks(from);
  Tensor out(t.dtype(), transpose ? Tensor::Shape{1, cols, rows} : Tensor::Shape{1, cols});
  const std::byte* src = t.bytes();
  std::byte* dst = out.bytes();
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t g = 0; g < 4; ++g)
      for (int64_t k = 0; k < h; ++k) {
        const int64_t from_col = blocks[static_cast<size_t>(g)] * h + k, to_col = g * h + k;
        const int64_t at = transpose ? to_col * rows + r : r * cols + to_col;
        std::memcpy(dst + static_cast<size_t>(at) * item, src + static_cast<size_t>(r * cols + from_col) * item, item);
      }
  return out;
}

// The LSTM bias [1, 8H]: the input-side blocks (forget block plus `ft_bias`, one value or one
// per unit) followed by a zero recurrent bias, in the bias's own type (an LSTM takes X, W, R
// and B in one type). nullopt for a bias that is no real array or an `ft_bias` that does not fit.
std::optional<Tensor> onnx_bias(const Tensor& b, GateOrder from, const std::optional<Tensor>& ft_bias) {
  if (!utils_num::is_real(b.dtype())) return std::nullopt;
  const std::optional<Tensor> ordered = onnx_gates(b, from, false);
  if (!ordered) return std::nullopt;
  std::vector<double> v = utils_num::to_doubles(*ordered);
  const size_t h = v.size() / 4;
  DType sum_type = b.dtype();
  if (ft_bias) {
    if (!utils_num::is_real(ft_bias->dtype())) return std::nullopt;
    const std::vector<double> f = utils_num::to_doubles(*ft_bias);
    if (f.size() != 1 && f.size() != h) return std::nullopt;
    sum_type = fold_type(b.dtype(), ft_bias->dtype());
    for (size_t k = 0; k < v.size(); ++k) {
      if (k / h == 2) v[k] += f[f.size() == 1 ? 0 : k % h];  // f is ONNX's third gate
      v[k] = utils_num::round_to(sum_type, v[k]);
    }
  }
  v.resize(2 * v.size(), 0.0);
  return utils_num::from_doubles(v, {1, static_cast<int64_t>(v.size())}, b.dtype());
}

// A Gemm that computes A·B + C as written: anything else the kernel layout does not describe.
bool plain_gemm(const IRGraph& ir, const NodeProto& gemm) {
  for (const char* t : {"transA", "transB"}) {
    const AttrValue v = ir.get_attr(gemm, t);
    if (!v.is_none() && (v.kind() != AttrValue::Kind::INT || v.as_int() != 0)) return false;
  }
  for (const char* s : {"alpha", "beta"}) {
    const AttrValue v = ir.get_attr(gemm, s);
    if (!v.is_none() && v.as_float() != 1.0) return false;
  }
  return true;
}

bool is_op(const NodeProto* n, const char* type) { return n && n->op_type() == type; }

// The one node reading `t`, or null.
NodeProto* sole_reader(IRGraph& ir, const std::string& t) {
  const std::vector<NodeProto*>& readers = ir.next_nodes(t);
  return readers.size() == 1 ? readers[0] : nullptr;
}

// The one node writing `t`, or null.
NodeProto* sole_writer(const IRGraph& ir, const std::string& t) {
  const std::vector<NodeProto*> writers = ir.pre_nodes(t);
  return writers.size() == 1 ? writers[0] : nullptr;
}

// Whether `t` is `from` itself or `from` through one Reshape, which keeps the values.
bool same_or_reshaped(const IRGraph& ir, const std::string& t, const std::string& from) {
  if (t == from) return true;
  const NodeProto* rs = sole_writer(ir, t);
  return is_op(rs, "Reshape") && rs->input_size() > 0 && rs->input(0) == from;
}

// Whether the gates meet as an LSTM step has them: the new cell state `ct` adds the forget
// product to input gate times candidate, the new hidden state `out_mul` takes the tanh of that
// cell state, and the step's output `tail` holds that hidden state. The op types alone, as
// the chain is matched, also fit other sums and products that no LSTM computes.
bool state_wired(const IRGraph& ir, const NodeProto& i_gate, const NodeProto& c_gate, const NodeProto& forget_mul,
                 const NodeProto& ct, const NodeProto& out_mul, const NodeProto& tail) {
  if (ct.input_size() != 2 || out_mul.input_size() != 2 || tail.input_size() < 1) return false;
  const std::string& f_prod = forget_mul.output(0);
  if (ct.input(0) != f_prod && ct.input(1) != f_prod) return false;
  const NodeProto* ic = sole_writer(ir, ct.input(0) == f_prod ? ct.input(1) : ct.input(0));
  if (!is_op(ic, "Mul") || ic->input_size() != 2) return false;
  const std::string &i_out = i_gate.output(0), &c_out = c_gate.output(0);
  if (!((ic->input(0) == i_out && ic->input(1) == c_out) || (ic->input(0) == c_out && ic->input(1) == i_out)))
    return false;
  const NodeProto* tanh = sole_writer(ir, out_mul.input(1));
  if (!is_op(tanh, "Tanh") || !same_or_reshaped(ir, tanh->input(0), ct.output(0))) return false;
  return same_or_reshaped(ir, tail.input(0), out_mul.output(0));
}

// Whether the Split cuts the gate pre-activations into four blocks of H in `order` and each
// reaches its role: the candidate a Tanh, the forget gate (through the Add of the forget
// constant, if any) a Sigmoid that `forget_mul` reads first, the output gate a Sigmoid that
// `out_mul` reads first. The weights are reordered by that assumption. `forget_add` gets the
// Add of the forget constant, or null; an Add of anything but a constant is no such Add.
// The gates must then meet in `ct`, `out_mul` and `tail` as `state_wired` checks.
bool gates_wired(IRGraph& ir, const NodeProto& split, GateOrder order, int64_t h, const NodeProto& forget_mul,
                 const NodeProto& out_mul, const NodeProto& ct, const NodeProto& tail, NodeProto*& forget_add) {
  forget_add = nullptr;
  if (split.output_size() != 4) return false;
  for (const std::string& out : split.output()) {
    const std::optional<IntShape> s = known_ishape(ir, out);
    if (!s || s->empty() || s->back() != h) return false;
  }
  const int f_at = order == GateOrder::icfo ? 2 : 1, c_at = order == GateOrder::icfo ? 1 : 2;
  NodeProto* i_gate = sole_reader(ir, split.output(0));
  NodeProto* c_gate = sole_reader(ir, split.output(c_at));
  NodeProto* f_gate = sole_reader(ir, split.output(f_at));
  NodeProto* o_gate = sole_reader(ir, split.output(3));
  if (is_op(f_gate, "Add")) {
    forget_add = f_gate;
    const std::string& f_block = split.output(f_at);
    if (forget_add->input_size() != 2 || forget_add->input(0) == forget_add->input(1)) return false;
    if (!ir.get_const(forget_add->input(0) == f_block ? forget_add->input(1) : forget_add->input(0))) return false;
    f_gate = sole_reader(ir, f_gate->output(0));
  }
  if (!is_op(i_gate, "Sigmoid") || !is_op(c_gate, "Tanh") || !is_op(f_gate, "Sigmoid") || !is_op(o_gate, "Sigmoid"))
    return false;
  return forget_mul.input(0) == f_gate->output(0) && out_mul.input(0) == o_gate->output(0) &&
         state_wired(ir, *i_gate, *c_gate, forget_mul, ct, out_mul, tail);
}

Tensor::Shape with_lead_1(const IntShape& s) {
  Tensor::Shape out{1};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

int64_t shape_numel(const IntShape& s) {
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

}  // namespace

// Before:  x -> Squeeze -> Concat(·, h) -> Gemm(K, b) -> Split -> i, c, f, o
//            c_new = Sigmoid(f + 1)·c + Sigmoid(i)·Tanh(c);  h_new = Sigmoid(o)·Tanh(c_new) -> Unsqueeze -> y
// After:   LSTM(x, W, R, B, 1, h, c) -> Y, Y_h, Y_c -> Reshapes writing y, h_new, c_new
//          (h and c as constants in the first step, else Reshapes of the previous step's)
RuleResult _p_replace_lstm_union(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  if (nodes.size() < 15 || float64_chain(ir, nodes)) return {};
  const std::optional<IntShape> output_shape = known_ishape(ir, nodes[14]->output(0));
  if (!output_shape) return {};
  const int64_t hidden_size = output_shape->back();

  NodeProto* concat_node = nullptr;
  std::optional<IntShape> input_shape;
  std::optional<Tensor> hidden_state;
  for (NodeProto* n : nodes) {
    if (n->op_type() != "Concat") continue;
    concat_node = n;
    input_shape = known_ishape(ir, n->input(0));
    if (!input_shape || n->input_size() != 2) return {};
    hidden_state = ir.get_const(n->input(1));
  }
  if (!concat_node) return {};

  NodeProto* ct_node = nullptr;
  for (NodeProto* n : nodes) {
    if (n->op_type() != "Add") continue;
    const Nodes pre = ir.pre_nodes(*n);
    if (pre.size() > 1 && is_op(pre[0], "Mul") && is_op(pre[1], "Mul")) ct_node = n;
  }
  if (!ct_node) return {};

  NodeProto* mul_it_ct_node = nullptr;
  std::optional<Tensor> cell_state;
  for (NodeProto* n : nodes) {
    if (n->op_type() != "Mul") continue;
    const Nodes pre = ir.pre_nodes(*n);
    if (pre.size() > 1 && is_op(pre[0], "Sigmoid") && !is_op(pre[1], "Tanh")) mul_it_ct_node = n;
    if (pre.size() == 1) {
      mul_it_ct_node = n;
      if (is_op(pre[0], "Sigmoid") && n->input_size() > 1) cell_state = ir.get_const(n->input(1));
    }
  }
  if (!mul_it_ct_node || mul_it_ct_node->input_size() < 2) return {};

  NodeProto* gemm = nullptr;
  for (NodeProto* n : nodes)
    if (n->op_type() == "Gemm") gemm = n;
  if (!gemm || gemm->input_size() < 3) return {};
  const std::optional<Tensor> gemm_b = ir.get_const(gemm->input(1)), gemm_c = ir.get_const(gemm->input(2));
  if (!gemm_b || !gemm_c) return {};
  const int64_t input_size = input_shape->back();
  // The kernel must be [I + H, 4H] for the step's input and hidden sizes, the bias 4H long;
  // otherwise the LSTM built from them is undefined.
  if (gemm_b->ndim() != 2 || gemm_b->shape()[0] <= input_size) return {};
  if (gemm_b->shape() != Tensor::Shape{input_size + hidden_size, 4 * hidden_size}) return {};
  if (gemm_c->numel() != 4 * hidden_size || gemm_c->ndim() > 2 || !plain_gemm(ir, *gemm)) return {};

  // The run is matched by position: the step input must reach the Gemm through the Concat,
  // and nothing outside the step may read a tensor that goes with it.
  NodeProto* squeeze = nodes[0];
  if (squeeze->op_type() != "Squeeze" || concat_node->input(0) != squeeze->output(0)) return {};
  if (gemm->input(0) != concat_node->output(0)) return {};
  NodeProto* split = sole_reader(ir, gemm->output(0));
  if (!is_op(split, "Split") || std::find(nodes.begin(), nodes.end(), split) == nodes.end()) return {};
  NodeProto* forget_add = nullptr;
  if (!gates_wired(ir, *split, GateOrder::icfo, hidden_size, *mul_it_ct_node, *nodes[13], *ct_node, *nodes[14],
                   forget_add)) return {};
  // The forget constant, on either side of its Add: a constant left out of the bias would
  // change every step's forget gate.
  std::optional<Tensor> ft_bias;
  if (forget_add) {
    if (std::find(nodes.begin(), nodes.end(), forget_add) == nodes.end()) return {};
    ft_bias = ir.get_const(forget_add->input(1));
    if (!ft_bias) ft_bias = ir.get_const(forget_add->input(0));
    // One value, or one per unit along the last axis: another layout adds per batch row.
    if (ft_bias->numel() != 1 && (ft_bias->ndim() == 0 || ft_bias->shape().back() != hidden_size)) return {};
  }
  const std::optional<IntShape> x_shape = known_ishape(ir, squeeze->input(0));
  const IntShape& batch_h = *input_shape;  // [batch, I]
  if (!x_shape || *x_shape != with_lead_1(batch_h) || batch_h.size() != 2) return {};
  const IntShape state_shape{batch_h[0], hidden_size};
  if (shape_numel(*output_shape) != shape_numel(state_shape)) return {};
  const std::optional<IntShape> output_c_shape = known_ishape(ir, ct_node->output(0));
  if (!output_c_shape || shape_numel(*output_c_shape) != shape_numel(state_shape)) return {};
  // The new hidden state keeps its own shape: a broadcast forget constant may give the cell
  // state a leading 1 that the hidden state does not have.
  const std::optional<IntShape> output_h_shape = known_ishape(ir, nodes[13]->output(0));
  if (!output_h_shape || shape_numel(*output_h_shape) != shape_numel(state_shape)) return {};
  const std::string& y_out = nodes[14]->output(0);
  const std::string& h_out = nodes[13]->output(0);
  const std::string& c_out = ct_node->output(0);
  if (!read_only_among(ir, nodes, {y_out, h_out, c_out})) return {};

  // A constant hidden state needs a constant cell state beside it: nothing else defines the
  // first step's cell.
  if (hidden_state && !cell_state) return {};
  std::optional<IntShape> h_prev_shape, c_prev_shape;
  if (hidden_state) {
    if (IntShape(hidden_state->shape()) != state_shape || IntShape(cell_state->shape()) != state_shape) return {};
  } else {
    // The previous states come from outside the step: the step's own tensors go with it.
    for (const NodeProto* n : nodes)
      for (const std::string& o : n->output())
        if (o == concat_node->input(1) || o == mul_it_ct_node->input(1)) return {};
    h_prev_shape = known_ishape(ir, concat_node->input(1));
    c_prev_shape = known_ishape(ir, mul_it_ct_node->input(1));
    if (!h_prev_shape || !c_prev_shape || shape_numel(*h_prev_shape) != shape_numel(state_shape) ||
        shape_numel(*c_prev_shape) != shape_numel(state_shape))
      return {};
  }

  // Rows of the step input first, then those of the hidden state.
  const size_t row = static_cast<size_t>(4 * hidden_size) * gemm_b->itemsize();
  const Tensor w = Tensor::from_bytes(gemm_b->dtype(), {input_size, 4 * hidden_size}, gemm_b->bytes(),
                                      static_cast<size_t>(input_size) * row);
  const Tensor r = Tensor::from_bytes(gemm_b->dtype(), {hidden_size, 4 * hidden_size},
                                      gemm_b->bytes() + static_cast<size_t>(input_size) * row,
                                      static_cast<size_t>(hidden_size) * row);
  const std::optional<Tensor> new_w = onnx_gates(w, GateOrder::icfo, true);
  const std::optional<Tensor> new_r = onnx_gates(r, GateOrder::icfo, true);
  const std::optional<Tensor> new_b = onnx_bias(*gemm_c, GateOrder::icfo, ft_bias);
  if (!new_w || !new_r || !new_b) return {};

  // One step for each sequence of the batch (the LSTM wants one length per sequence).
  const Tensor seq_lens({batch_h[0]}, std::vector<int32_t>(static_cast<size_t>(batch_h[0]), 1));
  Graph g(ir);
  OpInput init_h, init_c;
  if (hidden_state) {
    init_h = hidden_state->reshape(with_lead_1(state_shape));
    init_c = cell_state->reshape(with_lead_1(state_shape));
  } else {
    init_h = g.op("Reshape", {concat_node->input(1), with_lead_1(state_shape)}).name;
    init_c = g.op("Reshape", {mul_it_ct_node->input(1), with_lead_1(state_shape)}).name;
  }
  const OpResult lstm =
      g.op("LSTM",
           {squeeze->input(0), *new_w, *new_r, *new_b, seq_lens, init_h, init_c},
           OpOutputs::n(3), std::nullopt, node_name_join(ir, concat_node->name(), "_2lstm"),
           {{"direction", std::string("forward")}, {"hidden_size", AttrValue(hidden_size)}});
  g.op("Reshape", {lstm.names[0], *output_shape}, OpOutputs::of(y_out));
  g.op("Reshape", {lstm.names[1], *output_h_shape}, OpOutputs::of(h_out));
  g.op("Reshape", {lstm.names[2], *output_c_shape}, OpOutputs::of(c_out));
  return {nodes, std::move(g.nodes)};
}

// Before:  the cell of _p_replace_lstm_union with a Reshape after the new cell state and one
//          before the Unsqueeze
// After:   the same LSTM; the two Reshapes stay, reading the tensors under their old names
RuleResult _p_replace_lstm_union_with_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  Nodes process_nodes;
  for (NodeProto* n : nodes)
    if (n->op_type() != "Reshape") process_nodes.push_back(n);
  return _p_replace_lstm_union(ir, process_nodes, quant_tab);
}

// Before:  x -> [Squeeze] -> Gemm(W, b | h·R) [-> Add(b)] -> Split -> i, f, c, o
//            c_new = Sigmoid(f)·c + Sigmoid(i)·Tanh(c);  h_new = Sigmoid(o)·Tanh(c_new) -> Unsqueeze -> y
//            h_prev -> MatMul(R)     the first step's MatMul is the next step's, and stays
// After:   Reshape(x, [1, 1, I]) -> LSTM(W, R, B, 1, h, c) -> Reshapes writing y, h_new, c_new
//          (first step: h zeros, c the constant; later: Reshapes of the previous state)
RuleResult _p_replace_lstm_union2(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  if (float64_chain(ir, nodes)) return {};
  Nodes remove_nodes;
  for (NodeProto* n : nodes)
    if (n->op_type() != "Squeeze" && n->op_type() != "Reshape") remove_nodes.push_back(n);

  NodeProto* input_node = nullptr;
  std::string x;
  for (NodeProto* n : nodes)
    if (n->op_type() == "Squeeze") {
      input_node = n;
      break;
    }
  if (!input_node)
    for (NodeProto* n : nodes)
      if (n->op_type() == "Gemm") {
        const Nodes pre = ir.pre_nodes(*n);
        if (pre.empty()) return {};
        input_node = pre[0];
        break;
      }
  if (!input_node) return {};
  x = input_node->output(0);
  const std::optional<IntShape> x_shape = known_ishape(ir, x);
  if (!x_shape || x_shape->empty()) return {};
  const int64_t input_size = x_shape->back();

  NodeProto* matmul_node = nullptr;
  std::optional<Tensor> r;
  for (NodeProto* n : nodes)
    if (n->op_type() == "MatMul") {
      matmul_node = n;
      r = n->input_size() > 1 ? ir.get_const(n->input(1)) : std::nullopt;
      if (!r) return {};
    }
  if (!matmul_node) return {};
  // The recurrent product is not the step's input.
  if (matmul_node->output_size() > 0 && matmul_node->output(0) == x) return {};

  NodeProto* gemm_node = nullptr;
  std::optional<Tensor> w, b;
  for (NodeProto* n : nodes) {
    if (n->op_type() != "Gemm") continue;
    gemm_node = n;
    w = n->input_size() > 1 ? ir.get_const(n->input(1)) : std::nullopt;
    b = n->input_size() > 2 ? ir.get_const(n->input(2)) : std::nullopt;
    if (!b)
      for (NodeProto* a : nodes)
        if (a->op_type() == "Add") {
          if (a->input_size() > 1) b = ir.get_const(a->input(1));
          break;
        }
    if (!w || !b) return {};
    if (w->ndim() != 2 || r->ndim() != 2 || b->ndim() != 2) return {};
    if (w->shape()[1] != b->shape()[1] || w->shape()[1] != r->shape()[1]) return {};
  }
  if (!gemm_node) return {};

  std::optional<Tensor> init_c;
  NodeProto* mul_ft_ct_node = nullptr;
  for (NodeProto* n : nodes) {
    if (n->op_type() != "Mul") continue;
    const Nodes pre = ir.pre_nodes(*n);
    if (pre.size() >= 2) {
      if (is_op(pre[0], "Sigmoid") && (is_op(pre[1], "Add") || is_op(pre[1], "Reshape"))) mul_ft_ct_node = n;
    } else if (pre.size() == 1) {
      init_c = n->input_size() > 1 ? ir.get_const(n->input(1)) : std::nullopt;
      if (is_op(pre[0], "Sigmoid") && init_c) mul_ft_ct_node = n;
    }
  }
  if (!mul_ft_ct_node) return {};

  NodeProto* mul_ot_h_node = nullptr;
  for (NodeProto* n : nodes) {
    if (n->op_type() != "Mul") continue;
    const Nodes pre = ir.pre_nodes(*n);
    if (pre.size() >= 2 && is_op(pre[0], "Sigmoid") && is_op(pre[1], "Tanh")) mul_ot_h_node = n;
  }
  if (!mul_ot_h_node) return {};

  NodeProto* ct_node = nullptr;
  for (NodeProto* n : nodes) {
    if (n->op_type() != "Add") continue;
    const Nodes pre = ir.pre_nodes(*n);
    if (pre.size() >= 2 && is_op(pre[0], "Mul") && is_op(pre[1], "Mul")) ct_node = n;
  }
  if (!ct_node) return {};

  NodeProto* unsqueeze_node = nullptr;
  for (NodeProto* n : nodes)
    if (n->op_type() == "Unsqueeze") unsqueeze_node = n;
  if (!unsqueeze_node) return {};
  const std::optional<IntShape> output_shape = known_ishape(ir, unsqueeze_node->output(0));
  if (!output_shape || output_shape->empty()) return {};
  const int64_t hidden_size = output_shape->back();

  // The sizes the LSTM is built from must agree: W [I, 4H], R [H, 4H], a step of batch 1
  // (the input is brought to [1, 1, I]), and known state shapes.
  if (w->shape()[1] % 4 != 0 || w->shape()[1] != 4 * hidden_size) return {};
  if (w->shape()[0] != input_size || r->shape()[0] != hidden_size || b->shape()[0] != 1) return {};
  if (shape_numel(*x_shape) != input_size || shape_numel(*output_shape) != hidden_size) return {};
  if (!plain_gemm(ir, *gemm_node) || gemm_node->input(0) != x) return {};
  NodeProto* split = sole_reader(ir, gemm_node->output(0));
  if (is_op(split, "Add")) split = sole_reader(ir, split->output(0));
  if (!is_op(split, "Split") || std::find(nodes.begin(), nodes.end(), split) == nodes.end()) return {};
  NodeProto* forget_add = nullptr;
  if (!gates_wired(ir, *split, GateOrder::ifco, hidden_size, *mul_ft_ct_node, *mul_ot_h_node, *ct_node,
                   *unsqueeze_node, forget_add)) return {};
  const std::optional<IntShape> output_c_shape = known_ishape(ir, ct_node->output(0));
  if (!output_c_shape || shape_numel(*output_c_shape) != hidden_size) return {};
  const std::optional<IntShape> output_h_shape = known_ishape(ir, mul_ot_h_node->output(0));
  if (!output_h_shape || shape_numel(*output_h_shape) != hidden_size) return {};
  const bool first_step = init_c.has_value() && mul_ft_ct_node->input_size() > 1 &&
                          ir.get_const(mul_ft_ct_node->input(1)).has_value();
  std::optional<IntShape> h_prev_shape, c_prev_shape;
  if (first_step) {
    // The MatMul is the next step's: it reads this step's new hidden state.
    if (init_c->numel() != hidden_size || matmul_node->input(0) != mul_ot_h_node->output(0)) return {};
    remove_nodes.erase(std::find(remove_nodes.begin(), remove_nodes.end(), matmul_node));
  } else {
    const auto& gin = gemm_node->input();
    if (std::find(gin.begin(), gin.end(), matmul_node->output(0)) == gin.end()) return {};
    // The previous states come from outside the step: the step's own tensors go with it.
    for (const NodeProto* n : remove_nodes)
      for (const std::string& o : n->output())
        if (o == matmul_node->input(0) || o == mul_ft_ct_node->input(1)) return {};
    h_prev_shape = known_ishape(ir, matmul_node->input(0));
    c_prev_shape = known_ishape(ir, mul_ft_ct_node->input(1));
    if (!h_prev_shape || !c_prev_shape || shape_numel(*h_prev_shape) != hidden_size || shape_numel(*c_prev_shape) != hidden_size)
      return {};
  }
  const std::string& y_out = unsqueeze_node->output(0);
  const std::string& h_out = mul_ot_h_node->output(0);
  const std::string& c_out = ct_node->output(0);
  if (!read_only_among(ir, remove_nodes, {y_out, h_out, c_out})) return {};

  const std::optional<Tensor> new_w = onnx_gates(*w, GateOrder::ifco, true);
  const std::optional<Tensor> new_r = onnx_gates(*r, GateOrder::ifco, true);
  const std::optional<Tensor> new_b = onnx_bias(*b, GateOrder::ifco, std::nullopt);
  if (!new_w || !new_r || !new_b) return {};

  Graph g(ir);
  const std::string rs1 = g.op("Reshape", {x, std::vector<int64_t>{1, 1, input_size}}).name;
  OpInput init_h_in, init_c_in;
  // The states of a batch-1 step, as the LSTM takes them: [1, 1, H].
  const Tensor::Shape state_shape{1, 1, hidden_size};
  if (first_step) {
    Tensor zeros(init_c->dtype(), state_shape);
    std::memset(zeros.bytes(), 0, zeros.nbytes());
    init_h_in = zeros;
    init_c_in = init_c->reshape(state_shape);
  } else {
    init_h_in = g.op("Reshape", {matmul_node->input(0), state_shape}).name;
    init_c_in = g.op("Reshape", {mul_ft_ct_node->input(1), state_shape}).name;
  }
  const OpResult lstm =
      g.op("LSTM", {rs1, *new_w, *new_r, *new_b, Tensor({1}, std::vector<int32_t>{1}), init_h_in, init_c_in},
           // The first step is named after the next step's MatMul, which that step's LSTM
           // is named after too: the second takes a free variant.
           OpOutputs::n(3), std::nullopt, node_name_join(ir, matmul_node->name(), "_2lstm"),
           {{"direction", std::string("forward")}, {"hidden_size", AttrValue(hidden_size)}});
  g.op("Reshape", {lstm.names[0], *output_shape}, OpOutputs::of(y_out));
  g.op("Reshape", {lstm.names[1], *output_h_shape}, OpOutputs::of(h_out));
  g.op("Reshape", {lstm.names[2], *output_c_shape}, OpOutputs::of(c_out));
  return {remove_nodes, std::move(g.nodes)};
}

// Before:  h_prev -> MatMul(R) -> Gemm(x, W, ·) -> ... the cell of _p_replace_lstm_union2,
//          matched from the Gemm
// After:   what _p_replace_lstm_union2 makes of the MatMul and the matched nodes
RuleResult _p_replace_lstm_union2_without_matmul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  // A list of its own: the matched one stays as the pass gave it.
  Nodes proc_nodes(nodes.begin(), nodes.end());
  bool found = false;
  for (const NodeProto* n : nodes) {
    if (n->op_type() != "Gemm") continue;
    for (NodeProto* pre_n : ir.pre_nodes(*n))
      // A MatMul that writes the Gemm's data (an input projection) is not the recurrent one.
      if (pre_n->op_type() == "MatMul" && !(n->input_size() > 0 && pre_n->output_size() > 0 &&
                                             pre_n->output(0) == n->input(0))) {
        proc_nodes.insert(proc_nodes.begin(), pre_n);
        found = true;
        break;
      }
  }
  if (!found) return {};
  return _p_replace_lstm_union2(ir, proc_nodes, quant_tab);
}

}  // namespace vexo::rules_lstm
