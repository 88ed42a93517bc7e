// MaxPools rewritten into forms the NPU runs: a long square kernel as a cascade of small
// ones, a kernel longer than its input as a clipped MaxPool and a Tile, a whole-plane
// window as GlobalMaxPool, and a stride longer than the kernel moved onto a 1x1 Conv.
#include <algorithm>

#include "api/node_kit/node_kit.h"
#include "api/rules/conv/conv_rules.h"
#include "common/error.h"
#include "common/log.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

using Ints = std::vector<int64_t>;

bool all_ones(const Ints& v) {
  return std::all_of(v.begin(), v.end(), [](int64_t x) { return x == 1; });
}

// MaxPool takes ceil_mode and dilations from opset 10 on; before, the checker refuses them
// (and their defaults are the only meaning the old MaxPool has).
AttrValue pool_attr(IRGraph& ir, const NodeProto& pool, const char* name) {
  return ir.opset >= 10 ? ir.get_attr(pool, name) : AttrValue();
}

// A MaxPool as make_node builds it from these attributes, in this order.
std::unique_ptr<NodeProto> pool_stage(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                                      const std::string& name, int64_t k, const Ints& pads, int64_t ceil_mode,
                                      bool with_ceil_mode) {
  auto n = std::make_unique<NodeProto>();
  n->set_op_type("MaxPool");
  for (const auto& i : inputs) n->add_input(i);
  for (const auto& o : outputs) n->add_output(o);
  n->set_name(name);
  *n->add_attribute() = AttrValue(Ints{k, k}).make_attribute("kernel_shape");
  *n->add_attribute() = AttrValue(Ints{1, 1}).make_attribute("strides");
  *n->add_attribute() = AttrValue(pads).make_attribute("pads");
  if (with_ceil_mode) *n->add_attribute() = AttrValue(ceil_mode).make_attribute("ceil_mode");
  return n;
}

}  // namespace

void _tiling_maxpool_helper(IRGraph& ir, const NodeProto* maxpool, int64_t deep,
                            std::vector<std::unique_ptr<NodeProto>>& add_nodes) {
  const Ints kernel = attr_ints(ir, *maxpool, "kernel_shape");
  const int64_t k = kernel.at(0);
  if (k < 5) return;
  // A stage split again leaves the list; it lives until its two halves are made.
  std::unique_ptr<NodeProto> held;
  auto it = std::find_if(add_nodes.begin(), add_nodes.end(), [&](const auto& n) { return n.get() == maxpool; });
  if (it != add_nodes.end()) {
    held = std::move(*it);
    add_nodes.erase(it);
  }
  const int64_t ceil_mode = ir.get_attr(*maxpool, "ceil_mode").as_int();
  Ints pads = attr_ints(ir, *maxpool, "pads");
  // Equal pads on every side (the rule's condition); an absent list read without the
  // input's rank is the 2-D default.
  pads.resize(2 * kernel.size(), pads.empty() ? 0 : pads[0]);
  int64_t ka = (k + 1) / 2;
  const int64_t kb = ka;
  if (k % 2 == 0) ka += 1;
  Ints pa = pads, pb = pads;
  for (size_t i = 0; i < pads.size(); ++i) {
    pa[i] = (pads[i] + 1) / 2;
    pb[i] = pads[i] % 2 == 0 ? pads[i] / 2 : (pads[i] - 1) / 2;
  }
  // The names of one cascade differ by depth; a tensor of the graph or a name this cascade
  // already uses is stepped over.
  std::vector<std::string> avoid;
  for (const auto& n : add_nodes)
    for (const auto& o : n->output()) avoid.push_back(o);
  std::string suffix = "_";
  suffix += std::to_string(deep);
  const std::string t = oper_name_join(ir, maxpool->output(0), suffix, &avoid);
  const std::vector<std::string> ins(maxpool->input().begin(), maxpool->input().end());
  const std::vector<std::string> outs(maxpool->output().begin(), maxpool->output().end());
  add_nodes.push_back(pool_stage(ins, {t}, t, ka, pa, ceil_mode, ir.opset >= 10));
  const NodeProto* first = add_nodes.back().get();
  add_nodes.push_back(pool_stage({t}, outs, maxpool->output(0), kb, pb, ceil_mode, ir.opset >= 10));
  const NodeProto* second = add_nodes.back().get();
  _tiling_maxpool_helper(ir, first, deep + 1, add_nodes);
  _tiling_maxpool_helper(ir, second, deep + 1, add_nodes);
}

