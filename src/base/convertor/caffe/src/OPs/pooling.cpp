// Pooling, UnPooling (MaxUnpool) and ROIPooling (MaxRoiPool).
#include <cmath>

#include "base/convertor/caffe/src/OPs/ops.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::caffe_fe::ops {

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A value placed n times and flattened: [k, k] for one value, [a, b, a, b] for two.
template <class R>
std::vector<int64_t> placed(const R& values, int n) {
  std::vector<int64_t> out;
  for (int i = 0; i < n; ++i)
    for (auto v : values) out.push_back(static_cast<int64_t>(v));
  return out;
}

}  // namespace

// -------------------------------------------------------------------------------- Pooling

Attrs getPoolingAttri(const Layer& layer, bool /*ceil_mode*/) {
  const auto& p = layer.pooling_param();
  std::vector<int64_t> kernel_shape = placed(p.kernel_size(), 2);
  if (p.kernel_size().empty() || p.kernel_h() != 0)
    kernel_shape = {static_cast<int64_t>(p.kernel_h()), static_cast<int64_t>(p.kernel_w())};
  std::vector<int64_t> strides = {1, 1};
  if (!p.stride().empty()) strides = placed(p.stride(), 2);
  if (p.stride_h() != 0 && p.stride_w() != 0)
    strides = {static_cast<int64_t>(p.stride_h()), static_cast<int64_t>(p.stride_w())};
  std::vector<int64_t> pads = {0, 0, 0, 0};
  const int64_t pad = p.pad(), pad_h = p.pad_h(), pad_w = p.pad_w();
  if (pad != 0) {
    if (pad_h != 0 || pad_w != 0)
      VEXOLog::e(pytext::format("Pooling Layer: {} pad[{}] is conflicted with pad_h[{}],pad_w[{}]",
                                {layer.name(), std::to_string(pad), std::to_string(pad_h), std::to_string(pad_w)}));
    pads = {pad, pad, pad, pad};
  } else if (pad_h != 0 || pad_w != 0) {
    pads = {pad_h, pad_w, pad_h, pad_w};
  }
  return Attrs{{"kernel_shape", kernel_shape}, {"strides", strides}, {"pads", pads}};
}

Shapes getPoolingOutShape(const Shapes& input_shape, const Layer&, Attrs& dict, bool with_indices, bool ceil_mode) {
  const std::vector<int64_t>& k = dict.ints("kernel_shape");
  std::vector<int64_t>& p = dict.ints("pads");
  const std::vector<int64_t>& s = dict.ints("strides");
  const Shape& x = item(input_shape, 0);
  auto axis = [&](int xi, int ki, int begin, int end) {
    const int64_t stride = item(s, ki);
    if (stride == 0) throw Error("float division by zero");
    const int64_t span = checked_add(checked_add(item(x, xi), -item(k, ki)), checked_add(item(p, begin), item(p, end)));
    const double v = static_cast<double>(span) / static_cast<double>(stride) + 1.0;
    if (std::fabs(v) >= 0x1p62)
      throw SizeError("the pooled size " + std::to_string(span) + " / " + std::to_string(stride) +
                      " + 1 does not fit int64");
    const int64_t whole = static_cast<int64_t>(std::trunc(v));
    if (v > static_cast<double>(whole) && ceil_mode) {
      const int64_t o = whole + 1;
      // A padded layer's last window must start inside the input and its begin pad, or it
      // is dropped; the rounded-down size then needs no larger end pad.
      if ((item(p, 0) != 0 || item(p, 1) != 0) && checked_mul(o - 1, stride) >= checked_add(item(x, xi), item(p, begin)))
        return whole;
      // The ceil rounding is carried by a larger end pad; the begin pad stays.
      int64_t pad_end = floor_div(checked_add(checked_add(checked_mul(o, stride), -item(x, xi)), item(k, ki)), 2);
      // A stride past half the window can make that pad as long as the kernel, which the
      // engines refuse: the least pad that still gives the last window then stands for it
      // (a max ignores padded cells, so the values are the same).
      if (pad_end >= item(k, ki))
        pad_end = checked_add(checked_add(checked_mul(o - 1, stride), item(k, ki)),
                              -checked_add(item(x, xi), item(p, begin)));
      item(p, end) = pad_end;
      return o;
    }
    return whole;
  };
  int64_t oh = axis(2, 0, 0, 2);
  int64_t ow = axis(3, 1, 1, 3);
  if (item(k, 0) == 0) oh = ow = 1;
  Shape out = {item(x, 0), item(x, 1), oh, ow};
  if (with_indices) return {out, out};
  return {out};
}

