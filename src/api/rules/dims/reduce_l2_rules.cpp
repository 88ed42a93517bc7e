// ReduceL2, which the target runtime lacks, as the square root of a sum of squares.
#include "api/rules/dims/dims_rules.h"

#include <memory>

#include "api/node_kit/node_kit.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  X[4-D] -> ReduceL2(axes, keepdims) -> Y
// After:   X -> Pow(2) -> ReduceSum(axes, keepdims) -> Pow(0.5) -> Y
// The ReduceSum takes its axes in the form of the model's opset (attribute below 13). The
// exponents are scalars, so that a scalar result stays one.
RuleResult _p_convert_reduce_L2_to_pow_sum_pow(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* reduce_L2 = nodes[0];
  const std::optional<Shape> in_shape = known_shape(ir, reduce_L2->input(0));
  if (!in_shape || in_shape->size() != 4) return {};
  // Integer squares and their sum wrap in the data's type, where the ReduceL2 does not.
  const std::optional<DType> dt = ir.get_dtype(reduce_L2->input(0));
  const bool floating = dt == DType::FLOAT || dt == DType::FLOAT16 || dt == DType::DOUBLE;
  if (!floating) return {};
  // Computed axes have no value to carry over.
  if (computed_input(ir, *reduce_L2, 1)) return {};
  const std::vector<int64_t> reduce_axes = get_reduce_axes(ir, *reduce_L2);
  const int64_t keepdims = ir.get_attr(*reduce_L2, "keepdims").as_int();
  const std::string& out = reduce_L2->output(0);
  // No axes with noop_with_empty_axes is the identity; the ReduceSum below would sum it all.
  if (reduce_axes.empty() && attr_int(ir, *reduce_L2, "noop_with_empty_axes", 0) != 0) return {};

  Graph g(ir);
  // Below opset 12 Pow takes its exponent in the data's type.
  auto exponent = [&](double e) { return const_like(ir, reduce_L2->input(0), {}, {e}); };
  const std::string sq = g.op("Pow", {reduce_L2->input(0), exponent(2.0)}).name;
  const std::string summed = g.fresh_name(out);
  // No axes reduce every axis, in both forms, as the ReduceL2 did.
  const std::optional<std::vector<int64_t>> axes =
      reduce_axes.empty() ? std::nullopt : std::optional<std::vector<int64_t>>(reduce_axes);
  g.nodes.push_back(std::make_unique<onnx::NodeProto>(
      make_node_reduce(ir, "ReduceSum", {sq}, {summed}, axes, keepdims, reduce_L2->name() + "_2rsum")));
  g.op("Pow", {summed, exponent(0.5)}, OpOutputs::of(out));
  RuleResult res;
  res.nodes_rm = {reduce_L2};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
