/*
 * Computes a 2-D convolution on the CPU for float32 or float64 tensors, infers its output shape,
 * and decides whether a Conv node may take this streaming form. convert asks is_convertable and
 * then changes only the op type of a copy, so the inputs and attributes carry over and the shape
 * and infer functions read them under the same names. Lists run [H, W] for kernel, strides and
 * dilations, and [top, left, bottom, right] for pads. Nothing is kept between calls.
 */
#include "base/addon_kind/exStripFilter/exStripFilter.h"

#include <cmath>

#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/log.h"
#include "base/addon_kind/nd/nd.h"
#include "base/addon_kind/nd/shape_args.h"

namespace vexo::addon {

namespace {

// A read that yields nothing takes the compute's own fallback.
std::vector<int64_t> ints_or(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name,
                             std::vector<int64_t> fallback) {
  AttrValue v = ir.get_attr(node, name);
  if (v.is_none()) return fallback;
  return nd::ints_attr(ir, node, name);
}

// Convolution without a kernel flip over row-major [N, C, H, W] data. x, w and bias are all read
// as T, so the caller must have checked that their element types agree and that x and w have four
// axes. One weight at a time is swept over the whole output plane and its products are added to a
// running sum. No padded copy of the input is made: positions outside it are skipped, which equals
// padding with zeros.
template <typename T>
Tensor conv2d(const Tensor& x, const Tensor& w, const Tensor* bias, const std::vector<int64_t>& pads, int64_t group,
              const std::vector<int64_t>& strides, const std::vector<int64_t>& dilations) {
  const int64_t n = x.shape()[0], ci = x.shape()[1], h = x.shape()[2], wd = x.shape()[3];
  const int64_t co = w.shape()[0], cig = w.shape()[1], kh = w.shape()[2], kw = w.shape()[3];
  const int64_t pt = nd::at(pads, 0), pl = nd::at(pads, 1), pb = nd::at(pads, 2), pr = nd::at(pads, 3);
  const int64_t sh = nd::at(strides, 0), sw = nd::at(strides, 1);
  const int64_t dh = nd::at(dilations, 0), dw = nd::at(dilations, 1);
  // Axis 1 of the weight counts the input channels of one group: 8 input channels in 2 groups need
  // a weight of [co, 4, kh, kw], with co even. Testing group <= 0 first keeps a zero divisor out
  // of the remainder.
  if (group <= 0 || ci != cig * group || co % group != 0)
    throw Error("Given groups=" + std::to_string(group) + ", weight of size " + nd::shape_text(w.shape()) +
                ", expected input" + nd::shape_text(x.shape()) + " to have " + std::to_string(cig * group) +
                " channels");
  if (sh <= 0 || sw <= 0 || dh <= 0 || dw <= 0) throw Error("exStripFilter: strides and dilations must be positive");
  const int64_t hp = h + pt + pb, wp = wd + pl + pr;
  // A dilated kernel spans d * (k - 1) + 1 input positions: k = 3 with dilation 2 spans 5.
  const int64_t ekh = dh * (kh - 1) + 1, ekw = dw * (kw - 1) + 1;
  // This must come before the division below, which truncates toward zero: a padded size of 4
  // under a span of 5 with stride 2 would give (4 - 5) / 2 + 1 = 1, an output that no full kernel
  // position backs.
  if (hp < ekh || wp < ekw)
    throw Error("Calculated padded input size per channel: (" + std::to_string(hp) + " x " + std::to_string(wp) +
                "). Kernel size can't be greater than actual input size");
  const int64_t ho = (hp - ekh) / sh + 1, wo = (wp - ekw) / sw + 1;
  if (bias && bias->numel() != co) throw Error("exStripFilter: the bias has " + std::to_string(bias->numel()) +
                                               " values for " + std::to_string(co) + " output channels");
  Tensor out(x.dtype(), {n, co, ho, wo});
  const T* px = x.data<T>();
  const T* pw = w.data<T>();
  T* po = out.data<T>();
  const int64_t cog = co / group;
  for (int64_t b = 0; b < n; ++b)
    for (int64_t oc = 0; oc < co; ++oc) {
      // With co = 4 and group = 2, cog is 2, so output channels 2 and 3 fall in group 1 and read
      // the input channels from cig on.
      const int64_t g = oc / cog;
      const T init = bias ? bias->data<T>()[oc] : T(0);
      T* plane = po + (b * co + oc) * ho * wo;
      for (int64_t i = 0; i < ho * wo; ++i) plane[i] = T(0);
      for (int64_t ic = 0; ic < cig; ++ic) {
        const T* xin = px + (b * ci + g * cig + ic) * h * wd;
        const T* wk = pw + (oc * cig + ic) * kh * kw;
        for (int64_t r = 0; r < kh; ++r)
          for (int64_t s = 0; s < kw; ++s) {
            const T wv = wk[r * kw + s];
            for (int64_t oy = 0; oy < ho; ++oy) {
              // With stride 2, dilation 1 and top pad 1, oy = 0 and r = 0 give row -1, which is
              // padding and adds nothing; oy = 2 and r = 1 give row 4.
              const int64_t iy = oy * sh + r * dh - pt;
              if (iy < 0 || iy >= h) continue;
              for (int64_t ox = 0; ox < wo; ++ox) {
                // With kw = 3, stride 1, dilation 1 and left pad 2, column ox reads input columns
                // ox - 2 to ox and none after it.
                const int64_t ix = ox * sw + s * dw - pl;
                if (ix < 0 || ix >= wd) continue;
                plane[oy * wo + ox] += wv * xin[iy * wd + ix];
              }
            }
          }
      }
      // The bias is added once, after all products. Starting the sum from it would round in
      // another order and could change the low bits of the result.
      for (int64_t i = 0; i < ho * wo; ++i) plane[i] += init;
    }
  return out;
}

}  // namespace

ShapeInferResult exStripFilter_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                           const std::vector<DimList>& in_shapes, const std::vector<DType>& in_dtypes) {
  const DimList& in = nd::shape_at(in_shapes, 0);
  const DimList& weight = nd::shape_at(in_shapes, 1);
  // A kernel_shape left out is the weight's kernel extent, the default the graph gives it;
  // the weight's shape is at hand here even while the graph's own record of it is not.
  auto has_attr = [&](const char* name) {
    // Looks only at what is written on the node itself, because ints_attr can also answer with a
    // default and would not tell the two apart.
    for (const auto& a : node.attribute())
      if (a.name() == name) return true;
    return false;
  };
  const std::vector<int64_t> kernel =
      has_attr("kernel_shape") ? nd::ints_attr(ir, node, "kernel_shape")
                 : std::vector<int64_t>{nd::known(weight, 2, "the kernel's H"), nd::known(weight, 3, "the kernel's W")};
  const std::vector<int64_t> strides = nd::ints_attr(ir, node, "strides");
  std::vector<int64_t> pads = nd::ints_attr(ir, node, "pads");
  // A default read while the input's rank is not on record comes as one axis' worth.
  if (!has_attr("pads") && pads.size() == 2) pads = {pads[0], pads[1], pads[0], pads[1]};
  const std::vector<int64_t> dilations = nd::ints_attr(ir, node, "dilations");
  // An input H the graph leaves open (a Conv behind a computed Pad) leaves H_out open, as
  // the Conv's own inference did: the conversion must not fail on it.
  std::optional<int64_t> h_out;
  if (nd::entry(in, 2)) {
    // H = 5, pads 1 and 1, kernel 3, dilation 1 and stride 2 give num = 5 + 2 - 2 - 1 = 4 and
    // H_out = 4 / 2 + 1 = 3, the same as conv2d computes.
    const int64_t num = *nd::entry(in, 2) + nd::at(pads, 0) + nd::at(pads, 2) -
                        nd::at(dilations, 0) * (nd::at(kernel, 0) - 1) - 1;
    // True division, then truncation toward zero; no lower bound.
    h_out = static_cast<int64_t>(std::trunc(static_cast<double>(num) / nd::at(strides, 0) + 1));
  }
  // The output channels come from axis 0 of the weight, and the element type from the first input.
  return {{DimList{nd::entry(in, 0), nd::entry(weight, 0), h_out, 1}}, {nd::first_dtype(in_dtypes)}};
}

