// TensorFlow's space-to-batch form of an atrous convolution, as converted models carry it,
// collapsed back into one dilated Conv.
#include <algorithm>

#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

using Ints = std::vector<int64_t>;

bool has_perm(const IRGraph& ir, const NodeProto& node, const Ints& perm) {
  return node.op_type() == "Transpose" && attr_ints(ir, node, "perm") == perm;
}

bool all_zero(const std::optional<Tensor>& t) {
  if (!t) return false;
  const FoldValues v = FoldValues::of(*t);
  return std::all_of(v.v.begin(), v.v.end(), [](double x) { return x == 0.0; });
}

// The begin and end crop a unit-step Slice takes off axes 1 and 2 of its 4-D input (N, H,
// W, C), the other axes whole; nullopt for any other Slice.
std::optional<std::array<int64_t, 4>> hw_crop(IRGraph& ir, const NodeProto& slice, const IntShape& in) {
  if (slice.input_size() < 3) return std::nullopt;
  const std::optional<Tensor> starts = ir.get_const(slice.input(1));
  const std::optional<Tensor> ends = ir.get_const(slice.input(2));
  if (!starts || !ends) return std::nullopt;
  const Ints s = const_ints(*starts), e = const_ints(*ends);
  Ints axes = {0, 1, 2, 3};
  if (slice.input_size() > 3 && !slice.input(3).empty()) {
    const std::optional<Tensor> a = ir.get_const(slice.input(3));
    if (!a) return std::nullopt;
    axes = const_ints(*a);
  }
  if (slice.input_size() > 4 && !slice.input(4).empty()) {
    const std::optional<Tensor> st = ir.get_const(slice.input(4));
    if (!st) return std::nullopt;
    const Ints steps = const_ints(*st);
    if (!std::all_of(steps.begin(), steps.end(), [](int64_t x) { return x == 1; })) return std::nullopt;
  }
  if (s.size() != e.size() || (slice.input_size() > 3 && !slice.input(3).empty() && axes.size() != s.size()))
    return std::nullopt;
  Ints begin(4, 0), end = in;
  for (size_t i = 0; i < s.size(); ++i) {
    const int64_t axis = axes[i] < 0 ? axes[i] + 4 : axes[i];
    if (axis < 0 || axis > 3) return std::nullopt;
    const int64_t dim = in[static_cast<size_t>(axis)];
    const int64_t b = std::clamp<int64_t>(s[i] < 0 ? s[i] + dim : s[i], 0, dim);
    const int64_t t = std::clamp<int64_t>(e[i] < 0 ? e[i] + dim : e[i], 0, dim);
    begin[static_cast<size_t>(axis)] = b;
    end[static_cast<size_t>(axis)] = t;
  }
  if (begin[0] != 0 || end[0] != in[0] || begin[3] != 0 || end[3] != in[3]) return std::nullopt;
  if (end[1] <= begin[1] || end[2] <= begin[2]) return std::nullopt;
  return std::array<int64_t, 4>{begin[1], begin[2], in[1] - end[1], in[2] - end[2]};
}

