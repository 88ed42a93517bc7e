// Scales, epilogues and Transposes folded into an exDotProduct. Its operands lie as
// A [b, k, 1, m] and B [b, k, 1, n], the product as [b, m, 1, n]: a factor along m belongs
// to A's last axis, one along n to B's, one along the batch to either, and exchanging A and
// B transposes the product by (0, 3, 2, 1).
#include <algorithm>

#include "api/node_kit/node_kit.h"
#include "api/rules/matmul/matmul_rules.h"
#include "api/vexo_utils/pointwise_const.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_matmul {

using namespace vexo::rules;

namespace {

double add(double a, double b) { return a + b; }
double mul(double a, double b) { return a * b; }

const std::vector<int64_t> kSwapPerm = {0, 3, 2, 1};

// `shape` with 1s in front up to four entries (NumPy's right-aligned broadcasting).
IntShape fill_to_4(IntShape shape) {
  while (shape.size() < 4) shape.insert(shape.begin(), 1);
  return shape;
}

FoldValues reshaped(FoldValues v, IntShape shape) {
  v.shape = Tensor::Shape(shape.begin(), shape.end());
  return v;
}

FoldValues const_values(const IRGraph& ir, const std::string& name) { return FoldValues::of(*ir.get_const(name)); }

IntShape shape_of(const FoldValues& v) { return IntShape(v.shape.begin(), v.shape.end()); }

// Writes `value` as the constant input `idx` of `node`, under a copy of its own when other
// nodes read that constant too.
void write_const_input(IRGraph& ir, NodeProto& node, size_t idx, const FoldValues& value, const std::string& suffix,
                       QuantTab& quant_tab) {
  // Values that come out as they were (0 times D) leave the constant and its record alone.
  if (const std::optional<Tensor> cur = ir.get_const(node.input(static_cast<int>(idx)))) {
    const FoldValues was = FoldValues::of(*cur);
    if (was.dtype == value.dtype && was.shape == value.shape && was.v == value.v) return;
  }
  const std::string name = rewrite_const_input(ir, node, idx, suffix, quant_tab);
  ir.set_const(name, value.tensor());
  clean_min_max(quant_tab, name);
}

std::string c_type_of(const IRGraph& ir, const NodeProto& node) { return attr_str(ir, node, "c_type").value_or("add"); }

// The shape of an operand: a constant's own, else the recorded one.
std::optional<IntShape> operand_shape(const IRGraph& ir, const std::string& name) {
  if (ir.consts.count(name)) {
    const std::optional<Tensor> c = ir.get_const(name);
    if (!c) return std::nullopt;
    return IntShape(c->shape());
  }
  return known_ishape(ir, name);
}

// Whether both operands lie as [batch, k, 1, ·] with one k, the layout the folds place
// factors by. The product views an operand of another form as [-1, k, ·] with B's k: a
// factor along its first axes then meets other rows of k, or widens the weight or the
// result into a batch of its own.
bool lays_out_k(const IntShape& a, const IntShape& b) {
  return a.size() == 4 && b.size() == 4 && a[1] == b[1] && a[2] == 1 && b[2] == 1;
}

}  // namespace

bool can_mul_mm_const(const IntShape& shape, const IntShape& mm_const_shape, int64_t mm_const_idx) {
  if (shape.size() != 4) return true;
  const int64_t m0 = mm_const_shape.front(), mlast = mm_const_shape.back();
  if (shape == IntShape{m0, 1, 1, 1}) return true;
  if (mm_const_idx == 0 && shape != IntShape{m0, mlast, 1, 1}) return false;
  if (mm_const_idx == 1 && shape != IntShape{m0, 1, 1, mlast}) return false;
  return true;
}

FoldValues mul_const(const IntShape& shape, const FoldValues& value, int64_t mm_const_idx) {
  if (shape.size() == 4 && mm_const_idx == 0) return fold_transpose(value, {0, 2, 3, 1});
  return value;
}

