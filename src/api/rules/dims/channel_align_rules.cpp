// Channel Concats and Splits whose parts start on channels the NPU cannot address directly:
// the NPU runs them itself only when every part starts on a multiple of the target's channel
// alignment unit, so 1x1 selection Convs widen the parts to that layout and take the real
// channels back. No table lists these rules.
#include <map>

#include "api/node_kit/node_kit.h"
#include "api/rules/dims/dims_rules.h"
#include "api/vexo_utils/align.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

namespace {

using Ints = std::vector<int64_t>;

bool is_floating(std::optional<DType> t) {
  return t && (*t == DType::FLOAT || *t == DType::FLOAT16 || *t == DType::DOUBLE || *t == DType::BFLOAT16);
}

int64_t aligned(int64_t c, int64_t unit) { return (c + unit - 1) / unit * unit; }

// A channel index of the unaligned layout in the aligned one: every part before it adds its
// padding.
int64_t to_aligned(int64_t o, const Ints& chs, const Ints& chs_align) {
  int64_t i = o, r = o;
  for (size_t k = 0; k < chs.size() && r >= chs[k]; ++k) {
    r -= chs[k];
    i += chs_align[k] - chs[k];
  }
  return i;
}

// The [out, in, 1, 1] float32 selection weight with 1.0 at each (out, in) pair.
Tensor selection(int64_t n_out, int64_t n_in, const std::vector<std::pair<int64_t, int64_t>>& ones) {
  std::vector<float> w(static_cast<size_t>(n_out * n_in), 0.0f);
  for (const auto& [p, q] : ones) w[static_cast<size_t>(p * n_in + q)] = 1.0f;
  return Tensor(Tensor::Shape{n_out, n_in, 1, 1}, w);
}

const OpAttrs& conv_1x1() {
  static const OpAttrs attrs = {{"kernel_shape", AttrValue(Ints{1, 1})},
                                {"dilations", AttrValue(Ints{1, 1})},
                                {"strides", AttrValue(Ints{1, 1})},
                                {"pads", AttrValue(Ints{0, 0, 0, 0})}};
  return attrs;
}

std::optional<int64_t> channels(const IRGraph& ir, const std::string& name) {
  const std::optional<IntShape> s = known_ishape(ir, name);
  if (!s || s->size() < 2) return std::nullopt;
  return (*s)[1];
}

}  // namespace

// Before:  x[3 ch], y[5 ch], z[6 ch] -> Concat(axis 1) -> t[14 ch]          (unit 8)
// After:   x -> Conv -> [8 ch], y -> Conv -> [8 ch], z -> Concat -> [22 ch] -> Conv -> t
RuleResult _p_convert_concat_to_conv_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto& nod = *nodes[0];
  if (nod.input_size() < 1 || !is_floating(ir.get_dtype(nod.input(0)))) return {};
  const std::optional<IntShape> out_shape = known_ishape(ir, nod.output(0));
  if (!out_shape || out_shape->size() != 4) return {};
  bool other_producer = false;
  for (const NodeProto* p : ir.pre_nodes(nod))
    if (p->op_type() != "Softmax" && p->op_type() != "exSoftmax13") other_producer = true;
  if (!other_producer) return {};
  if (ir.get_dtype(nod.output(0)) != DType::FLOAT) return {};
  if (ir.get_attr(nod, "axis").as_int() != 1) return {};
  int64_t n_ch = 0;
  for (const std::string& inp : nod.input()) {
    const std::optional<int64_t> c = channels(ir, inp);
    if (!c || !no_non_finite_const_reaches(ir, inp)) return {};
    n_ch += *c;
  }
  if (ir.npu_target != "t3" && ir.npu_target != "w1" && n_ch > 2048) return {};
  // Shapes that disagree would map channels outside the trimming weight.
  if (n_ch != (*out_shape)[1]) return {};

  const int64_t align = align_sub_c(ir);
  const std::string last = nod.input(nod.input_size() - 1);
  Ints i_chs, i_chs_align;
  for (const std::string& inp : nod.input()) {
    const int64_t c = *channels(ir, inp);
    i_chs.push_back(c);
    i_chs_align.push_back(c % align != 0 && inp != last ? aligned(c, align) : c);
  }
  if (i_chs == i_chs_align) return {};

  Graph g(ir);
  std::map<std::string, std::string> inp_pads;
  for (int k = 0; k < nod.input_size(); ++k) {
    const std::string inp = nod.input(k);
    const int64_t c = i_chs[static_cast<size_t>(k)], a = i_chs_align[static_cast<size_t>(k)];
    if (a == c) continue;
    if (const auto done = inp_pads.find(inp); done != inp_pads.end()) {
      nod.set_input(k, done->second);
      continue;
    }
    std::string padded;
    if (ir.consts.count(inp)) {
      const Tensor value = *ir.get_const(inp);
      Tensor::Shape zeros_shape = value.shape();
      zeros_shape[1] = a - c;
      padded = oper_name_join(ir, inp, "_pad");
      ir.set_const(padded, concat_along(value, Tensor(value.dtype(), zeros_shape), 1));
    } else {
      std::vector<std::pair<int64_t, int64_t>> ones;
      for (int64_t j = 0; j < c; ++j) ones.emplace_back(j, j);
      padded = g.op("Conv", {inp, selection(a, c, ones)}, {}, std::nullopt, std::nullopt, conv_1x1()).name;
      const NodeProto& conv = *g.nodes.back();
      ir.weights_for_align.push_back(conv.input(1));
      copy_par_with_zero(quant_tab, conv.output(0), conv.input(0));
    }
    nod.set_input(k, padded);
    inp_pads[inp] = padded;
  }

  int64_t total_align = 0;
  for (int64_t a : i_chs_align) total_align += a;
  std::vector<std::pair<int64_t, int64_t>> ones;
  for (int64_t o = 0; o < (*out_shape)[1]; ++o) ones.emplace_back(o, to_aligned(o, i_chs, i_chs_align));
  const std::string mid = g.op("Conv", {Absent{}, selection((*out_shape)[1], total_align, ones)},
                               OpOutputs::of(nod.output(0)), std::nullopt, std::nullopt, conv_1x1())
                              .name;
  nod.set_output(0, mid);
  const NodeProto& conv = *g.nodes.back();
  ir.weights_for_align.push_back(conv.input(1));
  copy_par_with_zero(quant_tab, conv.input(0), conv.output(0));

  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  x[36 ch] -> Split(axis 1, [10, 20, 6]) -> a, b, c              (unit 16)
