// An up-sampling Resize rewritten as a depthwise ConvTranspose whose kernel reproduces the
// interpolation, and the kernels it uses.
#include <algorithm>
#include <cmath>

#include "api/rules/conv/conv_rules.h"
#include "common/log.h"
#include "common/pytext.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

// The kernel coordinate of the tent's peak; an even kernel puts it between two taps for the
// half-pixel modes.
double centre_location(int64_t upscale_factor, const std::string& mode) {
  const int64_t kernel_size = 2 * upscale_factor - upscale_factor % 2;
  if (kernel_size % 2 == 1) return static_cast<double>(upscale_factor - 1);
  if (mode == "asymmetric") return static_cast<double>(upscale_factor - 1);
  if (mode == "pytorch_half_pixel" || mode == "half_pixel") return static_cast<double>(upscale_factor) - 0.5;
  VEXOLog::e(pytext::format("Not support mode='{}'!", {mode}));
}

}  // namespace

Filter2d _get_bilinear_filter(const std::vector<int64_t>& filter_shape, int64_t upscale_factor,
                              const std::string& mode) {
  const double c = centre_location(upscale_factor, mode);
  Filter2d bilinear{filter_shape.at(0), filter_shape.at(1), {}};
  bilinear.v.assign(static_cast<size_t>(bilinear.rows * bilinear.cols), 0.0);
  const double f = static_cast<double>(upscale_factor);
  for (int64_t x = 0; x < bilinear.rows; ++x)
    for (int64_t y = 0; y < bilinear.cols; ++y)
      bilinear.v[static_cast<size_t>(x * bilinear.cols + y)] =
          (1 - std::abs((static_cast<double>(x) - c) / f)) * (1 - std::abs((static_cast<double>(y) - c) / f));
  return bilinear;
}

Filter2d _get_nearest_filter(const std::vector<int64_t>& filter_shape, int64_t upscale_factor,
                             const std::string& mode) {
  centre_location(upscale_factor, mode);
  Filter2d nearest{filter_shape.at(0), filter_shape.at(1), {}};
  if (nearest.rows < 3 || nearest.cols < 3)
    VEXOLog::e(pytext::format("The nearest up-sampling filter needs at least 3x3 taps, got {}x{}.",
                              {std::to_string(nearest.rows), std::to_string(nearest.cols)}));
  nearest.v.assign(static_cast<size_t>(nearest.rows * nearest.cols), 0.0);
  for (int64_t x : {1, 2})
    for (int64_t y : {1, 2}) nearest.v[static_cast<size_t>(x * nearest.cols + y)] = 1.0;
  return nearest;
}

