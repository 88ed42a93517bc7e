// A batched convolution between two Transposes run with batch 1, its batch carried along a
// spare spatial axis: batches above 1 make the NPU's command data larger.
#include <algorithm>
#include <set>

#include "api/node_kit/node_kit.h"
#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

// Before:  A -> Transpose(p0) -> X[B,C,..,1,..] -> Conv(kernel 1 on axis s) -> [activations]
//          -> [B,M,..,1,..] -> Transpose(p1) -> Y
// After:   A -> Transpose(p0 with positions 0 and s exchanged) -> X[1,C,..,B,..] -> Conv
//          -> [activations] -> Transpose(p1 with values 0 and s exchanged) -> Y
// Along s the Conv maps each position to itself (extent 1, kernel 1, stride 1, no pad),
// so the batch can travel there; Y keeps its shape and layout.
RuleResult _p_opt_tp_batch_conv_tp(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto *tp0 = nodes[0], *conv = nodes[1];
  const std::optional<IntShape> conv_in_shape = known_ishape(ir, conv->input(0));
  const std::optional<IntShape> conv_out_shape = known_ishape(ir, conv->output(0));
  if (!conv_in_shape || !conv_out_shape) return {};
  if (std::find(conv_in_shape->begin(), conv_in_shape->end(), 1) == conv_in_shape->end()) return {};
  if ((*conv_in_shape)[0] == 1) return {};
  const std::vector<int64_t> kernel_shape = attr_ints(ir, *conv, "kernel_shape");
  const std::vector<int64_t> strides = attr_ints(ir, *conv, "strides");
  const std::vector<int64_t> pads = attr_ints(ir, *conv, "pads");
  const std::string auto_pad = attr_str(ir, *conv, "auto_pad").value_or("NOTSET");
  const size_t nd = kernel_shape.size();
  const size_t rank = std::min(conv_in_shape->size(), conv_out_shape->size());
  std::vector<size_t> available_dim_idx;
  for (size_t i = 2; i < rank; ++i) {
    if ((*conv_in_shape)[i] != 1 || (*conv_out_shape)[i] != 1 || i - 2 >= nd || kernel_shape[i - 2] != 1) continue;
    // A stride or a pad on the axis would change the output once the batch runs along it.
    if (i - 2 < strides.size() && strides[i - 2] != 1) continue;
    if (auto_pad == "NOTSET" && pads.size() == 2 * nd && (pads[i - 2] != 0 || pads[i - 2 + nd] != 0)) continue;
    available_dim_idx.push_back(i);
  }
  if (available_dim_idx.empty()) return {};
  const size_t swap_dim = available_dim_idx.back();
  const auto [tp1, cross_ops_name] = get_connected_node(ir, *conv, {"Transpose"}, std::nullopt, {}, ACTIVATION_OPS);
  if (!tp1) return {};
  std::vector<int64_t> perm0 = attr_ints(ir, *tp0, "perm"), perm1 = attr_ints(ir, *tp1, "perm");
  const auto pos = [](const std::vector<int64_t>& p, int64_t v) {
    return std::find(p.begin(), p.end(), v) - p.begin();
  };
  if (perm0.size() != conv_in_shape->size() || perm1.size() != conv_out_shape->size() ||
      pos(perm1, 0) == static_cast<std::ptrdiff_t>(perm1.size()) ||
      pos(perm1, static_cast<int64_t>(swap_dim)) == static_cast<std::ptrdiff_t>(perm1.size()))
    return {};

  Nodes all_ops = {tp0, conv};
  for (const std::string& name : cross_ops_name)
    if (name != tp1->name()) {
      const int64_t at = ir.index(name);
      all_ops.push_back(at < 0 ? nullptr : ir.node->Mutable(static_cast<int>(at)));
    }
  all_ops.push_back(tp1);
  if (std::find(all_ops.begin(), all_ops.end(), nullptr) != all_ops.end()) return {};
  // Only the data runs through the new layout. The Conv reads it as its data alone (its
  // weight and bias keep their shapes), and an activation's other operands are no tensor of
  // the chain and spread along neither the batch nor the swapped axis.
  std::set<std::string> chain_tensors;
  for (const NodeProto* n : all_ops)
    for (const std::string& out : n->output()) chain_tensors.insert(out);
  if (conv->input(0) != tp0->output(0)) return {};
  for (int i = 1; i < conv->input_size(); ++i)
    if (chain_tensors.count(conv->input(i))) return {};
  for (size_t k = 2; k + 1 < all_ops.size(); ++k) {
    const NodeProto& act = *all_ops[k];
    if (act.input_size() == 0 || !chain_tensors.count(act.input(0))) return {};
    for (int i = 1; i < act.input_size(); ++i) {
      if (act.input(i).empty()) continue;
      if (chain_tensors.count(act.input(i))) return {};
      const std::optional<IntShape> s = known_ishape(ir, act.input(i));
      if (!s || s->size() > conv_out_shape->size()) return {};
      const size_t lead = conv_out_shape->size() - s->size();
      for (size_t a : {size_t{0}, swap_dim})
        if (a >= lead && (*s)[a - lead] != 1) return {};
    }
  }
  // The tensors between the Transposes change their layout: no model output and no reader
  // outside the chain may see them.
  if (!read_only_among(ir, all_ops, tp1->output(0))) return {};
  std::vector<std::unique_ptr<NodeProto>> all_ops_new;
  for (const NodeProto* n : all_ops) all_ops_new.push_back(std::make_unique<NodeProto>(*n));
  std::swap(perm0[0], perm0[swap_dim]);
  // The values 0 and swap_dim trade places in perm1, as positions 0 and swap_dim did in perm0.
  std::swap(perm1[static_cast<size_t>(pos(perm1, 0))],
            perm1[static_cast<size_t>(pos(perm1, static_cast<int64_t>(swap_dim)))]);
  ir.set_attr(*all_ops_new.front(), "perm", AttrValue(perm0));
  ir.set_attr(*all_ops_new.back(), "perm", AttrValue(perm1));
  for (size_t k = 0; k + 1 < all_ops_new.size(); ++k)
    for (const std::string& out : all_ops_new[k]->output()) {
      const std::optional<Shape> shape = known_shape(ir, out);
      if (!shape || shape->size() <= swap_dim) continue;
      Shape swapped = *shape;
      std::swap(swapped[0], swapped[swap_dim]);
      ir.set_shape(out, swapped);
    }
  RuleResult res;
  res.nodes_rm = all_ops;
  res.nodes_add = std::move(all_ops_new);
  return res;
}

}  // namespace vexo::rules_conv