// After:   x -> Conv -> [54 ch] -> Split([16, 32, 6]) -> Conv -> a, Conv -> b, c
RuleResult _p_convert_split_to_conv_split(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto& nod = *nodes[0];
  if (nod.input_size() < 1) return {};
  const std::string x = nod.input(0);
  if (!is_floating(ir.get_dtype(x))) return {};
  const std::optional<IntShape> x_shape = known_ishape(ir, x);
  if (!x_shape || x_shape->size() != 4) return {};
  if (ir.get_dtype(x) != DType::FLOAT || !no_non_finite_const_reaches(ir, x)) return {};
  if (ir.get_attr(nod, "axis").as_int() != 1) return {};
  // The new sizes replace the sizes input: computed ones would lose their reader.
  if (computed_input(ir, nod, 1)) return {};
  Ints o_chs;
  int64_t n_ch = 0;
  for (const std::string& o : nod.output()) {
    const std::optional<int64_t> c = channels(ir, o);
    if (!c) return {};
    o_chs.push_back(*c);
    n_ch += *c;
  }
  if (n_ch > 2048) return {};
  // An input whose channel count is not the outputs' total would map channels outside the
  // padding weight.
  if (n_ch != (*x_shape)[1]) return {};

  const int64_t align = align_sub_c(ir);
  const std::string last = nod.output(nod.output_size() - 1);
  Ints o_chs_align;
  bool any_trim = false;
  for (int k = 0; k < nod.output_size(); ++k) {
    const int64_t c = o_chs[static_cast<size_t>(k)];
    const bool padded = c % align != 0 && nod.output(k) != last;
    o_chs_align.push_back(padded ? aligned(c, align) : c);
    any_trim = any_trim || (padded && !ir.is_invalid(nod.output(k)));
  }
  if (!any_trim) return {};

  Graph g(ir);
  for (int k = 0; k < nod.output_size(); ++k) {
    const std::string out = nod.output(k);
    const int64_t c = o_chs[static_cast<size_t>(k)], a = o_chs_align[static_cast<size_t>(k)];
    if (a == c || ir.is_invalid(out)) continue;
    std::vector<std::pair<int64_t, int64_t>> ones;
    for (int64_t j = 0; j < c; ++j) ones.emplace_back(j, j);
    const std::string t_k =
        g.op("Conv", {Absent{}, selection(c, a, ones)}, OpOutputs::of(out), std::nullopt, std::nullopt, conv_1x1()).name;
    nod.set_output(k, t_k);
    copy_par_with_zero(quant_tab, t_k, out);
  }
  int64_t total_align = 0;
  for (int64_t a : o_chs_align) total_align += a;
  std::vector<std::pair<int64_t, int64_t>> ones;
  for (int64_t i = 0; i < (*x_shape)[1]; ++i) ones.emplace_back(to_aligned(i, o_chs, o_chs_align), i);
  const std::string x_new =
      g.op("Conv", {x, selection(total_align, (*x_shape)[1], ones)}, {}, std::nullopt, std::nullopt, conv_1x1()).name;
  nod.set_input(0, x_new);
  copy_par_with_zero(quant_tab, x_new, x);
  set_split_split(ir, nod, o_chs_align);

  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
