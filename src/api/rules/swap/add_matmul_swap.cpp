// An Add of a constant exchanged with the MatMul by a constant behind it. No table lists
// it: the graph rules do not yet leave the graph clean after the exchange.
#include <algorithm>
#include <cmath>
#include <memory>

#include "api/rules/swap/swap_rules.h"
#include "outside/rules_utils/rules_utils.h"
#include "base/addon_kind/nd/nd.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

// NumPy's matmul of two constants of at least one and two dimensions, when their stacks
// broadcast as one matrix against many or match exactly; nullopt otherwise.
std::optional<Tensor> const_matmul(const Tensor& a_in, const Tensor& b) {
  const bool a_vector = a_in.ndim() == 1;
  Tensor::Shape a_shape = a_in.shape();
  if (a_vector) a_shape.insert(a_shape.begin(), 1);
  const Tensor a = a_in.reshape(a_shape);
  if (b.ndim() < 2) return std::nullopt;
  const Tensor::Shape ba(a_shape.begin(), a_shape.end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
  const int64_t m = a_shape[a_shape.size() - 2], k = a_shape.back(), n = b.shape().back();
  if (b.shape()[b.ndim() - 2] != k) return std::nullopt;
  const auto prod = [](const Tensor::Shape& s) {
    int64_t p = 1;
    for (int64_t d : s) p *= d;
    return p;
  };
  const int64_t pa = prod(ba), pb = prod(bb);
  if (pa != 1 && pb != 1 && ba != bb) return std::nullopt;
  Tensor::Shape batch = pa != 1 ? ba : bb;
  const size_t rank = std::max(ba.size(), bb.size());
  batch.insert(batch.begin(), rank - batch.size(), 1);
  const Tensor out = addon::nd::batched_matmul(a, pa, false, b, pb, false, m, k, n);
  Tensor::Shape out_shape = batch;
  if (!a_vector) out_shape.push_back(m);
  out_shape.push_back(n);
  return out.reshape(out_shape);
}

// The largest sum of products an integer fold carries exactly: the type's own bound, and
// 2^53 for the 64-bit types, whose products the fold forms as doubles. Nullopt for floats.
std::optional<double> exact_int_bound(DType t) {
  switch (t) {
    case DType::INT32: return 2147483647.0;
    case DType::UINT32: return 4294967295.0;
    case DType::INT64:
    case DType::UINT64: return 9007199254740992.0;
    default: return std::nullopt;
  }
}

Tensor abs_as_double(const Tensor& t) {
  FoldValues values = FoldValues::of(t);
  for (double& v : values.v) v = std::fabs(v);
  values.dtype = DType::DOUBLE;
  return values.tensor();
}

Tensor tile_axis(const Tensor& t, size_t axis, int64_t times) {
  std::vector<int64_t> idx(static_cast<size_t>(times), 0);
  return *take_along(t, idx, axis);
}

}  // namespace

// Before:  x -> Add(c) -> y -> MatMul(w) -> z
// After:   x -> MatMul(w) -> y_swap_matmul -> Add(c . w) -> z
// (w . (x + c) likewise, with w . c.)
RuleResult _p_swap_add_matmul(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  const NodeProto& add = *nodes[0];
  const NodeProto& matmul = *nodes[1];
  if (add.input_size() != 2 || matmul.input_size() != 2) return {};
  if (ir.next_nodes(add).size() > 1 || is_model_output(ir, add.output(0)) || is_model_output(ir, matmul.output(0)))
    return {};
  for (const NodeProto* n : ir.next_nodes(matmul))
    if (n->op_type() == "Mul") return {};
  const int add_const_idx = ir.consts.count(add.input(0)) ? 0 : 1;
  const int matmul_const_idx = ir.consts.count(matmul.input(0)) ? 0 : 1;
  if (!ir.consts.count(add.input(add_const_idx)) || !ir.consts.count(matmul.input(matmul_const_idx))) return {};
  // An Add of two constants leaves no data to move the product onto.
  if (ir.consts.count(add.input(1 - add_const_idx))) return {};
  // The Add must not broadcast its data larger: x · w then has another shape than (x + c) · w.
  const std::optional<IntShape> feature_shape = known_ishape(ir, add.input(1 - add_const_idx)),
                                add_shape = known_ishape(ir, add.output(0));
  if (!feature_shape || !add_shape || *feature_shape != *add_shape) return {};
  Tensor c = *ir.get_const(add.input(add_const_idx));
  const Tensor w = *ir.get_const(matmul.input(matmul_const_idx));
  // Products with an infinity or NaN do not distribute: inf · (x + c) is no inf · x + inf · c.
  if (!all_finite(c) || !all_finite(w)) return {};

  std::optional<Tensor> new_add_const;
  if (matmul_const_idx == 1) {
    // The contracted axis of c is its last; w needs its two matrix axes.
    if (c.ndim() == 0 || w.ndim() < 2 || (c.ndim() == 1 && w.ndim() > 2)) return {};
    if (c.shape().back() == 1) c = tile_axis(c, c.ndim() - 1, w.shape()[w.ndim() - 2]);
    new_add_const = const_matmul(c, w);
  } else {
    // The contracted axis of c is its second-last.
    if (c.ndim() < 2 || w.ndim() < 2) return {};
    if (c.shape()[c.ndim() - 2] == 1) c = tile_axis(c, c.ndim() - 2, w.shape().back());
    new_add_const = const_matmul(w, c);
  }
  // A product c · w beyond the type's range would add an infinity that (x + c) · w need not reach.
  if (!new_add_const || !all_finite(*new_add_const)) return {};
  // An integer c · w is exact only while |c| · |w| stays in range; beyond, it would saturate.
  if (const std::optional<double> bound = exact_int_bound(c.dtype())) {
    const std::optional<Tensor> magnitude = matmul_const_idx == 1 ? const_matmul(abs_as_double(c), abs_as_double(w))
                                                                   : const_matmul(abs_as_double(w), abs_as_double(c));
    if (!magnitude) return {};
    const FoldValues m = FoldValues::of(*magnitude);
    if (std::any_of(m.v.begin(), m.v.end(), [&](double v) { return v > *bound; })) return {};
  }

  auto new_add = std::make_unique<NodeProto>(add);
  auto new_matmul = std::make_unique<NodeProto>(matmul);
  const int matmul_feature_in_idx = 1 - matmul_const_idx, add_feature_in = 1 - add_const_idx;
  new_matmul->set_input(matmul_feature_in_idx, add.input(add_feature_in));
  const std::string middle_tensor = oper_name_join(ir, add.output(0), "_swap_matmul");
  new_matmul->set_output(0, middle_tensor);
  // A name of its own: another rewritten Add may already hold c's product with another w.
  const std::string const_name = new_const_name(ir, add.input(add_const_idx), "_matmul_fuse");
  ir.set_const(const_name, *new_add_const);
  new_add->set_input(add_const_idx, const_name);
  new_add->set_input(add_feature_in, middle_tensor);
  new_add->set_output(0, matmul.output(0));

  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(std::move(new_add));
  res.nodes_add.push_back(std::move(new_matmul));
  return res;
}

}  // namespace vexo::rules_swap
