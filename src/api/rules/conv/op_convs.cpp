// Data-movement operators the NPU lacks, rewritten as convolutions with constant 0/1 weights.
#include <algorithm>

#include "api/node_kit/node_kit.h"
#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

using Ints = std::vector<int64_t>;

}  // namespace

// Before:  X[N,C,H,W] -> DepthToSpace(b, DCR|CRD) -> Y
// After:   X -> ConvTranspose(kernel b, stride b, 0/1 weight [C, C/b², b, b]) -> Y
RuleResult _p_convert_depth2space_to_deconv2d(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* d2s = nodes[0];
  // Float types only.
  if (!float_data(ir, d2s->input(0))) return {};
  const AttrValue blocksize = ir.get_attr(*d2s, "blocksize");
  if (blocksize.kind() != AttrValue::Kind::INT) return {};
  const int64_t b = blocksize.as_int();
  if (b > 8 || b < 1) return {};
  if ((ir.npu_target == "lite" || ir.npu_target == "v2") && b != 2 && b != 4 && b != 8) return {};
  const std::optional<IntShape> shape = known_ishape(ir, d2s->input(0));
  if (!shape || shape->size() != 4) return {};
  const int64_t c = (*shape)[1];
  if (c <= 0 || c % (b * b) != 0) return {};
  const bool dcr = attr_str(ir, *d2s, "mode").value_or("DCR") == "DCR";

  // The zero weights make NaN of the infinities a constant feeds into the data.
  if (!no_non_finite_const_reaches(ir, d2s->input(0))) return {};

  // Input channel ci feeds kernel tap (i, j) of output channel co: DCR takes the tap from
  // the channel's high part, CRD from its low part.
  const int64_t c_out = c / (b * b);
  // The weight grows with the square of the channels.
  if (!fits_a_run({c, c_out, b, b})) return {};
  std::vector<double> w(static_cast<size_t>(c * c_out * b * b), 0.0);
  for (int64_t co = 0; co < c_out; ++co)
    for (int64_t i = 0; i < b; ++i)
      for (int64_t j = 0; j < b; ++j) {
        const int64_t ci = dcr ? (i * b + j) * c_out + co : co * b * b + i * b + j;
        w[static_cast<size_t>(((ci * c_out + co) * b + i) * b + j)] = 1.0;
      }
  Graph g(ir);
  g.op("ConvTranspose", {d2s->input(0), weight_like(ir, d2s->input(0), {c, c_out, b, b}, w)}, OpOutputs::of(d2s->output(0)), std::nullopt,
       d2s->name() + "_2deconv",
       {{"auto_pad", AttrValue("NOTSET")}, {"strides", AttrValue(Ints{b, b})}, {"kernel_shape", AttrValue(Ints{b, b})},
        {"pads", AttrValue(Ints{0, 0, 0, 0})}, {"group", AttrValue(int64_t{1})}});
  RuleResult res;
  res.nodes_rm = {d2s};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[T,B,C] -> ReverseSequence(lengths all T, time axis 0) -> Y
// After:   X -> Reshape[1,T,B,C] -> Conv 1x1(anti-identity T x T) -> Reshape[T,B,C] -> Y
RuleResult _p_convert_reverse_by_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* rev = nodes[0];
  // Float types only.
  if (!float_data(ir, rev->input(0))) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, rev->input(0));
  const std::optional<IntShape> out_shape = known_ishape(ir, rev->output(0));
  if (!in_shape || !out_shape) return {};
  if (in_shape->size() != 3 || ir.get_attr(*rev, "batch_axis").as_int() != 1 ||
      ir.get_attr(*rev, "time_axis").as_int() != 0)
    return {};
  if (*out_shape != *in_shape) return {};
  const std::optional<Tensor> seq = ir.get_const(rev->input(1));
  if (!seq) return {};
  const Ints lengths = const_ints(*seq);
  if (lengths.empty()) return {};
  const int64_t t = (*in_shape)[0];
  for (int64_t len : lengths)
    if (len != t) return {};

  // The zero weights make NaN of the infinities a constant feeds into the data.
  if (!no_non_finite_const_reaches(ir, rev->input(0))) return {};
  // The anti-identity grows with the square of the sequence.
  if (!fits_a_run({t, t})) return {};
  std::vector<double> w(static_cast<size_t>(t * t), 0.0);
  for (int64_t i = 0; i < t; ++i) w[static_cast<size_t>(i * t + (t - 1 - i))] = 1.0;
  Graph g(ir);
  const std::string r0 = g.op("Reshape", {rev->input(0), Ints{1, t, (*in_shape)[1], (*in_shape)[2]}}).name;
  const std::string conv = g.op("Conv", {r0, weight_like(ir, rev->input(0), {t, t, 1, 1}, w)}, {}, rev->output(0), rev->name() + "_2conv",
                                {{"kernel_shape", AttrValue(Ints{1, 1})},
                                 {"dilations", AttrValue(Ints{1, 1})},
                                 {"strides", AttrValue(Ints{1, 1})},
                                 {"pads", AttrValue(Ints{0, 0, 0, 0})}})
                               .name;
  g.op("Reshape", {conv, *out_shape}, OpOutputs::of(rev->output(0)));
  RuleResult res;
  res.nodes_rm = {rev};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[N,C_in,H,W] -> Pad(channels only, leading pad != 0) -> Y[N,C_out,H,W]