// Before:  X -> MaxPool(k x k, k >= 8, stride 1, equal pads p) -> Y
// After:   X -> MaxPool(3|4) -> ... -> MaxPool(3|4) -> Y    (kernels adding up to k + stages - 1,
//                                                           pads adding up to p)
// The compiler's largest pooling kernel is 7; maxima of maxima over overlapping windows
// give the maximum over their union.
RuleResult _p_tiling_maxpool(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* maxpool = nodes[0];
  if (!all_ones(attr_ints(ir, *maxpool, "strides"))) return {};
  const Ints kernel = attr_ints(ir, *maxpool, "kernel_shape");
  if (kernel.size() < 2 || kernel[0] <= 7 || kernel[0] != kernel[1]) return {};
  if (attr_str(ir, *maxpool, "auto_pad").value_or("NOTSET") != "NOTSET") return {};
  if (ir.get_attr(*maxpool, "ceil_mode").as_int() != 0) return {};
  const Ints pads = attr_ints(ir, *maxpool, "pads");
  if (std::any_of(pads.begin(), pads.end(), [&](int64_t p) { return p != pads[0]; })) return {};
  // The stages are 2-D and undilated, and only the last could give indices.
  if (kernel.size() != 2) return {};
  if (!all_ones(attr_ints(ir, *maxpool, "dilations"))) return {};
  if (indices_read(ir, *maxpool)) return {};

  std::vector<std::unique_ptr<NodeProto>> add_nodes;
  _tiling_maxpool_helper(ir, maxpool, 0, add_nodes);
  // The split order puts a second stage before the stages that replace its first sibling;
  // the graph takes its nodes in data-flow order, each stage reading its predecessor.
  RuleResult res;
  std::string t = maxpool->input(0);
  while (!add_nodes.empty()) {
    auto it = std::find_if(add_nodes.begin(), add_nodes.end(), [&](const auto& n) { return n->input(0) == t; });
    if (it == add_nodes.end())
      throw Error("_p_tiling_maxpool: the MaxPool cascade of " + maxpool->name() + " is broken");
    t = (*it)->output(0);
    res.nodes_add.push_back(std::move(*it));
    add_nodes.erase(it);
  }
  res.nodes_rm = nodes;
  return res;
}