// Before:  X -> Mul(s) -> exDotProduct(·, W) -> Y
// After:   X -> exDotProduct(·, W·s) -> Y                   (s constant along the free axis)
//          X -> exDotProduct(·, W, C·s, c_type "mul") -> Y  (s constant along k)
// A scale along k moves to the other operand; one along the fed operand's free axis moves
// behind the product, into its multiplying epilogue.
RuleResult _p_fuse_mul_exdotproduct(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* op = nodes[0];
  NodeProto* mm = nodes[1];
  const PointwiseConst pc = get_pointwise_const(ir, *op);
  if (!pc.const_idx) return {};
  // A square x·x has no scale apart from its data.
  if (op->input_size() != 2 || op->input(0) == op->input(1)) return {};
  const int op_idx = *pc.const_idx;
  const std::string& mul_out = op->output(0);
  if (mm->input_size() < 2 || (mul_out != mm->input(0) && mul_out != mm->input(1))) return {};
  // The Mul's output read in a second slot (the other operand or the epilogue constant):
  // the scale would be needed there too, and removing the Mul would leave that slot unfed.
  if (std::count(mm->input().begin(), mm->input().end(), mul_out) != 1) return {};
  const int mm_idx = mul_out == mm->input(0) ? 1 : 0;
  if (op->op_type() != "Mul") return {};
  const std::string& scale_name = op->input(op_idx);
  // A Mul that broadcasts its data to another shape hands the product more than the data.
  const std::optional<IntShape> data_shape = known_ishape(ir, op->input(1 - op_idx));
  if (!data_shape || data_shape != known_ishape(ir, mul_out)) return {};
  const std::optional<FoldValues> mm_const =
      ir.consts.count(mm->input(mm_idx)) ? std::optional(const_values(ir, mm->input(mm_idx))) : std::nullopt;
  FoldValues op_const = const_values(ir, scale_name);
  // A scale along the last axis alone meets the fed operand's free axis in any layout; one
  // along other axes needs the layout it is placed by.
  const IntShape scale_4 = fill_to_4(shape_of(op_const));
  if (std::any_of(scale_4.begin(), scale_4.end() - 1, [](int64_t d) { return d != 1; })) {
    const std::optional<IntShape> other_shape = operand_shape(ir, mm->input(mm_idx));
    if (!other_shape || !lays_out_k(*data_shape, *other_shape)) return {};
  }
  // The scale multiplies the other operand or the result instead of the data: where
  // products could overflow, the order decides where infinities and NaNs fall.
  if (!reorder_safe(op_const) || (mm_const && !reorder_safe(*mm_const))) return {};

  if (mm_const && (op_const.shape.empty() || op_const.shape.back() == 1)) {
    const std::optional<FoldValues> mm_const_new = fold_broadcast(*mm_const, op_const, mul);
    if (!mm_const_new) return {};
    write_const_input(ir, *mm, static_cast<size_t>(mm_idx), *mm_const_new, "_mul", quant_tab);
  } else {
    const IntShape op_const_shape = fill_to_4(shape_of(op_const));
    if (op_const_shape.size() != 4 || op_const_shape[1] != 1) return {};
    if (mm_idx == 1) op_const = fold_transpose(reshaped(op_const, op_const_shape), kSwapPerm);
    if (mm->input_size() > 2) {
      if (c_type_of(ir, *mm) == "add") return {};
      if (!ir.consts.count(mm->input(2))) return {};
      if (!reorder_safe(const_values(ir, mm->input(2)))) return {};
      const std::optional<FoldValues> mm_c_new = fold_broadcast(const_values(ir, mm->input(2)), op_const, mul);
      if (!mm_c_new) return {};
      write_const_input(ir, *mm, 2, *mm_c_new, "_mul", quant_tab);
    } else {
      std::string c_name = scale_name;
      if (mm_idx == 1) {
        c_name = rewrite_const_input(ir, *op, static_cast<size_t>(op_idx), "_mul", quant_tab);
        ir.set_const(c_name, op_const.tensor());
      }
      mm->add_input(c_name);
      ir.set_attr(*mm, "c_type", AttrValue("mul"));
    }
  }
  mm->set_input(1 - mm_idx, op->input(1 - op_idx));
  RuleResult res;
  res.nodes_rm = {op};
  return res;
}

