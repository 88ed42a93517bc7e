// Whether a Reshape may cross an element-wise operator or exStandardize, and their constant
// operands laid out for the Reshape's far side. They never write the graph: new constant
// values go into the caller's ConstsNew.
#include <cstring>
#include <numeric>

#include "api/rules/swap/swap_rules.h"
#include "api/vexo_utils/axis_maps.h"
#include "api/vexo_utils/pointwise_const.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

const SwapMove kRefuse{};
// A move may add at most this many bytes of constant data per constant.
constexpr int64_t kMaxConstGrowth = 1024 * 1024;

// NumPy's tile: `reps` and the shape padded with leading 1s to the same length.
Tensor tile(const Tensor& t, Dims reps) {
  Dims shape = t.shape();
  while (shape.size() < reps.size()) shape.insert(shape.begin(), 1);
  while (reps.size() < shape.size()) reps.insert(reps.begin(), 1);
  Dims out_shape(shape.size());
  for (size_t i = 0; i < shape.size(); ++i) out_shape[i] = shape[i] * reps[i];
  Tensor out(t.dtype(), out_shape);
  const size_t item = t.itemsize();
  const std::byte* src = t.bytes();
  std::byte* dst = out.bytes();
  std::vector<int64_t> idx(out_shape.size(), 0);
  for (int64_t flat = 0; flat < out.numel(); ++flat) {
    int64_t s = 0;
    for (size_t d = 0; d < idx.size(); ++d) s = s * shape[d] + idx[d] % shape[d];
    std::memcpy(dst + flat * item, src + s * item, item);
    for (size_t d = idx.size(); d-- > 0;) {
      if (++idx[d] < out_shape[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}

// Whether a constant of `shape` broadcasts to `target` without widening it.
bool broadcasts_to(const Dims& shape, const Dims& target) {
  if (shape.size() > target.size()) return false;
  for (size_t k = 0; k < shape.size(); ++k) {
    const int64_t d = shape[shape.size() - 1 - k], t = target[target.size() - 1 - k];
    if (d != 1 && d != t) return false;
  }
  return true;
}

bool grows_too_much(const Tensor& before, const Tensor& after) {
  return static_cast<int64_t>(after.nbytes()) - static_cast<int64_t>(before.nbytes()) > kMaxConstGrowth;
}

}  // namespace

void put_const(ConstsNew& consts, const std::string& name, Tensor value) {
  for (auto& [n, v] : consts)
    if (n == name) {
      v = std::move(value);
      return;
    }
  consts.emplace_back(name, std::move(value));
}

std::optional<Tensor> pointwise_const_map(const Tensor& c, const ReshapeParts& map_im, const Dims& i_shape,
                                          const Dims& m_shape) {
  const std::optional<ConstMapPlan> plan = pointwise_const_plan(c.shape(), map_im, i_shape, m_shape);
  if (!plan || plan->unchanged) return std::nullopt;
  return tile(c.reshape(plan->filled), plan->reps).reshape(plan->target);
}

// Before:  x[i_shape] -> Reshape -> [m_shape] -> Add(c) -> y        (or the mirror order)
// After:   x[i_shape] -> Add(c') -> [i_shape] -> Reshape -> y
// c' is c laid out for i_shape; a constant that broadcasts the output larger refuses.
SwapMove _swap_reshape_pointwise(IRGraph& ir, const NodeProto& op, const Dims& i_shape, const Dims& m_shape,
                                 const Dims& o_shape, ConstsNew& consts_new) {
  if (m_shape != o_shape) return kRefuse;
  std::optional<std::string> const_name;
  if (op.op_type() == "PRelu")
    const_name = op.input(1);
  else
    const_name = get_pointwise_const(ir, op).const_name;
  if (!const_name) return kRefuse;
  const std::optional<Tensor> c = ir.get_const(*const_name);
  if (!c || !broadcasts_to(c->shape(), m_shape)) return kRefuse;
  const ReshapeParts map_im = calc_shape_map(i_shape, m_shape);
  std::optional<Tensor> c_new = pointwise_const_map(*c, map_im, i_shape, m_shape);
  if (!c_new) return {true, i_shape};
  if (grows_too_much(*c, *c_new)) return kRefuse;
  put_const(consts_new, *const_name, std::move(*c_new));
  return {true, i_shape};
}

// Before:  x[i_shape] -> Reshape -> [m_shape] -> exStandardize(axes, c...) -> y
// After:   x[i_shape] -> exStandardize(axes', c'...) -> Reshape -> y
// Only 4-D tensors normalised over [1] or [1, 2, 3], where the normalised elements stay the same.
SwapMove _swap_reshape_norm(IRGraph& ir, NodeProto& op, const Dims& i_shape, const Dims& m_shape,
                            const Dims& o_shape, ConstsNew& consts_new) {
  if (m_shape != o_shape || i_shape.size() != 4 || m_shape.size() != 4) return kRefuse;
  for (int i = 1; i < op.input_size(); ++i)
    if (!ir.consts.count(op.input(i))) return kRefuse;
  const std::vector<int64_t> axes = attr_ints(ir, op, "axes");
  std::vector<int64_t> new_axes = axes;
  auto tail_prod = [](const Dims& s, size_t from) {
    return std::accumulate(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(), int64_t{1},
                           std::multiplies<int64_t>());
  };
  bool allow_swap = false;
  if (axes == std::vector<int64_t>{1}) {
    allow_swap = i_shape[0] == m_shape[0] && i_shape[1] == m_shape[1] && tail_prod(i_shape, 2) == tail_prod(m_shape, 2);
    // One normalised axis of m_shape that covers the last three of i_shape.
    if (i_shape[0] == m_shape[0] && m_shape[2] == 1 && m_shape[3] == 1) {
      new_axes = {1, 2, 3};
      allow_swap = true;
    }
  } else if (axes == std::vector<int64_t>{1, 2, 3}) {
    allow_swap = tail_prod(i_shape, 1) == tail_prod(m_shape, 1);
  } else {
    return kRefuse;
  }
  if (!allow_swap) return kRefuse;
  const ReshapeParts map_im = calc_shape_map(i_shape, m_shape);
  for (int i = 1; i < op.input_size(); ++i) {
    const std::optional<Tensor> c = ir.get_const(op.input(i));
    // A weight that widens the normalised tensor has no layout on the far side.
    if (!c || !broadcasts_to(c->shape(), m_shape)) return kRefuse;
    std::optional<Tensor> c_new = pointwise_const_map(*c, map_im, i_shape, m_shape);
    if (!c_new) continue;
    if (grows_too_much(*c, *c_new)) return kRefuse;
    put_const(consts_new, op.input(i), std::move(*c_new));
  }
  ir.set_attr(op, "axes", AttrValue(new_axes));
  return {true, i_shape};
}

}  // namespace vexo::rules_swap