// Before:  X[N,C,H,W] -> MaxPool(kernel longer than H and/or W) -> Y
// After:   X -> MaxPool(kernel cut to the input on those axes, pads 0 there) -> Tile(repeats
//          of Y's extent on those axes) -> Y
// Every window spans the whole clipped axis, so each output along it is the one maximum.
RuleResult _p_convert_maxpool_to_maxpool_tile(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  if (ir.npu_target == "t3" || ir.npu_target == "w1") return {};
  NodeProto* pool_node = nodes[0];
  const Ints kernel_shape = attr_ints(ir, *pool_node, "kernel_shape");
  const Ints pads = attr_ints(ir, *pool_node, "pads");
  const std::optional<IntShape> input_shape = known_ishape(ir, pool_node->input(0));
  const std::optional<IntShape> output_shape = known_ishape(ir, pool_node->output(0));
  if (!input_shape || !output_shape) return {};
  if (input_shape->size() != 4) return {};
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) {
    VEXOLog::w_once("The 'dynamic_input' function is enabled, disable _p_convert_maxpool_to_maxpool_tile!");
    return {};
  }
  if (kernel_shape.size() != 2 || pads.size() != 4 || output_shape->size() != 4) return {};
  bool need_convert = false;
  Ints pool_pads(4, 0), pool_kshape, tiles;
  std::vector<size_t> clipped;
  for (size_t i = 0; i < kernel_shape.size(); ++i) {
    if ((*input_shape)[i + 2] < kernel_shape[i]) {
      pool_kshape.push_back((*input_shape)[i + 2]);
      tiles.push_back((*output_shape)[i + 2]);
      clipped.push_back(i);
      need_convert = true;
    } else {
      pool_kshape.push_back(kernel_shape[i]);
      pool_pads[i] = pads[i];
      pool_pads[i + 2] = pads[i + 2];
      tiles.push_back(1);
    }
  }
  if (!need_convert) return {};
  // The one maximum stands for every output only when each window reaches over the whole
  // clipped axis: undilated, not shifted by a SAME padding, and from the first to the last
  // element at every output position.
  if (indices_read(ir, *pool_node)) return {};
  if (!all_ones(attr_ints(ir, *pool_node, "dilations"))) return {};
  const std::string auto_pad = attr_str(ir, *pool_node, "auto_pad").value_or("NOTSET");
  if (auto_pad != "NOTSET" && auto_pad != "VALID") return {};
  const Ints strides = attr_ints(ir, *pool_node, "strides");
  if (strides.size() != 2) return {};
  for (size_t i : clipped) {
    const int64_t pad_begin = auto_pad == "VALID" ? 0 : pads[i];
    if (kernel_shape[i] - pad_begin < (*input_shape)[i + 2]) return {};
    if (((*output_shape)[i + 2] - 1) * strides[i] > pad_begin) return {};
  }

  const AttrValue pads_attr = auto_pad != "NOTSET" ? AttrValue() : AttrValue(pool_pads);
  Graph g(ir);
  const std::string mp_ = g.op("MaxPool", {pool_node->input(0)}, {}, pool_node->output(0), pool_node->name(),
                               {{"auto_pad", AttrValue(auto_pad)},
                                {"ceil_mode", pool_attr(ir, *pool_node, "ceil_mode")},
                                {"dilations", pool_attr(ir, *pool_node, "dilations")},
                                {"kernel_shape", AttrValue(pool_kshape)},
                                {"pads", pads_attr},
                                {"strides", AttrValue(strides)}})
                              .name;
  Ints repeats = {1, 1};
  repeats.insert(repeats.end(), tiles.begin(), tiles.end());
  g.op("Tile", {mp_, repeats}, OpOutputs::of(pool_node->output(0)));
  RuleResult res;
  res.nodes_rm = {pool_node};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[N,C,H,W] -> MaxPool(kernel [H, W], no pads, H or W > 7) -> Y[N,C,1,1]
// After:   X -> GlobalMaxPool -> Y
RuleResult _p_convert_maxpool_to_global_maxpool(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* maxpool = nodes[0];
  const std::optional<IntShape> input_shape = known_ishape(ir, maxpool->input(0));
  const std::optional<IntShape> output_shape = known_ishape(ir, maxpool->output(0));
  const Ints kernel_shape = attr_ints(ir, *maxpool, "kernel_shape");
  const Ints pads = attr_ints(ir, *maxpool, "pads");
  if (!input_shape || !output_shape) return {};
  if (output_shape->size() != 4) return {};
  if ((*output_shape)[2] != 1 || (*output_shape)[3] != 1) return {};
  if (input_shape->size() != 4 || kernel_shape != Ints{(*input_shape)[2], (*input_shape)[3]}) return {};
  if (pads != Ints{0, 0, 0, 0}) return {};
  if (kernel_shape[0] <= 7 && kernel_shape[1] <= 7) return {};
  if (indices_read(ir, *maxpool)) return {};
  // A MaxPool takes 8-bit integers, a GlobalMaxPool float types only.
  if (!float_data(ir, maxpool->input(0))) return {};

  auto node = std::make_unique<NodeProto>();
  node->set_op_type("GlobalMaxPool");
  node->add_input(maxpool->input(0));
  node->add_output(maxpool->output(0));
  node->set_name(node_name_join(ir, maxpool->name(), "_2gmp"));
  RuleResult res;
  res.nodes_rm = {maxpool};
  res.nodes_add.push_back(std::move(node));
  return res;
}

