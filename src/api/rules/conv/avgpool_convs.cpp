// AveragePools in forms the NPU runs: a window over the whole plane as a GlobalAveragePool
// (which the global-pool cascade then takes), and one its pooling unit cannot take as a
// depthwise Conv of uniform weights.
#include <algorithm>

#include "api/node_kit/node_kit.h"
#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

using Ints = std::vector<int64_t>;

bool any_above(const Ints& v, int64_t limit) {
  return std::any_of(v.begin(), v.end(), [&](int64_t x) { return x > limit; });
}

}  // namespace

// Before:  X[N,C,H,W] -> AveragePool(kernel [H, W]) -> Y[N,C,1,1]
// After:   X -> GlobalAveragePool -> Y
// The NPU limits pooling kernels; as a global pool it becomes a Conv cascade.
RuleResult _p_convert_avgpool_to_global(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* avgpool = nodes[0];
  const std::optional<Shape> in_shape = known_shape(ir, avgpool->input(0));
  if (!in_shape || in_shape->size() != 4) return {};
  const std::optional<Shape> out_shape = known_shape(ir, avgpool->output(0));
  if (!out_shape) return {};
  const Ints kernel_shape = attr_ints(ir, *avgpool, "kernel_shape");
  const Shape hw = {(*in_shape)[2], (*in_shape)[3]};
  if (kernel_shape.size() != 2 || hw != Shape{kernel_shape[0], kernel_shape[1]}) return {};
  if (out_shape->size() < 4 || Shape{(*out_shape)[2], (*out_shape)[3]} != Shape{int64_t{1}, int64_t{1}}) return {};
  // A padded or dilated window of the plane's size covers pad cells in place of data.
  const Ints pads = attr_ints(ir, *avgpool, "pads"), dilations = attr_ints(ir, *avgpool, "dilations");
  if (any_above(pads, 0) || any_above(dilations, 1)) return {};
  if (std::any_of(pads.begin(), pads.end(), [](int64_t p) { return p < 0; })) return {};

  auto node = std::make_unique<NodeProto>();
  node->set_op_type("GlobalAveragePool");
  node->add_input(avgpool->input(0));
  node->add_output(avgpool->output(0));
  node->set_name(node_name_join(ir, avgpool->name(), "_2gavg"));
  ordered_map<std::string, std::string> history;
  history["from"] = avgpool->name();
  history["from_op"] = avgpool->op_type();
  ir.op_convert_history[node->name()] = std::move(history);
  RuleResult res;
  res.nodes_rm = {avgpool};
  res.nodes_add.push_back(std::move(node));
  return res;
}

// Before:  X[N,C,H,W] -> AveragePool(k, pads, strides) -> Y
// After:   X -> Conv(weight [C,1,kh,kw] of 1/(kh*kw), group C, same k, pads, strides) -> Y
// On w1 always, on t4/f2/f3/w2 for fp16 activations, anywhere for a kernel or stride above
// 7. Pad cells count in the Conv's divisor, so a padded pool must count them too; and a
// Conv rounds its output size down, so ceil_mode only where no window is partial.
RuleResult _p_convert_avgpool_to_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* avgpool = nodes[0];
  const std::optional<IntShape> in_shape = positive_ishape(ir, avgpool->input(0), 4);
  if (!in_shape) return {};
  if (!float_data(ir, avgpool->input(0))) return {};
  if (!known_shape(ir, avgpool->output(0))) return {};
  if (attr_str(ir, *avgpool, "auto_pad").value_or("NOTSET") != "NOTSET") return {};
  const int64_t ceil_mode = attr_int(ir, *avgpool, "ceil_mode", 0);
  const int64_t count_include_pad = attr_int(ir, *avgpool, "count_include_pad", 0);
  const Ints kernel_shape = attr_ints(ir, *avgpool, "kernel_shape");
  const Ints pads = attr_ints(ir, *avgpool, "pads");
  const Ints strides = attr_ints(ir, *avgpool, "strides");
  // A 4-D pool has two kernel sides and strides and four pads; anything shorter, or a
  // window side of 0, is malformed.
  if (kernel_shape.size() != 2 || pads.size() != 4 || strides.size() != 2) return {};
  if (std::any_of(kernel_shape.begin(), kernel_shape.end(), [](int64_t k) { return k < 1; })) return {};
  if (std::any_of(strides.begin(), strides.end(), [](int64_t s) { return s < 1; })) return {};
  // The Conv is built undilated.
  if (any_above(attr_ints(ir, *avgpool, "dilations"), 1)) return {};
  // A window longer than the padded input: the pool still averages what it holds, a Conv
  // refuses the input.
  for (size_t a = 0; a < 2; ++a)
    if ((*in_shape)[a + 2] + pads[a] + pads[a + 2] < kernel_shape[a]) return {};

  bool convert_flag = false;
  const std::string& t = ir.npu_target;
  if (t == "t4" || t == "f2" || t == "f3" || t == "w1" || t == "w2") convert_flag = ir.act_quant_dtype == "fp16";
  if (t == "w1") convert_flag = true;
  if (any_above(strides, 7)) convert_flag = true;
  if (any_above(kernel_shape, 7)) convert_flag = true;
  if (!convert_flag) return {};
  if (count_include_pad == 0 && pads != Ints{0, 0, 0, 0}) return {};
  auto divisible = [&](size_t axis) {
    return ((*in_shape)[axis + 2] + pads[axis] + pads[axis + 2] - (kernel_shape[axis] - 1) - 1) % strides[axis] == 0;
  };
  if (ceil_mode == 1 && (!divisible(0) || !divisible(1))) return {};

  return avgpool_as_depthwise_conv(ir, avgpool, (*in_shape)[1], kernel_shape, pads, strides, "_2dw");
}

// The pool as a depthwise Conv of its own window and rank: every tap 1/(window size),
// explicit pads and strides; the Conv takes the pool's output name.
RuleResult avgpool_as_depthwise_conv(IRGraph& ir, NodeProto* avgpool, int64_t channels, const Ints& kernel_shape,
                                     const Ints& pads, const Ints& strides, const std::string& suffix) {
  int64_t kernel_size = 1;
  for (int64_t k : kernel_shape) kernel_size *= k;
  std::vector<int64_t> w_shape = {channels, 1};
  w_shape.insert(w_shape.end(), kernel_shape.begin(), kernel_shape.end());
  const Tensor weight_np = weight_like(ir, avgpool->input(0), w_shape,
                                       std::vector<double>(static_cast<size_t>(channels * kernel_size),
                                                           1.0 / static_cast<double>(kernel_size)));
  Graph g(ir);
  // A free name: the record below is kept under it, and a name another node bears would
  // be changed at insertion while the record stayed on that other node.
  g.op("Conv", {avgpool->input(0), weight_np}, OpOutputs::of(avgpool->output(0)), std::nullopt,
       node_name_join(ir, avgpool->name(), suffix),
       {{"auto_pad", AttrValue("NOTSET")},
        {"group", AttrValue(channels)},
        {"kernel_shape", AttrValue(kernel_shape)},
        {"pads", AttrValue(pads)},
        {"strides", AttrValue(strides)}});
  ordered_map<std::string, std::string> history;
  history["from"] = avgpool->name();
  history["from_op"] = avgpool->op_type();
  ir.op_convert_history[g.nodes[0]->name()] = std::move(history);
  RuleResult res;
  res.nodes_rm = {avgpool};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_conv
