// Branches of the generic two-operator swap that bring a Transpose [0, 3, 2, 1] next to an
// exDotProduct, where the matrix rules fold it into the product.
#include "api/rules/swap/two_op_swap.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

const Dims kSwapHW{0, 3, 2, 1};

}  // namespace

// Before:  inp -> Softmax(axis 1) -> mid -> Transpose(0, 3, 2, 1) -> outp -> exDotProduct
// After:   inp -> Transpose(0, 3, 2, 1) -> Softmax(axis 3) -> outp -> exDotProduct
bool _two_op_softmax_transpose(TwoOpSwap& s) {
  // Before opset 13 a Softmax's axis starts a flattened block rather than naming one axis.
  if (s.first.op_type() == "Softmax" && s.ir.opset < 13) return false;
  const int64_t axis = attr_int(s.ir, s.first, "axis", -1);
  if (axis != 1 && axis != 3) return false;
  if (attr_ints(s.ir, s.second, "perm") != kSwapHW) return false;
  const Nodes next_op = s.ir.next_nodes(s.second);
  if (next_op.size() != 1 || next_op[0]->op_type() != "exDotProduct") return false;
  s.ir.set_attr(*s.new_node_1, "axis", AttrValue(int64_t{axis == 1 ? 3 : 1}));
  return true;
}

// Before:  exDotProduct -> inp -> Mul(one value) -> mid -> Transpose(0, 3, 2, 1) -> outp
// After:   exDotProduct -> inp -> Transpose(0, 3, 2, 1) -> Mul(one value) -> outp
bool _two_op_mul_transpose(TwoOpSwap& s) {
  if (s.first.input_size() < 2) return false;
  const std::string& const_name = s.ir.consts.count(s.first.input(0)) ? s.first.input(0) : s.first.input(1);
  if (!s.ir.consts.count(const_name)) return false;
  const std::optional<Tensor> c = s.ir.get_const(const_name);
  if (!c || c->numel() != 1) return false;
  if (attr_ints(s.ir, s.second, "perm") != kSwapHW) return false;
  const Nodes pre_nod = s.ir.pre_nodes(s.first);
  if (pre_nod.size() != 1) return false;
  if (pre_nod[0]->op_type() != "exDotProduct" || is_model_output(s.ir, pre_nod[0]->output(0))) return false;
  return true;
}

}  // namespace vexo::rules_swap
