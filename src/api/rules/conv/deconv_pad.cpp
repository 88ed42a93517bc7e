// A transposed convolution whose stride the lite and v2 NPUs cannot run, rewritten as the
// spread-and-framed input (exUpFilterPad) under a plain stride-1 Conv.
#include <cstring>

#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

using Ints = std::vector<int64_t>;

bool npu_deconv_stride(int64_t s) { return s == 1 || s == 2 || s == 4 || s == 8; }

// The Conv weight of a ConvTranspose weight [Ci, Co/g, kh, kw]: per group the two channel
// axes swapped, the kernel mirrored in both axes, [Co, Ci/g, kh, kw]:
// new[m, c, u, v] = old[j·Ci/g + c, m − j·Co/g, kh−1−u, kw−1−v] with j the group of m.
Tensor conv_weight_of_deconv(const Tensor& w, int64_t group) {
  const Tensor::Shape& s = w.shape();
  const int64_t cig = s[0] / group, cog = s[1], kh = s[2], kw = s[3], co = cog * group;
  Tensor out(w.dtype(), {co, cig, kh, kw});
  const size_t item = w.itemsize();
  const std::byte* src = w.bytes();
  std::byte* dst = out.bytes();
  for (int64_t m = 0; m < co; ++m) {
    const int64_t j = m / cog;
    for (int64_t c = 0; c < cig; ++c)
      for (int64_t u = 0; u < kh; ++u)
        for (int64_t v = 0; v < kw; ++v) {
          const int64_t from = (((j * cig + c) * cog + (m - j * cog)) * kh + (kh - 1 - u)) * kw + (kw - 1 - v);
          const int64_t to = ((m * cig + c) * kh + u) * kw + v;
          std::memcpy(dst + static_cast<size_t>(to) * item, src + static_cast<size_t>(from) * item, item);
        }
  }
  return out;
}

}  // namespace

// Before:  X[N,Ci,H,W] -> ConvTranspose(W[Ci,Co/g,kh,kw], B, stride s ∉ {1,2,4,8}, pads p,
//                                      output_padding o) -> Y
// After:   X -> exUpFilterPad(s, k, p: s−1 zeros between samples, a k−1−p frame)
//            -> Conv(W' per group transposed and flipped, B, stride 1, pads [0, 0, o]) -> Y
RuleResult _p_deconv_to_exupfilterpad_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  if (ir.npu_target != "lite" && ir.npu_target != "v2") return {};
  NodeProto* deconv = nodes[0];
  const std::optional<IntShape> i_shape = known_ishape(ir, deconv->input(0));
  if (!i_shape || i_shape->size() != 4) return {};
  const Ints strides = attr_ints(ir, *deconv, "strides");
  if (strides.size() != 2) return {};
  if (npu_deconv_stride(strides[0]) && npu_deconv_stride(strides[1])) return {};
  if (deconv->input_size() < 2) return {};
  const std::string w_name = deconv->input(1);
  if (!ir.consts.count(w_name)) return {};
  const Ints dilations = attr_ints(ir, *deconv, "dilations");
  if (dilations != Ints{1, 1}) return {};
  // The pair is built from the explicit pads alone, and the weight's channel axis must
  // hold whole groups.
  const std::string auto_pad = attr_str(ir, *deconv, "auto_pad").value_or("NOTSET");
  if (auto_pad != "NOTSET" && auto_pad != "VALID") return {};
  if (!ir.get_attr(*deconv, "output_shape", false).is_none()) return {};
  const std::optional<Tensor> weight = ir.get_const(w_name);
  const int64_t group = ir.get_attr(*deconv, "group").as_int();
  if (!weight || weight->ndim() != 4 || group < 1 || weight->shape()[0] % group != 0) return {};
  // The Conv also multiplies the zeros spread between the samples: a NaN or infinite weight
  // would make NaN (0·inf) where the transposed convolution adds nothing.
  if (!all_finite(*weight)) return {};
  const Ints pads = attr_ints(ir, *deconv, "pads");
  const Ints output_padding = attr_ints(ir, *deconv, "output_padding");
  if (pads.size() != 4 || output_padding.size() != 2) return {};
  // An end pad above k−1 gives a negative frame, which crops the last spread samples; the
  // output padding reaches back into them, where the Conv would read its zero pads instead.
  for (size_t a = 0; a < 2; ++a)
    if (pads[a + 2] > weight->shape()[2 + a] - 1 && output_padding[a] > 0) return {};
  // Pads that crop more than the spread input holds leave no plane for the Conv to read (the
  // output is then the output padding alone): a small input with pads beyond the kernel.
  for (size_t a = 0; a < 2; ++a) {
    const int64_t k = weight->shape()[2 + a];
    if (((*i_shape)[2 + a] - 1) * strides[a] + 1 + 2 * (k - 1) - pads[a] - pads[a + 2] < 1) return {};
  }

  const AttrValue kernel_shape = ir.get_attr(*deconv, "kernel_shape");
  Graph g(ir);
  const std::string pad_ = g.op("exUpFilterPad", {deconv->input(0)}, {}, std::nullopt, std::nullopt,
                                {{"auto_pad", AttrValue("NOTSET")},
                                 {"dilations", AttrValue(dilations)},
                                 {"group", AttrValue(group)},
                                 {"kernel_shape", kernel_shape},
                                 {"pads", AttrValue(pads)},
                                 {"strides", AttrValue(strides)}})
                               .name;
  // A weight of its own: the ConvTranspose's may have other readers, and a second shape
  // set's run must read it unchanged.
  const std::string w_conv = new_const_name(ir, w_name, "_conv");
  ir.set_const(w_conv, conv_weight_of_deconv(*weight, group));
  std::vector<OpInput> inps = {pad_, w_conv};
  if (deconv->input_size() > 2) inps.emplace_back(deconv->input(2));
  g.op("Conv", inps, OpOutputs::of(deconv->output(0)), std::nullopt, deconv->name(),
       {{"auto_pad", AttrValue("NOTSET")},
        {"strides", AttrValue(Ints{1, 1})},
        {"kernel_shape", kernel_shape},
        {"pads", AttrValue(Ints{0, 0, output_padding[0], output_padding[1]})},
        {"dilations", AttrValue(dilations)},
        {"group", AttrValue(group)}});
  copy_par(quant_tab, g.nodes.front()->output(0), g.nodes.front()->input(0));
  RuleResult res;
  res.nodes_rm = {deconv};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_conv
