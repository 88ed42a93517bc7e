// The extended product exDotProduct lowered to what the NPU runs: a 1x1 Conv over a
// constant, batch-free weight, tiles of at most 8192 channels, a Mul when nothing is summed,
// a broadcast batch moved into the width; and GatherElements with constant indices as an
// Einsum against a one-hot constant. Constants that other nodes read too are copied first.
#include <algorithm>

#include "api/node_kit/node_kit.h"
#include "api/rules/matmul/matmul_rules.h"
#include "common/log.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_matmul {

using namespace vexo::rules;

namespace {

constexpr int64_t kMaxChannels = 8192;

AttrValue ints(std::vector<int64_t> v) { return AttrValue(std::move(v)); }

std::vector<std::optional<std::string>> outputs_of(const NodeProto& node) {
  return {node.output().begin(), node.output().end()};
}

bool has_input(const NodeProto& node, int idx) { return node.input_size() > idx && !node.input(idx).empty(); }

// A tensor's dims: a constant's own, else the recorded ones.
std::optional<IntShape> own_ishape(const IRGraph& ir, const std::string& name) {
  return ir.consts.count(name) ? std::optional(IntShape(ir.get_const(name)->shape())) : known_ishape(ir, name);
}

// The product's shape and type as the epilogue operand C leaves them: C broadcasts into the
// product [batch, N, 1, M] of A and B without adding axes or enlarging one (a constant by its
// own dims). Lowerings that apply C to the product hold only then; the declared output
// already holds what C makes of it, so it cannot tell.
bool epilogue_within(const IRGraph& ir, const NodeProto& dp) {
  if (!has_input(dp, 2)) return true;
  const std::optional<IntShape> a = own_ishape(ir, dp.input(0)), b = own_ishape(ir, dp.input(1));
  if (!a || !b || a->size() != 4 || b->size() != 4) return false;
  const std::optional<IntShape> out_shape = IntShape{(*a)[0] == 1 ? (*b)[0] : (*a)[0], (*a)[3], 1, (*b)[3]};
  const std::optional<IntShape> c_shape = own_ishape(ir, dp.input(2));
  if (!c_shape || c_shape->size() > out_shape->size()) return false;
  for (size_t i = 0; i < c_shape->size(); ++i) {
    const int64_t cd = (*c_shape)[c_shape->size() - 1 - i], od = (*out_shape)[out_shape->size() - 1 - i];
    if (cd != 1 && cd != od) return false;
  }
  return true;
}

// The node's "c_type", "add" when it carries none.
std::string c_type_of(const IRGraph& ir, const NodeProto& node) {
  const AttrValue c = ir.get_attr(node, "c_type");
  return c.is_none() ? std::string("add") : c.as_str();
}

Tensor transposed(const Tensor& t, const std::vector<int64_t>& perm) {
  return transpose_const(t, perm);
}

}  // namespace