// Before:  X[N,C,H,W] -> Resize(×s on H and W, linear s = 2|4 or nearest s = 2) -> Y
// After:   X -> ConvTranspose(group C, stride s, kernel 2s, tent or box weight) -> Y
// Not exact at the border (the deconvolution cannot pad like the resize's edge handling),
// hence only at level 3 and with a warning.
RuleResult _p_convert_resize_to_deconv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* resize = nodes[0];
  const std::optional<DType> i_dtype = ir.get_dtype(resize->input(0));
  if (!i_dtype || (*i_dtype != DType::FLOAT16 && *i_dtype != DType::FLOAT)) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, resize->input(0));
  if (!in_shape || in_shape->empty()) return {};
  // An empty tensor would give a group of 0 channels, which no ConvTranspose has.
  if (std::find(in_shape->begin(), in_shape->end(), 0) != in_shape->end()) return {};
  // The two-input form (opset 10) carries its scales at input 1.
  if (resize->input_size() < 3) return {};
  std::vector<double> s;
  if (const std::optional<Tensor> scales = ir.get_const(resize->input(2)); scales && scales->numel() > 0) {
    s = FoldValues::of(*scales).v;
  } else {
    if (resize->input_size() < 4 || resize->input(3).empty()) return {};
    const std::optional<Tensor> sizes = ir.get_const(resize->input(3));
    if (!sizes) return {};
    const std::vector<int64_t> sz = const_ints(*sizes);
    if (sz.size() != in_shape->size()) return {};
    for (size_t k = 0; k < sz.size(); ++k) {
      if ((*in_shape)[k] <= 0) return {};
      s.push_back(static_cast<double>(sz[k]) / static_cast<double>((*in_shape)[k]));
    }
  }
  if (s.size() != 4 || in_shape->size() != 4 || s[0] != 1 || s[1] != 1 || !(s[2] > 1) || s[2] != s[3]) return {};
  const double scale_f = s[2];
  const std::string ct_mode = attr_str(ir, *resize, "coordinate_transformation_mode").value_or("half_pixel");
  const std::string mode = attr_str(ir, *resize, "mode").value_or("nearest");
  const bool ct_ok = ct_mode == "asymmetric" || ct_mode == "pytorch_half_pixel" || ct_mode == "half_pixel";
  bool do_convert = false;
  if (mode == "linear" && (scale_f == 2 || scale_f == 4) && ct_ok) do_convert = true;
  if (mode == "nearest" && scale_f == 2 && ct_ok &&
      attr_str(ir, *resize, "nearest_mode").value_or("round_prefer_floor") == "round_prefer_floor")
    do_convert = true;
  if (!do_convert) return {};
  const int64_t scale = static_cast<int64_t>(scale_f);
  const std::optional<IntShape> out_shape = known_ishape(ir, resize->output(0));
  if (!out_shape || out_shape->size() < 2) return {};
  // The deconvolution makes H·s by W·s: a recorded output of other sizes contradicts the
  // node, and the new node's inference would refuse the model.
  const IntShape made = {(*in_shape)[0], (*in_shape)[1], (*in_shape)[2] * scale, (*in_shape)[3] * scale};
  if (*out_shape != made) return {};
  if (ir.opt_level < 3) return {};
  // Every output meets two taps per axis, one of them zero in the nearest and asymmetric
  // kernels: 0·inf would spread an infinity a constant puts into the data as NaN.
  if (!no_non_finite_const_reaches(ir, resize->input(0))) return {};

  const std::string warning = pytext::format(
      "Resize [{}] convert to Deconvolution for inference speedup, but may cause result driftting.", {resize->name()});
  const std::string recommand = "To disable this optimization, please set 'optimization_level = 2' in 'vexo.config'";
  VEXOLog::w("_p_convert_resize_to_deconv: " + warning + "\n" + recommand, false);
  const int64_t channels = (*out_shape)[1];
  const int64_t k = 2 * scale - scale % 2;
  const Filter2d kernel = mode == "linear" ? _get_bilinear_filter({k, k, 1, 1}, scale, ct_mode)
                                           : _get_nearest_filter({k, k, 1, 1}, scale, ct_mode);
  std::vector<double> weight;
  weight.reserve(static_cast<size_t>(channels * k * k));
  for (int64_t ch = 0; ch < channels; ++ch) weight.insert(weight.end(), kernel.v.begin(), kernel.v.end());
  // Output o meets input j through tap o + begin − s·j. The resize weighs them by their
  // distance |o − s·j| (asymmetric) or |o + 1/2 − s/2 − s·j| (half-pixel) in output steps,
  // the tent by its distance from its peak: the begin pad lines the two up, and the end pad
  // makes the output s times the input.
  const double peak = centre_location(scale, ct_mode);
  const int64_t begin = static_cast<int64_t>(ct_mode == "asymmetric" ? peak : peak + 0.5 - scale_f / 2);
  const int64_t end = k - scale - begin;
  const std::vector<int64_t> pads = {begin, begin, end, end};
  Graph g(ir);
  g.op("ConvTranspose", {resize->input(0), weight_like(ir, resize->input(0), {channels, 1, k, k}, weight)}, OpOutputs::of(resize->output(0)),
       std::nullopt, resize->name() + "_2deconv",
       {{"auto_pad", AttrValue("NOTSET")},
        {"strides", AttrValue(std::vector<int64_t>{scale, scale})},
        {"kernel_shape", AttrValue(std::vector<int64_t>{k, k})},
        {"pads", AttrValue(pads)},
        {"group", AttrValue(channels)}});
  RuleResult res;
  res.nodes_rm = {resize};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_conv
