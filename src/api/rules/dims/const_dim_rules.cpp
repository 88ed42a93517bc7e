// Constants of element-wise operators stored larger than broadcasting needs: the repeated
// dimensions are cut to 1, so the NPU holds and reads less.
#include "api/rules/dims/dims_rules.h"

#include <cmath>
#include <cstring>

#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

namespace {

bool is_floating(DType t) {
  return t == DType::FLOAT || t == DType::FLOAT16 || t == DType::DOUBLE || t == DType::BFLOAT16;
}

// Element equality as NumPy's ==: a NaN equals nothing; integers compared whole. Zeros of
// two signs are told apart: a Div by -0 and by +0 gives infinities of two signs.
struct Elements {
  const Tensor& t;
  std::vector<double> v;
  bool floating;
  explicit Elements(const Tensor& tensor) : t(tensor), v(FoldValues::of(tensor).v), floating(is_floating(tensor.dtype())) {}
  bool equal(size_t a, size_t b) const {
    if (!(v[a] == v[b])) return false;
    if (floating) return std::signbit(v[a]) == std::signbit(v[b]);
    const size_t w = t.itemsize();
    return std::memcmp(t.bytes() + a * w, t.bytes() + b * w, w) == 0;
  }
};

// Whether every element equals the one at index 0 along `axis`.
bool repeats_along(const Tensor& t, size_t axis) {
  const Elements e(t);
  const auto& s = t.shape();
  size_t outer = 1, inner = 1;
  for (size_t i = 0; i < axis; ++i) outer *= static_cast<size_t>(s[i]);
  for (size_t i = axis + 1; i < s.size(); ++i) inner *= static_cast<size_t>(s[i]);
  const size_t n = static_cast<size_t>(s[axis]);
  for (size_t o = 0; o < outer; ++o)
    for (size_t k = 1; k < n; ++k)
      for (size_t i = 0; i < inner; ++i)
        if (!e.equal((o * n + k) * inner + i, o * n * inner + i)) return false;
  return true;
}

// The slice at index 0 along `axis`, the dimension kept with size 1.
Tensor first_along(const Tensor& t, size_t axis) {
  Tensor::Shape shape = t.shape();
  size_t outer = 1, inner = 1;
  for (size_t i = 0; i < axis; ++i) outer *= static_cast<size_t>(shape[i]);
  for (size_t i = axis + 1; i < shape.size(); ++i) inner *= static_cast<size_t>(shape[i]);
  const size_t n = static_cast<size_t>(shape[axis]);
  shape[axis] = 1;
  Tensor out(t.dtype(), shape);
  const size_t row = inner * t.itemsize();
  for (size_t o = 0; o < outer; ++o) std::memcpy(out.bytes() + o * row, t.bytes() + o * n * row, row);
  return out;
}

bool uniform(const Tensor& t) {
  const Elements e(t);
  for (size_t i = 1; i < e.v.size(); ++i)
    if (!e.equal(i, 0)) return false;
  return true;
}

}  // namespace

// Before:  X[1, 3, 4, 4], C[1, 3, 4, 4] (one value per channel) -> Mul -> Y
// After:   X, C[1, 3, 1, 1] -> Mul -> Y
// A constant of one value becomes [1, 1, 1, 1] (the feature's rank) when the feature alone
// has the output's shape; that edit returns nothing for the pass to apply.
RuleResult _p_eliminate_elements_op_redundancy_const_dim(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* elem_op = nodes[0];
  if (elem_op->input_size() != 2) return {};
  // One tensor at both inputs is the feature too: cutting it would cut the output.
  if (elem_op->input(0) == elem_op->input(1)) return {};
  const size_t const_in_idx = ir.consts.count(elem_op->input(0)) ? 0 : 1;
  const std::optional<Tensor> c = ir.get_const(elem_op->input(static_cast<int>(const_in_idx)));
  if (!c || c->numel() == 0) return {};
  // Unknown shapes would compare equal and let a broadcasting constant shrink.
  const std::optional<IntShape> feature_shape = known_ishape(ir, elem_op->input(static_cast<int>(1 - const_in_idx)));
  const std::optional<IntShape> out_shape = known_ishape(ir, elem_op->output(0));
  if (!feature_shape || !out_shape) return {};
  const Tensor::Shape& const_shape = c->shape();

  if (uniform(*c) && *feature_shape == *out_shape) {
    const Tensor::Shape one(feature_shape->size(), 1);
    if (const_shape == one) return {};
    const std::string name = rewrite_const_input(ir, *elem_op, const_in_idx, "_1", quant_tab);
    ir.set_const(name, first_along(c->reshape({-1}), 0).reshape(one));
    return {};
  }
  if (feature_shape->size() != const_shape.size()) return {};
  Tensor new_const = *c;
  for (size_t idx = 0; idx < const_shape.size(); ++idx) {
    const int64_t fs = (*feature_shape)[idx], cs = const_shape[idx];
    if (fs == 1 || cs != fs) continue;
    if (repeats_along(new_const, idx)) new_const = first_along(new_const, idx);
  }
  if (new_const.shape() == const_shape) return {};

  Graph g(ir);
  const std::string name = rewrite_const_input(ir, *elem_op, const_in_idx, "_cut", quant_tab);
  ir.set_const(name, new_const);
  std::vector<std::optional<std::string>> outputs(elem_op->output().begin(), elem_op->output().end());
  g.op(elem_op->op_type(), {elem_op->input(0), elem_op->input(1)}, OpOutputs::of(outputs));
  RuleResult res;
  res.nodes_rm = {elem_op};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
