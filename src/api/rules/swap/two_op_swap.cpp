// The generic two-operator swap `_p_swap_two_op`: its frame (the checks every pair goes
// through, the dispatch by operator pair and the exchange itself). The Reshape- and
// Transpose-swap frameworks do its work in the shipped tables, which do not name it; a
// table entry that names it makes the fusion pass run it on its pairs.
#include <algorithm>

#include "api/model_net/compiler_fuse.h"
#include "api/rules/swap/two_op_swap.h"
#include "outside/rules_utils/oper_name_join.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

// One row of the dispatch: the operator types of the first and second node and the branch
// that decides on the pair; a null branch leaves the pair to the exchange alone.
struct TwoOpHeader {
  std::vector<std::string> first, second;
  TwoOpBranch branch;
};

// The pairs the rule is meant for, in the order their headers are tried; a pair found in
// no row is not exchanged.
const std::vector<TwoOpHeader>& two_op_headers() {
  static const std::vector<TwoOpHeader> rows = {
      {{"Reshape"},
       {"BatchNormalization", "PRelu", "Add", "Mul", "Softmax", "exSoftmax13", "Pad", "Gather", "Slice"},
       _two_op_reshape_elementwise},
      {{"Reshape"}, {"Transpose"}, _two_op_reshape_transpose},
      {{"Reshape"}, {"exDataConvert"}, _two_op_reshape_dataconvert},
      {{"exDataConvert"}, {"Reshape"}, _two_op_dataconvert_reshape},
      {{"Transpose"}, {"Mul", "Add"}, _two_op_transpose_const},
      {{"Transpose"}, {"LpNormalization", "Gather"}, _two_op_transpose_axis},
      {{"Transpose"}, {"Slice"}, _two_op_transpose_slice},
      {{"Reshape", "Transpose", "Expand"}, {"Cast"}, _two_op_move_to_cast},
      {{"Cast"}, {"Reshape", "Transpose", "Expand"}, _two_op_cast_move},
      {{"Gather"}, {"Reshape", "Transpose"}, _two_op_gather_permute},
      {{"Slice"}, {"Transpose"}, _two_op_slice_transpose},
      {{"Slice"}, {"Reshape"}, _two_op_slice_reshape},
      {{"Softmax", "exSoftmax13"}, {"Transpose"}, _two_op_softmax_transpose},
      {{"Mul"}, {"Transpose"}, _two_op_mul_transpose},
      // Shape-keeping activations, which cross a Reshape or Transpose unchanged.
      {{"Reshape"}, {"Relu", "LeakyRelu", "exSoftGate", "exSelfGate", "Sigmoid", "Exp", "Tanh", "exGelu"}, nullptr},
      {{"Transpose"}, {"Clip", "Relu", "exSelfGate", "Sigmoid", "exGelu"}, nullptr},
  };
  return rows;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

const TwoOpHeader* find_header(const std::string& first, const std::string& second) {
  for (const TwoOpHeader& h : two_op_headers())
    if (has(h.first, first) && has(h.second, second)) return &h;
  return nullptr;
}

// `mid` + "_new", then with 1, 2, ... appended, the first that no name of the graph bears.
std::string mid_new_name(const IRGraph& ir, const std::string& mid) {
  for (int64_t k = 0;; ++k) {
    const std::string cand = mid + "_new" + (k ? std::to_string(k) : "");
    if (oper_name_join(ir, cand, "") == cand) return cand;
  }
}

Shape to_shape(const Dims& dims) { return Shape(dims.begin(), dims.end()); }

}  // namespace

Tensor int64_tensor(const Dims& values) {
  return Tensor(Tensor::Shape{static_cast<int64_t>(values.size())}, values);
}

Tensor ints_as(const Dims& values, DType dtype) {
  if (dtype == DType::INT64) return int64_tensor(values);
  FoldValues as_type = FoldValues::of(int64_tensor(values));
  as_type.dtype = dtype;
  return as_type.tensor();
}

void two_op_write_const(TwoOpSwap& s, NodeProto& copy, size_t idx, const Tensor& value) {
  s.ir.set_const(swap_const_input(s.ir, copy, idx, "_swap", s.quant_tab), value);
}