// Before:  X[N,C,H,W] -> MaxPool(kernel k, stride s > k on some axis) -> Y
// After:   X -> MaxPool(kernel k, stride p) -> Conv(1x1 ones, group C, stride s / p) -> Y
// p is k where k divides s, else 1 for an odd s, else the largest divisor of s below k: the
// NPU's pooling strides go up to the kernel only; the Conv keeps every (s / p)-th maximum.
RuleResult _p_convert_maxpool_to_maxpool_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* pool_node = nodes[0];
  const Ints kernel_shape = attr_ints(ir, *pool_node, "kernel_shape");
  const Ints strides = attr_ints(ir, *pool_node, "strides");
  const std::optional<IntShape> input_shape = known_ishape(ir, pool_node->input(0));
  const std::optional<IntShape> output_shape = known_ishape(ir, pool_node->output(0));
  if (!input_shape || !output_shape) return {};
  if (input_shape->size() != 4) return {};
  if (strides.size() != kernel_shape.size()) return {};
  const int64_t C = (*input_shape)[1];
  bool need_convert = false;
  Ints pool_stride, conv_stride;
  for (size_t i = 0; i < kernel_shape.size(); ++i) {
    const int64_t s = strides[i], k = kernel_shape[i];
    if (s <= k) {
      pool_stride.push_back(s);
      conv_stride.push_back(1);
      continue;
    }
    need_convert = true;
    if (s % k == 0) {
      pool_stride.push_back(k);
      conv_stride.push_back(s / k);
    } else if (s % 2 != 0) {
      pool_stride.push_back(1);
      conv_stride.push_back(s);
    } else {
      int64_t pool_s = k - 1;
      while (pool_s > 1 && s % pool_s != 0) --pool_s;
      pool_stride.push_back(pool_s);
      conv_stride.push_back(s / pool_s);
    }
  }
  if (!need_convert) return {};
  // The Conv steps from the first pooled window on and cannot round up: a SAME padding
  // would shift the windows, and ceil_mode is kept only where it adds no window.
  if (indices_read(ir, *pool_node)) return {};
  // A MaxPool takes 8-bit integers, a Conv float types only.
  if (!float_data(ir, pool_node->input(0))) return {};
  const std::string auto_pad = attr_str(ir, *pool_node, "auto_pad").value_or("NOTSET");
  if (auto_pad != "NOTSET" && auto_pad != "VALID") return {};
  if (kernel_shape.size() != 2) return {};
  const Ints pads = auto_pad == "VALID" ? Ints(4, 0) : attr_ints(ir, *pool_node, "pads");
  const Ints dilations = attr_ints(ir, *pool_node, "dilations");
  if (pads.size() != 4 || dilations.size() != 2) return {};
  const bool ceil_mode = ir.get_attr(*pool_node, "ceil_mode").as_int() != 0;
  for (size_t i = 0; i < 2; ++i) {
    const int64_t span = (*input_shape)[i + 2] + pads[i] + pads[i + 2] - (kernel_shape[i] - 1) * dilations[i] - 1;
    // A window longer than the padded input: the smaller pooling stride gives no output.
    if (span < 0) return {};
    if (!ceil_mode) continue;
    const int64_t pooled = (span + pool_stride[i] - 1) / pool_stride[i];
    if (pooled / conv_stride[i] != (span + strides[i] - 1) / strides[i]) return {};
  }

  Graph g(ir);
  const std::string mp_ = g.op("MaxPool", {pool_node->input(0)}, {}, pool_node->output(0), pool_node->name(),
                               {{"auto_pad", AttrValue(auto_pad)},
                                {"ceil_mode", pool_attr(ir, *pool_node, "ceil_mode")},
                                {"dilations", pool_attr(ir, *pool_node, "dilations")},
                                {"kernel_shape", AttrValue(kernel_shape)},
                                {"pads", ir.get_attr(*pool_node, "pads", false)},
                                {"strides", AttrValue(pool_stride)}})
                              .name;
  const Tensor ones = weight_like(ir, pool_node->input(0), {C, 1, 1, 1}, std::vector<double>(static_cast<size_t>(C), 1.0));
  // Output 0 only: a Conv has no indices, and nobody reads them.
  g.op("Conv", {mp_, ones}, OpOutputs::of(pool_node->output(0)), std::nullopt, std::nullopt,
       {{"auto_pad", AttrValue("NOTSET")},
        {"dilations", AttrValue(Ints{1, 1})},
        {"group", AttrValue(C)},
        {"kernel_shape", AttrValue(Ints{1, 1})},
        {"pads", AttrValue(Ints{0, 0, 0, 0})},
        {"strides", AttrValue(conv_stride)}});
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_conv
