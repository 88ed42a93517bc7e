// Constant operands of Add and Mul: two chained ones merged, a uniform one shrunk to one
// element. A constant that other nodes read too is copied first, so they keep its value.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/pass_driver/quant_broadcast.h"
#include "api/rules/pointwise/pointwise_rules.h"
#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/pointwise_const.h"
#include "common/log.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_pointwise {

using namespace vexo::rules;

namespace {

// The values an integer type holds; nullopt for the other types.
std::optional<std::pair<double, double>> int_range(DType t) {
  switch (t) {
    case DType::INT8: return std::pair<double, double>{-128.0, 127.0};
    case DType::UINT8: return std::pair<double, double>{0.0, 255.0};
    case DType::INT16: return std::pair<double, double>{-32768.0, 32767.0};
    case DType::UINT16: return std::pair<double, double>{0.0, 65535.0};
    case DType::INT32: return std::pair<double, double>{-2147483648.0, 2147483647.0};
    case DType::UINT32: return std::pair<double, double>{0.0, 4294967295.0};
    case DType::INT64: return std::pair<double, double>{-9223372036854775808.0, 9223372036854775807.0};
    case DType::UINT64: return std::pair<double, double>{0.0, 18446744073709551615.0};
    default: return std::nullopt;
  }
}

// The smallest normal magnitude of a float type; nullopt for the other types.
std::optional<double> min_normal(DType t) {
  switch (t) {
    case DType::FLOAT16: return 6.103515625e-05;
    case DType::BFLOAT16:
    case DType::FLOAT: return 1.1754943508222875e-38;
    case DType::DOUBLE: return 2.2250738585072014e-308;
    default: return std::nullopt;
  }
}

}  // namespace

// Before:  X -> Add(c0) -> Add(c1) -> Y              the same with Mul
// After:   X -> Add(c0 + c1) -> Y                    c0 + c1 under the second node's constant
RuleResult _p_fuse_two_pointwise(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* nod0 = nodes[0];
  NodeProto* nod1 = nodes[1];
  const PointwiseConst pc0 = get_pointwise_const(ir, *nod0);
  if (!pc0.const_name) return {};
  const PointwiseConst pc1 = get_pointwise_const(ir, *nod1);
  if (!pc1.const_name) return {};
  const std::optional<Tensor> c0 = ir.get_const(*pc0.const_name);
  const std::optional<Tensor> c1 = ir.get_const(*pc1.const_name);
  if (!c0 || !c1) return {};
  const std::string& op = nod0->op_type();
  if (op != "Mul" && op != "Add") VEXOLog::e("Not support " + op + "!");
  const std::optional<FoldValues> fused =
      fold_broadcast(FoldValues::of(*c0), FoldValues::of(*c1),
                     op == "Mul" ? +[](double a, double b) { return a * b; } : +[](double a, double b) { return a + b; });
  if (!fused) return {};
  // Integers wrap in the chain's steps; the fold rounds to the type's range instead: only a
  // fold that stays in range is the same modulo the type.
  if (const auto range = int_range(fused->dtype)) {
    FoldValues a = FoldValues::of(*c0), b = FoldValues::of(*c1);
    a.dtype = b.dtype = DType::DOUBLE;
    const std::optional<FoldValues> wide =
        fold_broadcast(a, b, op == "Mul" ? +[](double x, double y) { return x * y; } : +[](double x, double y) { return x + y; });
    if (!wide) return {};
    for (double v : wide->v)
      if (v < range->first || v > range->second) return {};
  }
  // A product or sum that overflows where the chain's steps need not: the data's own
  // magnitude decides that at run time.
  for (double v : fused->v)
    if (!std::isfinite(v)) return {};
  // The same for a product of two nonzero factors that falls to zero or below the normal
  // range: x * c0 * c1 keeps x's magnitude in each step, x * (c0 * c1) would lose it.
  if (const auto tiny = min_normal(fused->dtype); tiny && op == "Mul") {
    FoldValues a = FoldValues::of(*c0), b = FoldValues::of(*c1);
    a.dtype = b.dtype = DType::DOUBLE;
    const std::optional<FoldValues> nonzero =
        fold_broadcast(a, b, +[](double x, double y) { return x != 0.0 && y != 0.0 ? 1.0 : 0.0; });
    if (!nonzero) return {};
    for (size_t i = 0; i < fused->v.size(); ++i)
      if (nonzero->v[i] != 0.0 && std::fabs(fused->v[i]) < *tiny) return {};
  }

  const std::string c_name = rewrite_const_input(ir, *nod1, static_cast<size_t>(*pc1.const_idx), "_fused", quant_tab);
  ir.set_const(c_name, fused->tensor());
  // Its record holds the range of the old values: the pass refits only the records a firing adds.
  if (auto it = quant_tab.find(c_name); it != quant_tab.end()) _fit_const_range(ir, c_name, it.value());
  nod1->set_input(*pc1.other_idx, nod0->input(*pc0.other_idx));
  RuleResult res;
  res.nodes_rm = {nod0};
  return res;
}

// Before:  X -> Mul(c) -> Y      c of shape [1, C, 1, 1] holding one value v; Y as X
// After:   X -> Mul(c') -> Y     c' = [[[[v]]]], the same rank, name and type
RuleResult _p_shrink_pointwise_op_const(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* nod = nodes[0];
  const PointwiseConst pc = get_pointwise_const(ir, *nod);
  if (!pc.const_name) return {};
  // Mul(c, c): the other operand would shrink with it.
  if (ir.consts.count(*pc.other_name)) return {};
  // Only where c broadcasts nothing: the smaller constant would shrink the output.
  if (!same_known_shape(ir, *pc.other_name, nod->output(0))) return {};
  const std::optional<Tensor> c = ir.get_const(*pc.const_name);
  if (!c || c->numel() <= 1) return {};
  if (utils_num::is_integer(c->dtype())) {
    // Compared as integers: 64-bit ones beyond 2^53 differ where their doubles are equal.
    const std::vector<int64_t> v = utils_num::to_int64s(*c);
    for (int64_t x : v)
      if (x != v[0]) return {};
  } else {
    const FoldValues v = FoldValues::of(*c);
    // Exact: a NaN anywhere makes the constant not uniform.
    for (double x : v.v)
      if (!(x == v.v[0])) return {};
  }

  const std::string c_name = rewrite_const_input(ir, *nod, static_cast<size_t>(*pc.const_idx), "_shrink", quant_tab);
  // The first element's own bytes: its sign of zero and every integer bit stay.
  ir.set_const(c_name, Tensor::from_bytes(c->dtype(), Tensor::Shape(c->ndim(), 1), c->bytes(), c->itemsize()));
  RuleResult res;
  res.nodes_rm = {nod};
  res.nodes_add.push_back(std::make_unique<NodeProto>(*nod));
  return res;
}

}  // namespace vexo::rules_pointwise