// Before:  W[1, K, 1, N] (constant), X[b, K, 1, M] [, C] -> exDotProduct -> Y
// After:   X, W[N, K, 1, 1] [, bias] -> Conv(1x1) [-> Add / Mul(C)] -> Y
// An "add" epilogue of one value or of one value per channel is the Conv's bias.
RuleResult _p_convert_exdotproduct_to_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* exdotproduct = nodes[0];
  const std::optional<Tensor> const_in_0 = ir.get_const(exdotproduct->input(0));
  if (!const_in_0 || const_in_0->ndim() != 4 || const_in_0->shape()[0] != 1 || const_in_0->shape()[2] != 1) return {};
  // Conv computes floating-point data only, and onnxruntime has no float64 Conv; an
  // epilogue that widens the product has no place as its bias or behind it.
  const std::optional<DType> dtype = ir.get_dtype(exdotproduct->input(1));
  if (dtype != DType::FLOAT && dtype != DType::FLOAT16) return {};
  if (!epilogue_within(ir, *exdotproduct)) return {};
  // X in the [b, K, 1, M] layout: a third axis above 1 joins the product's batch, not the
  // Conv's rows.
  const std::optional<IntShape> x_shape = known_ishape(ir, exdotproduct->input(1));
  if (!x_shape || x_shape->size() != 4 || (*x_shape)[2] != 1 || (*x_shape)[1] != const_in_0->shape()[1]) return {};
  const bool has_c = has_input(*exdotproduct, 2);
  std::optional<Tensor> extra_in = has_c ? ir.get_const(exdotproduct->input(2)) : std::nullopt;
  const int64_t out_ch = const_in_0->shape()[3];
  bool separate_c = exdotproduct->input_size() > 2;
  const std::string c_type = c_type_of(ir, *exdotproduct);
  if (c_type == "add" && extra_in) {
    if (extra_in->numel() == 1) {
      FoldValues one = FoldValues::of(*extra_in);
      extra_in = FoldValues{std::vector<double>(static_cast<size_t>(out_ch), one.v[0]), {out_ch}, one.dtype}.tensor();
      separate_c = false;
    } else {
      separate_c = extra_in->ndim() != 4 || extra_in->shape()[1] != out_ch || extra_in->shape()[1] != extra_in->numel();
      if (!separate_c) extra_in = extra_in->reshape({out_ch});
    }
  }
  // Only "add" and "mul" exist as epilogues; anything else is not this node's to lower.
  if (separate_c && c_type != "add" && c_type != "mul") return {};

  const std::string weight = rewrite_const_input(ir, *exdotproduct, 0, "_conv", quant_tab);
  ir.set_const(weight, transposed(*const_in_0, {3, 1, 0, 2}));
  Graph g(ir);
  const OpAttrs conv_attrs = {{"kernel_shape", ints({1, 1})}, {"strides", ints({1, 1})}};
  if (separate_c && has_c) {
    const std::string op_type = c_type == "add" ? "Add" : "Mul";
    const std::string conv_ =
        g.op("Conv", {exdotproduct->input(1), weight}, {}, std::nullopt, exdotproduct->name(), conv_attrs).name;
    g.op(op_type, {conv_, exdotproduct->input(2)}, OpOutputs::of(outputs_of(*exdotproduct)));
  } else {
    std::vector<OpInput> conv_in = {exdotproduct->input(1), weight};
    if (has_c && extra_in) {
      const std::string bias = rewrite_const_input(ir, *exdotproduct, 2, "_bias", quant_tab);
      ir.set_const(bias, *extra_in);
      conv_in.emplace_back(bias);
    }
    g.op("Conv", conv_in, OpOutputs::of(outputs_of(*exdotproduct)), std::nullopt, exdotproduct->name(), conv_attrs);
  }
  RuleResult res;
  res.nodes_rm = {exdotproduct};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  A[b, K, 1, N], B[b, K, 1, M] [, C] -> exDotProduct -> Y        (K above 8192)