// Convolves whatever width it is given. With a W stride of 1 and the pads is_convertable asks for,
// the output is as wide as the input: W = 8, kernel 3 and left pad 2 give 10 - 3 + 1 = 8.
std::vector<Tensor> exStripFilter_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                        Inters*, const QuantTab*) {
  const Tensor& x = nd::at(inputs, 0);
  const Tensor& w = nd::at(inputs, 1);
  // Only exactly three inputs carry a bias; a Conv that left its bias out under an empty
  // name (the streaming copy keeps its inputs) has none.
  const bool bias_named = !(node.input_size() > 2 && node.input(2).empty());
  const Tensor* bias = inputs.size() == 3 && bias_named ? &inputs[2] : nullptr;
  const std::vector<int64_t> pads = ints_or(ir, node, "pads", {0, 0, 0, 0});
  AttrValue group_v = ir.get_attr(node, "group");
  const int64_t group = group_v.is_none() ? 1 : group_v.as_int();
  const std::vector<int64_t> strides = ints_or(ir, node, "strides", {1, 1});
  const std::vector<int64_t> dilations = ints_or(ir, node, "dilations", {1, 1});
  // conv2d indexes four axes of both shapes without a check of its own.
  if (x.ndim() != 4 || w.ndim() != 4)
    throw Error("exStripFilter: expected a 4-D input and weight, got " + nd::shape_text(x.shape()) + " and " +
                nd::shape_text(w.shape()));
  // The type of x alone picks the instantiation below, and conv2d then reads the weight and bias
  // through that same type.
  if (w.dtype() != x.dtype() || (bias && bias->dtype() != x.dtype()))
    throw Error("exStripFilter: the input, weight and bias element types differ");
  if (x.dtype() == DType::FLOAT) return {conv2d<float>(x, w, bias, pads, group, strides, dilations)};
  if (x.dtype() == DType::DOUBLE) return {conv2d<double>(x, w, bias, pads, group, strides, dilations)};
  throw Error("exStripFilter: the convolution takes float32 or float64 arrays");
}

}  // namespace vexo::addon