std::optional<Tensor> two_op_input_const(const TwoOpSwap& s, const NodeProto& node, size_t idx) {
  if (static_cast<int>(idx) >= node.input_size() || node.input(static_cast<int>(idx)).empty()) return std::nullopt;
  return s.ir.get_const(node.input(static_cast<int>(idx)));
}

// Before:  inp -> A -> mid -> B -> outp
// After:   inp -> B' -> mid_new -> A' -> outp      (B', A' copies of B and A)
// Mostly a Reshape or Transpose A moved below its reader, so that Reshapes and Transposes
// come together and later rules fuse or cancel them.
RuleResult _p_swap_two_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  const NodeProto& first = *nodes[0];
  const NodeProto& second = *nodes[1];
  const TwoOpHeader* header = find_header(first.op_type(), second.op_type());
  if (!header) return {};
  if (first.input_size() < 1 || first.output_size() < 1 || second.input_size() < 1 || second.output_size() < 1)
    return {};

  TwoOpSwap s{ir, quant_tab, first, second, first.input(0), first.output(0), second.output(0), {}, {}, {}, {}, {},
              {}, {}};
  if (second.input(0) != s.mid) return {};
  // `mid` in another slot too (Clip(m, m, m), Expand(m, m)): the copy would read a tensor
  // that nothing writes any more.
  for (int i = 1; i < second.input_size(); ++i)
    if (second.input(i) == s.mid) return {};
  // Removing the first node must leave no other reader of `mid` without its producer.
  if (!chain_is_closed(ir, nodes)) return {};
  s.new_node_0 = std::make_unique<NodeProto>(second);
  s.new_node_1 = std::make_unique<NodeProto>(first);
  s.pre_nodes = ir.pre_nodes(s.inp);
  if (s.pre_nodes.empty()) return {};

  const std::optional<IntShape> inp_s = known_ishape(ir, s.inp), mid_s = known_ishape(ir, s.mid);
  if (!inp_s || !mid_s) return {};
  s.inp_shape = *inp_s;
  s.mid_shape = *mid_s;
  if (const std::optional<IntShape> out_s = known_ishape(ir, s.outp)) s.out_shape = *out_s;
  if (s.inp_shape.size() > 4 && s.mid_shape.size() <= 4) return {};
  if (first.op_type() == "Reshape") {
    if (s.inp_shape.size() != 4 && s.mid_shape.size() == 4) return {};
    if (has(ir.node_swap_up, first.name())) return {};
    // The moved Reshape's target is the shape of `outp`; without one, or without a target
    // input (the attribute form of old opsets), there is nothing to write.
    if (s.out_shape.empty() || first.input_size() < 2) return {};
  }
  // The compiler would run the second node fused into the producer of `inp`.
  if (!quant_tab.empty() && ir.opt_level < 3 && can_fuse(ir, *s.pre_nodes[0], second)) return {};

  if (header->branch && !header->branch(s)) return {};

  // The exchange.
  NodeProto& new_node_0 = *s.new_node_0;
  NodeProto& new_node_1 = *s.new_node_1;
  new_node_0.set_input(0, s.inp);
  const std::string mid_new = mid_new_name(ir, s.mid);
  new_node_0.set_output(0, mid_new);
  new_node_1.set_input(0, mid_new);
  new_node_1.set_output(0, s.outp);
  if (new_node_1.op_type() == "Reshape") two_op_write_const(s, new_node_1, 1, int64_tensor(s.out_shape));
  const auto is_pair = [&](const char* a, const char* b) {
    return (new_node_0.op_type() == a && new_node_1.op_type() == b) ||
           (new_node_0.op_type() == b && new_node_1.op_type() == a);
  };
  if (is_pair("Gather", "Reshape"))
    ir.set_shape(mid_new, to_shape(s.new_mid_outshape), false, true, ir.get_dtype(s.outp));
  if (s.mid_shape == s.out_shape && ir.get_dtype(s.mid) == ir.get_dtype(s.outp) && second.op_type() != "Transpose")
    ir.set_shape(mid_new, to_shape(s.inp_shape), true, true, ir.get_dtype(s.inp));

  RuleResult res;
  res.nodes_rm = {nodes[0], nodes[1]};
  res.nodes_add.push_back(std::move(s.new_node_0));
  res.nodes_add.push_back(std::move(s.new_node_1));
  return res;
}

}  // namespace vexo::rules_swap