namespace {

// The product with its operands exchanged, writing the Transpose's output: the fold of a
// (0, 3, 2, 1) Transpose behind it. A constant C (`c_name`, may be empty) is transposed with
// it; one of more than four axes declines.
RuleResult exchange_operands(IRGraph& ir, NodeProto* dp, NodeProto* tp, const std::string& c_name,
                             QuantTab& quant_tab) {
  // The product regroups A by B's contraction length: only where both hold it on their
  // second axis does the exchange give the transposed product.
  const auto own = [&](const std::string& n) {
    return ir.consts.count(n) ? std::optional(IntShape(ir.get_const(n)->shape())) : known_ishape(ir, n);
  };
  const std::optional<IntShape> a = own(dp->input(0)), b = own(dp->input(1));
  if (!a || !b || a->size() != 4 || b->size() != 4 || (*a)[1] != (*b)[1]) return {};
  std::optional<FoldValues> c_new;
  if (!c_name.empty()) {
    const FoldValues c_const = const_values(ir, c_name);
    if (c_const.shape.size() > 4) return {};
    if (!c_const.shape.empty()) c_new = fold_transpose(reshaped(c_const, fill_to_4(shape_of(c_const))), kSwapPerm);
    // A constant the exchange leaves as it is (one of 1s along the swapped axes) keeps its
    // tensor, and with it its range.
    const IntShape filled = fill_to_4(shape_of(c_const));
    if (c_new && c_new->v == c_const.v && shape_of(*c_new) == filled) c_new.reset();
  }

  if (c_new) write_const_input(ir, *dp, 2, *c_new, "_tp", quant_tab);
  auto new_dp = std::make_unique<NodeProto>(*dp);
  new_dp->set_input(0, dp->input(1));
  new_dp->set_input(1, dp->input(0));
  new_dp->set_output(0, tp->output(0));
  RuleResult res;
  res.nodes_rm = {dp, tp};
  res.nodes_add.push_back(std::move(new_dp));
  return res;
}

}  // namespace

// Before:  A, B -> exDotProduct(C) -> Transpose(0, 3, 2, 1) -> Y
// After:   B, A -> exDotProduct(Cᵀ) -> Y
// A Transpose further down, behind nodes it can swap past, is marked for swap-up instead
// and folds on a later sweep.
RuleResult _p_fuse_exdotproduct_transpose2(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* dp = nodes[0];
  if (ir.consts.count(dp->input(0))) return {};
  // This form reads any third input as a constant C, an empty name included (and declines).
  const std::string c_name = dp->input_size() > 2 ? dp->input(2) : std::string();
  if (dp->input_size() > 2 && !ir.consts.count(c_name)) return {};
  // B's values must stay as they are while C's are transposed.
  if (!c_name.empty() && c_name == dp->input(1)) return {};
  const std::vector<NodeProto*> readers = ir.next_nodes(dp->output(0));
  if (readers.size() != 1) return {};
  NodeProto* tp = readers[0];
  if (tp->op_type() != "Transpose") {
    auto [found, names] = get_connected_node(ir, *dp, {"Transpose"}, "swap", {"Reshape"});
    if (found && attr_ints(ir, *found, "perm") == kSwapPerm) ir.set_swap_up(names);
    return {};
  }
  if (attr_ints(ir, *tp, "perm") != kSwapPerm) return {};
  // The product leaves the graph with the fold.
  if (is_model_output(ir, dp->output(0))) return {};
  return exchange_operands(ir, dp, tp, c_name, quant_tab);
}

// The earlier form of the same fold, on a matched exDotProduct, Transpose pair; in no table.
RuleResult _p_fuse_exdotproduct_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* dp = nodes[0];
  NodeProto* tp = nodes[1];
  if (attr_ints(ir, *tp, "perm") != kSwapPerm) return {};
  if (is_model_output(ir, dp->output(0))) return {};
  // This form reads any third input as a constant C, an empty name included (and declines).
  const std::string c_name = dp->input_size() > 2 ? dp->input(2) : std::string();
  if (dp->input_size() > 2 && !ir.consts.count(c_name)) return {};
  return exchange_operands(ir, dp, tp, c_name, quant_tab);
}