// After:   A -> Split(axis 1: 8192, 8192, ..., rest) -+
//          B -> Split(axis 1: the same) -------------+-> exDotProduct per tile -> Add chain -> Y
// A "mul" epilogue goes on every tile, an "add" one on the first tile only.
RuleResult _p_tiling_exdotproduct_channel(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* exdotproduct = nodes[0];
  const std::string exdotproduct_inp0 = exdotproduct->input(0), exdotproduct_inp1 = exdotproduct->input(1);
  if (quant_tab.count(exdotproduct_inp0)) return {};
  const std::optional<IntShape> exdotproduct_inp0_shape = known_ishape(ir, exdotproduct_inp0);
  if (!exdotproduct_inp0_shape || exdotproduct_inp0_shape->size() != 4) return {};
  const int64_t inp0_channel = (*exdotproduct_inp0_shape)[1];
  if (inp0_channel <= kMaxChannels) return {};
  // Both operands are cut along axis 1: a B of another length there regroups A instead.
  const std::optional<IntShape> exdotproduct_inp1_shape = known_ishape(ir, exdotproduct_inp1);
  if (!exdotproduct_inp1_shape || exdotproduct_inp1_shape->size() != 4 || (*exdotproduct_inp1_shape)[1] != inp0_channel)
    return {};
  // A third axis above 1 joins the product's batch, which tiles of axis 1 would regroup.
  if ((*exdotproduct_inp0_shape)[2] != 1 || (*exdotproduct_inp1_shape)[2] != 1) return {};
  // Integer tiles would each be cut back to the element type before the Adds sum them (and
  // Add takes 8- and 16-bit integers only from opset 14 on); floating-point sums are split.
  const std::optional<DType> dtype = ir.get_dtype(exdotproduct_inp0);
  if (dtype != DType::FLOAT && dtype != DType::FLOAT16 && dtype != DType::DOUBLE) return {};
  const std::string c_type = c_type_of(ir, *exdotproduct);
  const std::optional<std::string> c_name =
      exdotproduct->input_size() > 2 ? std::optional<std::string>(exdotproduct->input(2)) : std::nullopt;
  // Only "add" and "mul" exist as epilogues: the tiles would drop any other, and the node's
  // own error with it.
  if (c_name && !c_name->empty() && c_type != "add" && c_type != "mul") return {};
  std::vector<int64_t> new_channel_list(static_cast<size_t>(inp0_channel / kMaxChannels), kMaxChannels);
  if (inp0_channel % kMaxChannels) new_channel_list.push_back(inp0_channel % kMaxChannels);
  const size_t n_inp0_channel = new_channel_list.size();
  // Constant tiles are cut along axis 1: both constants need it, as the Split does.
  for (const std::string& name : {exdotproduct_inp0, exdotproduct_inp1})
    if (const auto c = ir.get_const(name); c && (c->ndim() < 4 || c->shape()[1] != inp0_channel)) return {};

  Graph g(ir);
  auto get_tile_weight = [&](const Tensor& cst, const std::string& name) {
    std::vector<std::string> tile_weight_name;
    int64_t idx = 0;
    for (size_t i = 0; i < n_inp0_channel; ++i) {
      const std::string tile = new_const_name(ir, name, "_tile" + std::to_string(i));
      ir.set_const(tile, slice_along(cst, 1, idx, idx + new_channel_list[i]));
      idx += new_channel_list[i];
      tile_weight_name.push_back(tile);
    }
    return tile_weight_name;
  };
  auto tiles = [&](const std::string& name) {
    if (ir.consts.count(name)) return get_tile_weight(*ir.get_const(name), name);
    std::vector<std::string> outs;
    for (size_t i = 0; i < n_inp0_channel; ++i) outs.push_back(g.fresh_name(name));
    g.nodes.push_back(std::make_unique<NodeProto>(make_node_split(ir, {name}, outs, int64_t{1}, new_channel_list,
                                                                  g.fresh_name(name + "_split"))));
    return outs;
  };
  const std::vector<std::string> splits0_ = tiles(exdotproduct_inp0);
  const std::vector<std::string> splits1_ = tiles(exdotproduct_inp1);
  const std::string& out = exdotproduct->output(0);
  std::vector<std::string> tensor_internal;
  for (size_t i = 0; i < n_inp0_channel; ++i) {
    const bool with_c = c_name && (c_type == "mul" || (c_type == "add" && i == 0));
    std::vector<OpInput> exdotproduct_inputs = {splits0_[i], splits1_[i]};
    OpAttrs attrs;
    if (with_c) {
      exdotproduct_inputs.emplace_back(*c_name);
      attrs.emplace_back("c_type", AttrValue(c_type));
    }
    tensor_internal.push_back(
        g.op("exDotProduct", exdotproduct_inputs, {}, out, out + "_tile" + std::to_string(i), attrs).name);
  }
  for (size_t i = 0; i + 1 < n_inp0_channel; ++i) {
    const std::vector<OpInput> add_in = tensor_internal.size() == n_inp0_channel
                                            ? std::vector<OpInput>{tensor_internal[i], tensor_internal[i + 1]}
                                            : std::vector<OpInput>{tensor_internal[i + 1], tensor_internal.back()};
    tensor_internal.push_back(g.op("Add", add_in).name);
  }
  g.nodes.back()->set_output(0, out);
  RuleResult res;
  res.nodes_rm = {exdotproduct};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  A[Bt, K, 1, 1], B[1, K, 1, M] [, C] -> exDotProduct -> Y[Bt, 1, 1, M]
// After:   A'[1, K, 1, Bt] (constant, or the input of an absorbed Transpose), B [, C']
//             -> exDotProduct -> Transpose(1, 0, 2, 3) -> Y
// or, when Y is read by one Transpose that already moves the batch back:
//          A -> Transpose(3, 1, 2, 0) -> exDotProduct -> (that Transpose's output)
RuleResult _p_exdotproduct_bcast_batch2width(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* matmul = nodes[0];
  if (matmul->input_size() < 2) return {};
  const std::optional<IntShape> i0_shape = known_ishape(ir, matmul->input(0));
  const std::optional<IntShape> i1_shape = known_ishape(ir, matmul->input(1));
  if (!i0_shape || !i1_shape || i0_shape->size() != 4 || i1_shape->size() != 4) return {};
  // A third axis above 1 joins the product's batch: the move of axis 0 alone does not carry it.
  if ((*i0_shape)[2] != 1 || (*i1_shape)[2] != 1) return {};
  int idx;
  if ((*i0_shape)[0] > 1 && (*i0_shape)[3] == 1 && (*i1_shape)[0] == 1)
    idx = 0;
  else if ((*i1_shape)[0] > 1 && (*i1_shape)[3] == 1 && (*i0_shape)[0] == 1)
    idx = 1;
  else
    return {};
  const std::string input_x = matmul->input(idx);
  const bool has_c = has_input(*matmul, 2);
  const std::vector<int64_t> to_width = {3, 1, 2, 0};
  // Output layout before and after the move: the batch goes to axis 1 (input 0) or 3 (input 1).
  const std::vector<int64_t> perm_out = idx == 0 ? std::vector<int64_t>{1, 0, 2, 3} : std::vector<int64_t>{3, 1, 2, 0};
  // The epilogue operand is moved with the output's four-axis permutation, which fits a
  // four-axis operand only (a constant by its own dims).
  if (has_c) {
    const std::optional<IntShape> c_shape = own_ishape(ir, matmul->input(2));
    if (!c_shape || c_shape->size() != 4) return {};
  }

  auto move_c = [&](Graph& g, const std::vector<int64_t>& perm) {
    if (!has_c) return;
    if (ir.consts.count(matmul->input(2))) {
      const Tensor c = *ir.get_const(matmul->input(2));
      const std::string own = rewrite_const_input(ir, *matmul, 2, "_t", quant_tab);
      ir.set_const(own, transposed(c, perm));
      matmul->set_input(2, own);
    } else {
      matmul->set_input(2, g.op("Transpose", {matmul->input(2)}, {}, std::nullopt, std::nullopt, {{"perm", ints(perm)}}).name);
    }
  };

  // Input side: a constant, or a Transpose read by this node alone, in that slot alone, that
  // did the reverse move.
  auto read_in_one_slot = [&](const std::string& name) {
    int reads = 0;
    for (const std::string& in : matmul->input()) reads += in == name;
    return reads == 1;
  };
  NodeProto* absorbed = nullptr;
  bool input_side = ir.consts.count(input_x) != 0;
  if (!input_side) {
    const std::vector<NodeProto*> pre = ir.pre_nodes(input_x);
    if (!pre.empty() && pre[0]->op_type() == "Transpose") {
      const std::vector<int64_t> perm = attr_ints(ir, *pre[0], "perm");
      if ((perm == std::vector<int64_t>{3, 1, 2, 0} || perm == std::vector<int64_t>{3, 1, 0, 2}) &&
          ir.next_nodes(input_x).size() == 1 && read_in_one_slot(input_x) && !is_model_output(ir, input_x)) {
        absorbed = pre[0];
        input_side = true;
      }
    }
  }
  if (input_side) {
    if (absorbed) {
      matmul->set_input(idx, absorbed->input(0));
    } else {
      const Tensor x = *ir.get_const(input_x);
      const std::string own = rewrite_const_input(ir, *matmul, static_cast<size_t>(idx), "_t", quant_tab);
      ir.set_const(own, transposed(x, to_width));
      matmul->set_input(idx, own);
    }
    Graph g(ir);
    const std::string moved =
        g.op("Transpose", {Absent{}}, OpOutputs::of(matmul->output(0)), std::nullopt, std::nullopt, {{"perm", ints(perm_out)}})
            .name;
    matmul->set_output(0, moved);
    move_c(g, perm_out);
    RuleResult res;
    if (absorbed) res.nodes_rm = {absorbed};
    res.nodes_add = std::move(g.nodes);
    return res;
  }

  // Output side. With input 1 batched the exchanged product equals the old Transpose's
  // output only for N 1; a graph output would lose its writer.
  const std::vector<NodeProto*> next = ir.next_nodes(*matmul);
  if (next.size() != 1 || next[0]->op_type() != "Transpose") return {};
  const std::vector<int64_t> perm = attr_ints(ir, *next[0], "perm");
  if (perm != std::vector<int64_t>{1, 0, 2, 3} && perm != std::vector<int64_t>{2, 0, 1, 3}) return {};
  if (is_model_output(ir, matmul->output(0))) return {};
  if (idx == 1 && (*i0_shape)[3] != 1) return {};
  NodeProto* following = next[0];
  matmul->set_output(0, following->output(0));
  Graph g(ir);
  matmul->set_input(idx, g.op("Transpose", {input_x}, {}, std::nullopt, std::nullopt, {{"perm", ints(to_width)}}).name);
  if (idx == 1) {
    const std::string in0 = matmul->input(0);
    matmul->set_input(0, matmul->input(1));
    matmul->set_input(1, in0);
  }
  move_c(g, {1, 0, 2, 3});
  RuleResult res;
  res.nodes_rm = {following};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  A[b, 1, 1, N], B[b, 1, 1, M] [, C] -> exDotProduct -> Y
// After:   A -> (Reshape / constant as)[b, N, 1, 1] -> Mul(B) [-> Add / Mul(C)] -> Y
RuleResult _p_convert_exdotproduct_to_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* exdotproduct = nodes[0];
  need_inputs(*exdotproduct, 2);
  const std::string in_0 = exdotproduct->input(0);
  // A constant's own dims are what the product reads.
  const std::optional<IntShape> in_0_shape =
      ir.consts.count(in_0) ? std::optional(IntShape(ir.get_const(in_0)->shape())) : known_ishape(ir, in_0);
  if (!in_0_shape || in_0_shape->size() != 4 || (*in_0_shape)[1] != 1) return {};
  // A third axis above 1 on either side joins the product's batch, which the Mul would
  // broadcast instead.
  const std::optional<IntShape> in_1_shape = known_ishape(ir, exdotproduct->input(1));
  if ((*in_0_shape)[2] != 1 || !in_1_shape || in_1_shape->size() != 4 || (*in_1_shape)[1] != 1 ||
      (*in_1_shape)[2] != 1)
    return {};
  const bool has_c = has_input(*exdotproduct, 2);
  const std::string c_type = c_type_of(ir, *exdotproduct);
  if (has_c && c_type != "add" && c_type != "mul") return {};
  // An epilogue that widens the product (more axes, or a larger size) makes another shape.
  if (!epilogue_within(ir, *exdotproduct)) return {};
  // Mul and Add take 8- and 16-bit integers from opset 14 on, no booleans.
  const std::optional<DType> dtype = ir.get_dtype(exdotproduct->input(1));
  const bool small_int = dtype == DType::INT8 || dtype == DType::UINT8 || dtype == DType::INT16 || dtype == DType::UINT16;
  if (!dtype || *dtype == DType::BOOL || (small_int && ir.opset < 14)) return {};
  // A Mul takes no per-channel quantisation: a weight a QDQ model quantised per channel
  // stays with the product, which the convolution lowering takes with its channels.
  for (int i = 0; i < exdotproduct->input_size() && i < 3; ++i) {
    const std::string& in = exdotproduct->input(i);
    auto entry = quant_tab.find(in);
    if (ir.consts.count(in) && entry != quant_tab.end() && entry->second.qmethod == "channel") return {};
  }

  Graph g(ir);
  std::string in_1_new;
  if (ir.consts.count(in_0)) {
    const Tensor const_weight = *ir.get_const(in_0);
    in_1_new = rewrite_const_input(ir, *exdotproduct, 0, "_mul", quant_tab);
    ir.set_const(in_1_new, transposed(const_weight, {0, 3, 1, 2}));
  } else {
    in_1_new = g.op("Reshape", {in_0, std::vector<int64_t>{(*in_0_shape)[0], (*in_0_shape)[3], 1, 1}}).name;
  }
  if (has_c) {
    // The epilogue the product carried, applied to its result.
    const std::string prod = g.op("Mul", {in_1_new, exdotproduct->input(1)}, {}, std::nullopt, exdotproduct->name()).name;
    g.op(c_type == "add" ? "Add" : "Mul", {prod, exdotproduct->input(2)}, OpOutputs::of(outputs_of(*exdotproduct)));
  } else {
    g.op("Mul", {in_1_new, exdotproduct->input(1)}, OpOutputs::of(outputs_of(*exdotproduct)), std::nullopt,
         exdotproduct->name());
  }
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[a, b, c], I (constant) -> GatherElements(axis 1) -> Y[a, d, c]
// After:   X, onehot(I)[a, d, c, b] -> Einsum("abc,adcb->adc") -> Y
RuleResult _p_gatherelements_to_einsum(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* ge = nodes[0];
  need_inputs(*ge, 2);
  int64_t axis = ir.get_attr(*ge, "axis").is_none() ? 0 : ir.get_attr(*ge, "axis").as_int();
  const std::optional<Tensor> indices = ir.get_const(ge->input(1));
  const std::optional<IntShape> feature_shape = known_ishape(ir, ge->input(0));
  const std::optional<IntShape> indices_shape = known_ishape(ir, ge->input(1));
  if (!indices || !feature_shape || !indices_shape) return {};
  const int64_t r = static_cast<int64_t>(feature_shape->size());
  if (axis < 0) axis += r;
  if (axis < 0 || axis >= r || static_cast<int64_t>(indices_shape->size()) != r) return {};
  // r letters for the data and one for the gathered positions.
  if (r + 1 > 26) return {};
  IntShape f_ex = *feature_shape, i_ex = *indices_shape;
  f_ex.erase(f_ex.begin() + axis);
  i_ex.erase(i_ex.begin() + axis);
  if (f_ex != i_ex) return {};
  if (indices->shape() != Tensor::Shape(indices_shape->begin(), indices_shape->end())) return {};
  const std::optional<DType> dtype = ir.get_dtype(ge->input(0));
  if (!dtype || !einsum_computes(ir, ge->input(0))) return {};
  // The one-hot weight multiplies every element of a row by 0 but one: an infinity or NaN
  // there would turn every gathered value of the row into NaN.
  if (!no_non_finite_const_reaches(ir, ge->input(0))) return {};

  const int64_t n = (*feature_shape)[static_cast<size_t>(axis)];
  // The one-hot constant holds n values per index: along a long axis that is gigabytes from
  // a few kilobytes of indices, more than a run takes, and the gather stays as it is.
  if (!fits_a_run({n, indices->numel()})) return {};
  const std::vector<int64_t> idx = const_ints(*indices);
  Tensor::Shape onehot_shape = indices->shape();
  onehot_shape.push_back(n);
  FoldValues onehot = FoldValues::filled(onehot_shape, *dtype, 0.0);
  for (size_t p = 0; p < idx.size(); ++p) {
    const int64_t v = idx[p] < 0 ? idx[p] + n : idx[p];
    if (v < 0 || v >= n)
      VEXOLog::e("GatherElements '" + ge->name() + "': index " + std::to_string(idx[p]) + " is outside [-" +
                 std::to_string(n) + ", " + std::to_string(n - 1) + "] along axis " + std::to_string(axis));
    onehot.v[p * static_cast<size_t>(n) + static_cast<size_t>(v)] = 1.0;
  }
  std::string equation_p1;
  for (int64_t i = 0; i < r; ++i) equation_p1.push_back(static_cast<char>(97 + i));
  std::string equation_p3 = equation_p1;
  equation_p3[static_cast<size_t>(axis)] = static_cast<char>(97 + r);
  const std::string equation_p2 = equation_p3 + equation_p1[static_cast<size_t>(axis)];
  const std::string equation = equation_p1 + "," + equation_p2 + "->" + equation_p3;

  Graph g(ir);
  g.op("Einsum", {ge->input(0), onehot.tensor()}, OpOutputs::of(ge->output(0)), std::nullopt, ge->name() + "_2einsum",
       {{"equation", AttrValue(equation)}});
  RuleResult res;
  res.nodes_rm = {ge};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_matmul