namespace vexo::addon {

namespace {

std::string ints_text(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// An attribute list of the Conv; a list the graph cannot supply (a kernel_shape without a
// known weight shape) is an error, not a refusal.
std::optional<std::vector<int64_t>> conv_ints(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name) {
  AttrValue v = ir.get_attr(node, name);
  if (v.is_none()) return std::nullopt;
  if (v.kind() != AttrValue::Kind::INTS)
    throw TypeError("the " + name + " of node " + node.name() + " is not a list of integers: " + v.repr());
  return v.as_ints();
}

// Bounds-checked read whose error shows the whole list; plain indexing past the end of a vector
// would be undefined.
int64_t item(const std::vector<int64_t>& v, size_t i, const char* what) {
  if (i >= v.size()) throw IndexError(std::string(what) + " " + ints_text(v) + " has no index " + std::to_string(i));
  return v[i];
}

}  // namespace

// Returns false when the node can be judged and does not fit, and throws when it cannot be judged.
// The attributes are read before the shape is tested, so one of the wrong kind throws whatever the
// input's rank is.
bool is_convertable(IRGraph& ir, const onnx::NodeProto& node) {
  const std::string in_name = node.input_size() ? node.input(0) : std::string();
  std::optional<Shape> input_shape = ir.get_shape(in_name);
  std::optional<std::vector<int64_t>> kernel = conv_ints(ir, node, "kernel_shape");
  std::optional<std::vector<int64_t>> pads = conv_ints(ir, node, "pads");
  std::optional<std::vector<int64_t>> dilations = conv_ints(ir, node, "dilations");
  if (!input_shape) throw TypeError("the input " + in_name + " of node " + node.name() + " has no shape");
  // Tested before the missing kernel_shape below, so a node of another rank is refused and does
  // not throw for lacking one.
  if (input_shape->size() != 4) return false;
  if (!dilations) dilations = std::vector<int64_t>{1, 1};
  // With no pads the test below passes only where the kernel's W reach is 0, as with a kernel
  // width of 1.
  if (!pads) pads = std::vector<int64_t>{0, 0, 0, 0};
  if (!kernel) throw TypeError("node " + node.name() + " has no kernel_shape and its weight no known shape");
  // Only the W axis streams; H may be padded, dilated and strided freely.
  const int64_t k_range_w = (item(*kernel, 1, "kernel_shape") - 1) * item(*dilations, 1, "dilations");
  if (k_range_w == item(*pads, 1, "pads") && item(*pads, 3, "pads") == 0) return true;
  VEXOLog::w(node.name() + " cvt to exStripFilter failed: current only support stream on w dimension, pads: " +
             ints_text(*pads) + ", kernel_shape: " + ints_text(*kernel) + ", dilations: " + ints_text(*dilations) +
             "\nnot match requirement: ① (kernel_w - 1)*dilations_w == pads_w_before  ② pads_w_after == 0");
  return false;
}

// Neither this function nor is_convertable looks at the op type, so the caller must pass only Conv
// nodes. Errors thrown by the check pass through.
std::optional<onnx::NodeProto> convert(IRGraph& ir, const onnx::NodeProto& node) {
  if (!is_convertable(ir, node)) return std::nullopt;
  onnx::NodeProto out = node;
  out.set_op_type("exStripFilter");
  return out;
}

}  // namespace vexo::addon