// Steps shared by both chains: the new Conv (data of the Pad, weight and bias of the inner
// Conv) writing `out`, or nullptr when the chain is not an exact space-to-batch form.
std::unique_ptr<NodeProto> dilated_conv(IRGraph& ir, const Nodes& nodes, const std::string& out) {
  const NodeProto &pad = *nodes[0], &layout = *nodes[1], &s2d = *nodes[2], &conv = *nodes[4], &d2s = *nodes[6];
  // The amounts per axis of the 4-D input, through the axes input where there is one.
  const std::optional<Ints> amounts = pad_amounts(ir, pad, 4);
  if (!amounts) return nullptr;
  const Ints& a = *amounts;
  const int64_t b = attr_int(ir, s2d, "blocksize", 0);
  // Only a zero fill pads as the dilated Conv's own pads do.
  if (attr_str(ir, pad, "mode").value_or("constant") != "constant") return nullptr;
  if (pad.input_size() > 2 && !pad.input(2).empty() && !all_zero(ir.get_const(pad.input(2)))) return nullptr;
  if (attr_int(ir, d2s, "blocksize", 0) != b || b < 1) return nullptr;
  const std::optional<IntShape> x = known_ishape(ir, pad.input(0));
  const std::optional<IntShape> cropped_in = known_ishape(ir, nodes[8]->input(0));
  if (!x || x->size() != 4 || !cropped_in || cropped_in->size() != 4) return nullptr;
  // The Pad reads N, C, H, W and pads H and W only.
  if (a[0] != 0 || a[1] != 0 || a[4] != 0 || a[5] != 0) return nullptr;
  const int64_t N = (*x)[0], C = (*x)[1], Hp = (*x)[2] + a[2] + a[6], Wp = (*x)[3] + a[3] + a[7];
  if (Hp % b != 0 || Wp % b != 0) return nullptr;
  // The batch travels through SpaceToDepth's channels: block offset (i, j) of image n lands
  // at (i*b + j)*N + n on both sides only in DCR order, or with one image.
  if (N != 1 && attr_str(ir, d2s, "mode").value_or("DCR") != "DCR") return nullptr;
  const Ints swap01 = {1, 0, 2, 3};
  if (layout.op_type() == "Reshape") {
    if (N != 1 || known_ishape(ir, layout.output(0)) != IntShape{C, 1, Hp, Wp}) return nullptr;
  } else if (!has_perm(ir, layout, swap01)) {
    return nullptr;
  }
  if (!has_perm(ir, *nodes[3], swap01) || !has_perm(ir, *nodes[5], swap01) ||
      !has_perm(ir, *nodes[7], Ints{1, 2, 3, 0}))
    return nullptr;
  // Each block image is convolved unpadded at unit stride and dilation, as the dilated Conv
  // then does over the whole image.
  const Ints ones = {1, 1};
  if (attr_ints(ir, conv, "dilations") != ones || attr_ints(ir, conv, "strides") != ones) return nullptr;
  const Ints conv_pads = attr_ints(ir, conv, "pads");
  if (std::any_of(conv_pads.begin(), conv_pads.end(), [](int64_t p) { return p != 0; })) return nullptr;
  const std::string auto_pad = attr_str(ir, conv, "auto_pad").value_or("NOTSET");
  if (auto_pad != "NOTSET" && auto_pad != "VALID") return nullptr;
  const std::optional<std::array<int64_t, 4>> crop = hw_crop(ir, *nodes[8], *cropped_in);
  if (!crop) return nullptr;
  // Output row y of the crop is full row y + crop begin of the dilated Conv over the
  // Pad's output, so the crop moves into the pads.
  const Ints pads = {a[2] - (*crop)[0], a[3] - (*crop)[1], a[6] - (*crop)[2], a[7] - (*crop)[3]};
  if (std::any_of(pads.begin(), pads.end(), [](int64_t p) { return p < 0; })) return nullptr;

  auto node = std::make_unique<NodeProto>();
  node->set_op_type("Conv");
  node->set_name(conv.name());
  node->add_input(pad.input(0));
  for (int i = 1; i < conv.input_size(); ++i) node->add_input(conv.input(i));
  node->add_output(out);
  const auto add_ints = [&](const std::string& name, const Ints& v) {
    onnx::AttributeProto* at = node->add_attribute();
    at->set_name(name);
    at->set_type(onnx::AttributeProto::INTS);
    for (int64_t e : v) at->add_ints(e);
  };
  add_ints("dilations", {b, b});
  onnx::AttributeProto* group = node->add_attribute();
  group->set_name("group");
  group->set_type(onnx::AttributeProto::INT);
  group->set_i(attr_int(ir, conv, "group", 1));
  const Ints kernel_shape = attr_ints(ir, conv, "kernel_shape");
  if (!kernel_shape.empty()) add_ints("kernel_shape", kernel_shape);
  add_ints("pads", pads);
  add_ints("strides", ones);
  return node;
}

}  // namespace

// Before:  X[N,C,H,W] -> Pad(H, W) -> Transpose(1,0,2,3) or Reshape -> SpaceToDepth(b)
//          -> Transpose(1,0,2,3) -> Conv(W, B) -> Transpose(1,0,2,3) -> DepthToSpace(b)
//          -> Transpose(1,2,3,0) -> Slice(crop H, W) -> Y[N,H',W',M]
// After:   X -> Conv(W, B, dilations b, pads = Pad amounts less the crop) -> Transpose(0,2,3,1) -> Y
// The b*b block images are the dilated Conv's phases: DepthToSpace interleaves them back.
RuleResult _p_replace_tf_dilation_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  // The Conv's result is the whole image now, not the stacked block images: a name of its
  // own, so that the shape recorded for the inner Conv's result is not taken for it.
  const std::string conv_out = oper_name_join(ir, nodes[4]->output(0), "_dilated");
  std::unique_ptr<NodeProto> conv = dilated_conv(ir, nodes, conv_out);
  if (!conv) return {};
  auto transpose = std::make_unique<NodeProto>();
  transpose->set_op_type("Transpose");
  transpose->add_input(conv_out);
  transpose->add_output(nodes[8]->output(0));
  onnx::AttributeProto* perm = transpose->add_attribute();
  perm->set_name("perm");
  perm->set_type(onnx::AttributeProto::INTS);
  for (int64_t p : {0, 2, 3, 1}) perm->add_ints(p);
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(std::move(conv));
  res.nodes_add.push_back(std::move(transpose));
  return res;
}

// Before:  the chain above -> Transpose(0,3,1,2) -> Y[N,M,H',W']
// After:   X -> Conv(W, B, dilations b, pads = Pad amounts less the crop) -> Y
RuleResult _p_replace_tf_dilation_conv_with_t(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  if (!has_perm(ir, *nodes[9], Ints{0, 3, 1, 2})) return {};
  std::unique_ptr<NodeProto> conv = dilated_conv(ir, nodes, nodes[9]->output(0));
  if (!conv) return {};
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(std::move(conv));
  return res;
}

}  // namespace vexo::rules_conv