// Before:  X, W -> exDotProduct(C, c_type "mul") -> Y     (C along W's own output axes)
// After:   X, W·C -> exDotProduct -> Y
RuleResult _p_fuse_exdotproduct_const_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* dp = nodes[0];
  if (dp->input_size() < 3) return {};
  if (c_type_of(ir, *dp) != "mul") return {};
  const int const_in_idx = ir.consts.count(dp->input(0)) ? 0 : 1;
  if (!ir.consts.count(dp->input(const_in_idx)) || !ir.consts.count(dp->input(2))) return {};
  // One constant on both operands would be scaled twice.
  if (dp->input(0) == dp->input(1)) return {};
  std::vector<IntShape> in_shapes;
  for (int i = 0; i < dp->input_size(); ++i) {
    const std::optional<IntShape> s = known_ishape(ir, dp->input(i));
    if (!s) return {};
    in_shapes.push_back(*s);
  }
  const IntShape& const_in_shape = in_shapes[static_cast<size_t>(const_in_idx)];
  const IntShape& mul_shape = in_shapes[2];
  if (const_in_shape.size() != 4 || mul_shape.size() != 4) return {};
  // C's batch scales the weight's first axis, the product's batch only in that layout.
  if (mul_shape[0] > 1 && !lays_out_k(in_shapes[0], in_shapes[1])) return {};
  if (const_in_idx == 0) {
    if (mul_shape[2] != 1 || mul_shape[3] != 1) return {};
    if (const_in_shape[0] < mul_shape[0] || const_in_shape[3] < mul_shape[1]) return {};
  } else {
    if (mul_shape[1] != 1 || mul_shape[2] != 1) return {};
    if (const_in_shape[0] < mul_shape[0] || const_in_shape[3] < mul_shape[3]) return {};
  }
  const FoldValues const_in = const_values(ir, dp->input(const_in_idx));
  const FoldValues mul_in = const_values(ir, dp->input(2));
  // The epilogue's factor multiplies the weight ahead of the data instead of the product.
  if (!reorder_safe(const_in) || !reorder_safe(mul_in)) return {};
  if (ir.consts.count(dp->input(1 - const_in_idx)) && !reorder_safe(const_values(ir, dp->input(1 - const_in_idx))))
    return {};
  const int64_t c0 = mul_shape[0];
  const std::optional<FoldValues> new_const =
      fold_broadcast(const_in, reshaped(mul_in, {c0, 1, 1, static_cast<int64_t>(mul_in.size()) / c0}), mul);
  if (!new_const || new_const->shape != const_in.shape) return {};

  write_const_input(ir, *dp, static_cast<size_t>(const_in_idx), *new_const, "_mul", quant_tab);
  auto new_dp = std::make_unique<NodeProto>(*dp);
  while (new_dp->input_size() > 2) new_dp->mutable_input()->RemoveLast();
  RuleResult res;
  res.nodes_rm = {dp};
  res.nodes_add.push_back(std::move(new_dp));
  return res;
}

