// A ReduceMean runs on the NPU's CPU path; convolutions and pools run on the accelerator.
#include "api/rules/dims/dims_rules.h"

#include "api/node_kit/node_kit.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

namespace {

// One Conv of 1/C (axis 1) or an AveragePool spanning the axis (axis 2 or 3).
std::string make_avg(const IRGraph& ir, Graph& g, int64_t axis, const std::string& inp, const std::vector<int64_t>& k_shape,
                     const std::string& name, const OpOutputs& outputs, const std::optional<std::string>& outputs_ref) {
  std::vector<OpInput> inputs = {inp};
  if (axis == 1) {
    int64_t numel = 1;
    for (int64_t d : k_shape) numel *= d;
    // 1/C in the data's own type: a Conv takes no float32 weight for float16 data.
    const double w = 1.0 / static_cast<double>(k_shape[1]);
    inputs.emplace_back(const_like(ir, inp, Tensor::Shape(k_shape.begin(), k_shape.end()),
                                   std::vector<double>(static_cast<size_t>(numel), w)));
  }
  return g.op(axis == 1 ? "Conv" : "AveragePool", inputs, outputs, outputs_ref, name,
              {{"auto_pad", AttrValue("NOTSET")},
               {"strides", AttrValue(std::vector<int64_t>{1, 1})},
               {"kernel_shape", AttrValue(std::vector<int64_t>{k_shape[2], k_shape[3]})},
               {"pads", AttrValue(std::vector<int64_t>{0, 0, 0, 0})}})
      .name;
}

}  // namespace

// Before:  X[N, C, H, W] -> ReduceMean(axes) -> Y
// After:   axes [1]:    X -> Conv(weight [1, C, 1, 1] of 1/C) -> Y
//          axes [2]/[3]: X -> AveragePool([H, 1] / [1, W]) -> Y
//          axes [2, 3]: X -> GlobalAveragePool -> Y
// With keepdims 0 a Reshape to Y's shape follows.
RuleResult _p_convert_reduce_mean_to_avgpool(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* reduce_mean = nodes[0];
  const std::optional<DType> i_dtype = ir.get_dtype(reduce_mean->input(0));
  // onnxruntime has no float64 Conv or pools.
  if (i_dtype != DType::FLOAT && i_dtype != DType::FLOAT16) return {};
  // Clear of the graph's node names, or the pool could not be inserted.
  const std::string name = oper_name_join(ir, reduce_mean->name(), "_2avg");
  const std::optional<IntShape> in_shape = known_ishape(ir, reduce_mean->input(0));
  const std::optional<IntShape> out_shape = known_ishape(ir, reduce_mean->output(0));
  if (!in_shape || !out_shape) return {};
  // Computed axes have no value to choose the pool from.
  if (computed_input(ir, *reduce_mean, 1)) return {};
  const std::vector<int64_t> axes = get_reduce_axes(ir, *reduce_mean);
  const bool keepdims = ir.get_attr(*reduce_mean, "keepdims").as_int() != 0;
  if (in_shape->size() != 4) return {};
  // The pools and the Conv take no empty map or channel axis (only the batch may be empty),
  // and the mean over nothing is NaN besides.
  if ((*in_shape)[1] == 0 || (*in_shape)[2] == 0 || (*in_shape)[3] == 0) return {};
  const std::string& inp = reduce_mean->input(0);
  const std::string& out = reduce_mean->output(0);
  const std::vector<int64_t> reshape_to(out_shape->begin(), out_shape->end());

  const bool global = axes == std::vector<int64_t>{2, 3};
  int64_t axis = axes.size() == 1 ? axes[0] : 0;
  if (axis < 0) axis += 4;
  if (!global && (axes.size() != 1 || axis <= 0 || axis >= 4)) return {};

  Graph g(ir);
  if (!global) {
    const int64_t ch = axis == 1 ? 1 : (*in_shape)[1];
    std::vector<int64_t> k_shape = {ch, 1, 1, 1};
    k_shape[static_cast<size_t>(axis)] = (*in_shape)[static_cast<size_t>(axis)];
    if (keepdims) {
      make_avg(ir, g, axis, inp, k_shape, name, OpOutputs::of(out), std::nullopt);
    } else {
      const std::string pooled = make_avg(ir, g, axis, inp, k_shape, name, {}, out);
      g.op("Reshape", {pooled, reshape_to}, OpOutputs::of(out));
    }
  } else if (keepdims) {
    g.op("GlobalAveragePool", {inp}, OpOutputs::of(out), std::nullopt, name);
  } else {
    const std::string pooled = g.op("GlobalAveragePool", {inp}, {}, out, name).name;
    g.op("Reshape", {pooled, reshape_to}, OpOutputs::of(out));
  }
  RuleResult res;
  res.nodes_rm = {reduce_mean};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