C2oNode createPooling(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                      const Shapes& input_shape, bool ceil_mode) {
  Attrs dict = getPoolingAttri(layer, ceil_mode);
  const bool with_indices = outname.size() == 2;
  Shapes output_shape = getPoolingOutShape(input_shape, layer, dict, with_indices, ceil_mode);
  const auto& p = layer.pooling_param();
  const bool global = p.global_pooling();
  if (p.pool() == 0)
    return c2oNode(layer, nodename, global ? "GlobalMaxPool" : "MaxPool", inname, outname, input_shape,
                   output_shape, global ? Attrs{} : dict);
  if (p.pool() == 1) {
    if (global) return c2oNode(layer, nodename, "GlobalAveragePool", inname, outname, input_shape, output_shape);
    // The engine counts the layer's own pads in each window but not cells past them, so an
    // end pad grown for the ceil rounding must not count: with no pad of the layer's own,
    // leaving every pad out of the count gives the same divisor.
    const std::vector<int64_t>& pads = dict.ints("pads");
    const bool grown_only = pads[0] == 0 && pads[1] == 0 && (pads[2] != 0 || pads[3] != 0);
    dict.set("count_include_pad", int64_t{grown_only ? 0 : 1});
    return c2oNode(layer, nodename, "AveragePool", inname, outname, input_shape, output_shape, dict);
  }
  // Stochastic pooling has no ONNX form; say so by layer rather than fail on a missing node.
  const std::string method = vexo::caffe::PoolingParameter_PoolMethod_IsValid(p.pool())
                                 ? vexo::caffe::PoolingParameter_PoolMethod_Name(p.pool())
                                 : std::to_string(p.pool());
  VEXOLog::e(pytext::format("Pooling Layer: {} pool {} is not supported", {layer.name(), method}));
}

// ------------------------------------------------------------------------------ UnPooling

Attrs getUnPoolingAttri(const Layer&) {
  return Attrs{{"kernel_shape", std::vector<int64_t>{2, 2}},
               {"strides", std::vector<int64_t>{2, 2}},
               {"pads", std::vector<int64_t>{0, 0, 0, 0}}};
}

Shapes getUnPoolingOutShape(const Shapes& input_shape, const Layer&, const Attrs& dict) {
  dict.at("kernel_shape");
  dict.at("strides");
  const Shape& x = item(input_shape, 0);
  return {{item(x, 0), item(x, 1), checked_mul(item(x, 2), 2), checked_mul(item(x, 3), 2)}};
}

C2oNode createUnPooling(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                        const Shapes& input_shape, const std::vector<Shape>& output_shape_) {
  Attrs dict = getUnPoolingAttri(layer);
  const Shape& target = item(output_shape_, 0);
  Shapes output_shape;
  if (target.empty() && !item(output_shape_, 1).empty()) {
    output_shape = getUnPoolingOutShape(input_shape, layer, dict);
  } else {
    const Shape& ref = item(output_shape_, 1);
    const int64_t dh = item(ref, 0) - item(target, 0);
    const int64_t dw = item(ref, 1) - item(target, 1);
    // The node keeps its 2 x 2 kernel and strides: a target smaller than the doubled
    // size takes the difference off the end of each axis. A larger one would need negative
    // pads, which the operator does not take.
    if (dh < 0 || dw < 0)
      VEXOLog::e(pytext::format("UnPooling Layer: {} output {} x {} is larger than {} x {}, twice its input: "
                                "MaxUnpool cannot reach it",
                                {layer.name(), std::to_string(item(target, 0)), std::to_string(item(target, 1)),
                                 std::to_string(item(ref, 0)), std::to_string(item(ref, 1))}));
    std::vector<int64_t>& pads = dict.ints("pads");
    pads[2] += dh;
    pads[3] += dw;
    const Shape& x = item(input_shape, 0);
    output_shape = {{item(x, 0), item(x, 1), item(target, 0), item(target, 1)}};
  }
  return c2oNode(layer, nodename, "MaxUnpool", inname, outname, input_shape, output_shape, dict);
}

// ----------------------------------------------------------------------------- ROIPooling

Attrs getROIPoolingAttri(const Layer& layer) {
  const auto& p = layer.roi_pooling_param();
  return Attrs{{"pooled_shape", std::vector<int64_t>{p.pooled_h(), p.pooled_w()}},
               {"spatial_scale", static_cast<double>(p.spatial_scale())}};
}

Shapes getROIPoolingOutShape(const Shapes& input_shape, const Attrs& dict) {
  const int64_t rois = item(item(input_shape, 1), 0);
  const int64_t channels = item(item(input_shape, 0), 1);
  const std::vector<int64_t>& pooled = dict.ints("pooled_shape");
  return {{rois, channels, item(pooled, 0), item(pooled, 1)}};
}

C2oNode createROIPooling(const Layer& layer, const std::string& nodename, const Names& inname,
                         const Names& outname, const Shapes& input_shape) {
  Attrs dict = getROIPoolingAttri(layer);
  Shapes output_shape = getROIPoolingOutShape(input_shape, dict);
  return c2oNode(layer, nodename, "MaxRoiPool", inname, outname, input_shape, output_shape, dict);
}

}  // namespace vexo::caffe_fe::ops