// Before:  A, B -> exDotProduct([C]) -> Mul|Add(D) -> Y
// After:   A', B' -> exDotProduct(C') -> Y
// D becomes the epilogue, joins an epilogue of its own kind, or, across kinds, the factor
// moves into the constant operand: (P + C)·D = P·D + C·D, and P·C + D takes C into the weight.
RuleResult _p_fuse_exdotproduct_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* mm = nodes[0];
  NodeProto* op = nodes[1];
  std::string op_type = op->op_type();
  std::transform(op_type.begin(), op_type.end(), op_type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (op->input_size() != 2) return {};
  // The product read twice has no epilogue form.
  if (op->input(0) == op->input(1)) return {};
  const int op_idx = op->input(0) == mm->output(0) ? 1 : 0;
  const std::string d_name = op->input(op_idx);
  const std::optional<IntShape> mm_o_shape = known_ishape(ir, mm->output(0));
  const std::optional<IntShape> op_i_shape = known_ishape(ir, d_name);
  if (!mm_o_shape || !op_i_shape || mm_o_shape->size() != op_i_shape->size()) return {};
  for (size_t i = 0; i < mm_o_shape->size(); ++i)
    if ((*mm_o_shape)[i] == 1 && (*op_i_shape)[i] != 1) return {};

  if (mm->input_size() <= 2) {
    ir.set_attr(*mm, "c_type", AttrValue(op_type));
    mm->add_input(d_name);
  } else {
    const std::string c_type = c_type_of(ir, *mm);
    const std::string c_name = mm->input(2);
    if (!ir.consts.count(c_name) || !ir.consts.count(d_name)) return {};
    // The folds below combine C and D (and across kinds the weight) ahead of the data.
    if (!reorder_safe(const_values(ir, c_name)) || !reorder_safe(const_values(ir, d_name))) return {};
    if (c_type == op_type) {
      const std::optional<FoldValues> mm_c_new =
          fold_broadcast(const_values(ir, c_name), const_values(ir, d_name), op_type == "add" ? add : mul);
      if (!mm_c_new) return {};
      write_const_input(ir, *mm, 2, *mm_c_new, "_c", quant_tab);
    } else {
      if (c_type != "add" && c_type != "mul") return {};
      const bool a_const = ir.consts.count(mm->input(0)) > 0, b_const = ir.consts.count(mm->input(1)) > 0;
      if (!a_const && !b_const) return {};
      // Two constant operands leave no one weight to take the factor.
      if (a_const && b_const) return {};
      const int mm_const_idx = a_const ? 0 : 1;
      const std::optional<IntShape> mm_const_shape = known_ishape(ir, mm->input(mm_const_idx));
      const std::optional<IntShape> c_shape = known_ishape(ir, c_name);
      // The weight rules below place factors by the four axes of the output layout.
      if (!mm_const_shape || !c_shape || mm_o_shape->size() != 4 || c_shape->size() > 4) return {};
      const IntShape per_batch = {mm_const_shape->front(), 1, 1, 1};
      const FoldValues weight = const_values(ir, mm->input(mm_const_idx));
      if (!reorder_safe(weight)) return {};
      FoldValues mm_c_new, factor;
      if (c_type == "add") {
        if (*op_i_shape != *c_shape) return {};
        if (!can_mul_mm_const(*op_i_shape, *mm_const_shape, mm_const_idx)) return {};
        const FoldValues d = const_values(ir, d_name);
        const std::optional<FoldValues> c_times_d = fold_broadcast(const_values(ir, c_name), d, mul);
        if (!c_times_d) return {};
        mm_c_new = *c_times_d;
        factor = *op_i_shape == per_batch ? d : mul_const(*op_i_shape, d, mm_const_idx);
      } else {
        const IntShape mm_c_shape = fill_to_4(*c_shape);
        if (!can_mul_mm_const(mm_c_shape, *mm_const_shape, mm_const_idx)) return {};
        const FoldValues c = reshaped(const_values(ir, c_name), mm_c_shape);
        factor = mm_c_shape == per_batch ? c : mul_const(mm_c_shape, c, mm_const_idx);
        mm_c_new = const_values(ir, d_name);
      }
      // A factor along the batch scales the weight's first axis, the batch only in that layout.
      if (!factor.shape.empty() && factor.shape.front() > 1) {
        const std::optional<IntShape> a = operand_shape(ir, mm->input(0)), b = operand_shape(ir, mm->input(1));
        if (!a || !b || !lays_out_k(*a, *b)) return {};
      }
      const std::optional<FoldValues> mm_const_new = fold_broadcast(weight, factor, mul);
      if (!mm_const_new || mm_const_new->shape != weight.shape) return {};
      if (c_type == "mul") ir.set_attr(*mm, "c_type", AttrValue(op_type));
      write_const_input(ir, *mm, 2, mm_c_new, "_c", quant_tab);
      write_const_input(ir, *mm, static_cast<size_t>(mm_const_idx), *mm_const_new, "_mul", quant_tab);
    }
  }
  mm->set_output(0, op->output(0));
  RuleResult res;
  res.nodes_rm = {op, mm};
  res.nodes_add.push_back(std::make_unique<NodeProto>(*mm));
  return res;
}

}  // namespace vexo::rules_matmul