// After:   X -> Conv 1x1(0/1 weight [C_out, C_in], bias = pad value on padded channels) -> Y
// The NPU's Pad takes no leading channel pad; the Conv moves the channels instead.
RuleResult _p_convert_pad_to_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* pad = nodes[0];
  // Float types only.
  if (!float_data(ir, pad->input(0))) return {};
  const std::optional<IntShape> i_shape = known_ishape(ir, pad->input(0));
  if (!i_shape || i_shape->size() != 4) return {};
  if (pad->input_size() < 2) return {};  // pads as an attribute: the old form, not handled
  const std::optional<Tensor> pads_const = ir.get_const(pad->input(1));
  if (!pads_const) return {};
  const Ints pads = const_ints(*pads_const);
  if (pads.size() != 8) return {};
  if (pad->input_size() > 3 && !pad->input(3).empty()) return {};
  if (pads[0] != 0 || pads[4] != 0) return {};
  if (pads[2] || pads[3] || pads[6] || pads[7]) return {};
  const int64_t x1_begin = pads[1], x1_end = pads[5];
  if (x1_begin == 0) return {};
  const std::optional<IntShape> o_shape = known_ishape(ir, pad->output(0));
  if (!o_shape || o_shape->size() != 4) return {};
  const int64_t c_in = (*i_shape)[1], c_out = (*o_shape)[1];
  if (c_out * c_in * 4 > 1048576) return {};
  // The rows below are indexed through the pads; an output shape that disagrees with them
  // would send them outside the weight.
  if (c_out != c_in + x1_begin + x1_end || c_out <= 0) return {};
  const std::string mode = attr_str(ir, *pad, "mode").value_or("constant");
  if (mode != "constant" && mode != "reflect" && mode != "edge") return {};
  // A crop at one end takes its channels away before the other end is filled: a mirror or
  // an edge copy reads only the channels kept, and a single mirror reaches no further than
  // one less than their count (beyond it the source rows lie outside the weight). A crop of
  // more channels than there are would put the pad rows, and the bias, outside too.
  const int64_t kept = c_in + std::min<int64_t>(x1_begin, 0) + std::min<int64_t>(x1_end, 0);
  if (kept < 0) return {};
  if (mode == "reflect" && (x1_begin >= kept || x1_end >= kept)) return {};
  if (mode == "edge" && kept < 1) return {};
  // The Conv reads the data alone: a pad value that a mirror or an edge copy ignores may be
  // a graph input's only read.
  if (leaves_graph_input_unread(ir, {pad}, {pad->input(0)})) return {};

  // The zero weights make NaN of the infinities a constant feeds into the data.
  if (!no_non_finite_const_reaches(ir, pad->input(0))) return {};
  std::vector<double> w(static_cast<size_t>(c_out * c_in), 0.0);
  auto row = [&](int64_t r) { return w.begin() + (r < 0 ? r + c_out : r) * c_in; };
  auto copy_row = [&](int64_t dst, int64_t src) { std::copy(row(src), row(src) + c_in, row(dst)); };
  for (int64_t c = 0; c < c_in; ++c)
    if (x1_begin + c >= 0 && x1_begin + c < c_out) w[static_cast<size_t>((x1_begin + c) * c_in + c)] = 1.0;
  std::vector<OpInput> inputs = {pad->input(0)};
  std::optional<Tensor> bias;
  if (mode == "constant") {
    // A computed pad value cannot go into the bias; the lookup below would take it as 0.
    if (pad->input_size() > 2 && !pad->input(2).empty() && !ir.get_const(pad->input(2))) return {};
    const std::optional<Tensor> constant_value = ir.get_const_optional(*pad, 2);
    if (constant_value && constant_value->numel() > 0) {
      const double v = FoldValues::of(*constant_value).v[0];
      if (v != 0) {
        std::vector<double> b(static_cast<size_t>(c_out), 0.0);
        for (int64_t k = 0; k < x1_begin; ++k) b[static_cast<size_t>(k)] = v;
        for (int64_t k = 0; k < x1_end; ++k) b[static_cast<size_t>(c_out - 1 - k)] = v;
        bias = weight_like(ir, pad->input(0), {c_out}, b);
      }
    }
  } else if (mode == "reflect") {
    for (int64_t i = 0; i < x1_begin; ++i) copy_row(i, 2 * x1_begin - i);
    for (int64_t i = 0; i < x1_end; ++i) copy_row(-(i + 1), -2 * x1_end + i - 1);
  } else {
    for (int64_t i = 0; i < x1_begin; ++i) copy_row(i, x1_begin);
    for (int64_t i = 0; i < x1_end; ++i) copy_row(-(i + 1), -x1_end - 1);
  }
  inputs.emplace_back(weight_like(ir, pad->input(0), {c_out, c_in, 1, 1}, w));
  if (bias) {
    const std::string b_name = oper_name_join(ir, pad->name(), "_bias");
    ir.set_const(b_name, *bias);
    inputs.emplace_back(b_name);
  }
  Graph g(ir);
  // A free name: the record below is kept under it (a taken one would change at insertion).
  g.op("Conv", inputs, OpOutputs::of(pad->output(0)), std::nullopt, node_name_join(ir, pad->name(), "_2conv"),
       {{"auto_pad", AttrValue("NOTSET")},
        {"dilations", AttrValue(Ints{1, 1})},
        {"group", AttrValue(int64_t{1})},
        {"kernel_shape", AttrValue(Ints{1, 1})},
        {"pads", AttrValue(Ints{0, 0, 0, 0})},
        {"strides", AttrValue(Ints{1, 1})}});
  ordered_map<std::string, std::string> history;
  history["from"] = pad->name();
  history["from_op"] = pad->op_type();
  ir.op_convert_history[g.nodes.back()->name()] = history;
  RuleResult res;
  res.nodes_rm = {pad};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_conv
