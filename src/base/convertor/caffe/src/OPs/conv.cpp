// ConvTranspose (Deconvolution), Gemm (InnerProduct) and MatMul.
#include "base/convertor/caffe/src/OPs/ops.h"
#include "common/error.h"

namespace vexo::caffe_fe::ops {

namespace {

// One value per spatial axis from a repeated field: a single value serves both axes, two
// values are (height, width); further values have no axis to go to.
template <class R>
std::vector<int64_t> per_axis(const R& values) {
  // Reads the first value unconditionally, so callers must rule out an empty field first. For
  // example, [3] gives {3, 3} and [3, 5] gives {3, 5}.
  const int64_t h = static_cast<int64_t>(values.Get(0));
  const int64_t w = values.size() > 1 ? static_cast<int64_t>(values.Get(1)) : h;
  return {h, w};
}

}  // namespace

// Collects the attributes that getConvTransposeOutShape later reads back by name. For dilation,
// pad and stride the repeated field wins; the separate height and width fields count only when it
// is empty.
Attrs getConvTransposeAttri(const Layer& layer) {
  const auto& p = layer.convolution_param();
  std::vector<int64_t> dilations = {1, 1};
  if (!p.dilation().empty()) dilations = per_axis(p.dilation());
  std::vector<int64_t> pads = {0, 0, 0, 0};
  if (!p.pad().empty()) {
    std::vector<int64_t> hw = per_axis(p.pad());
    // ONNX lists the begin pads of both axes before the end pads, so a (1, 2) pad becomes {1, 2,
    // 1, 2}.
    pads = {hw[0], hw[1], hw[0], hw[1]};
  } else if (p.pad_h() != 0 || p.pad_w() != 0) {
    pads = {p.pad_h(), p.pad_w(), p.pad_h(), p.pad_w()};
  }
  // Unit strides unless the layer gives some: the unset stride_h and stride_w read 0,
  // which is no stride.
  std::vector<int64_t> strides = {1, 1};
  if (!p.stride().empty())
    strides = per_axis(p.stride());
  else if (p.stride_h() != 0 || p.stride_w() != 0)
    strides = {p.stride_h(), p.stride_w()};
  std::vector<int64_t> kernel_shape;
  // The precedence is the reverse of pads and strides: a nonzero kernel_h or kernel_w overrides
  // kernel_size.
  if (p.kernel_size().empty() || p.kernel_h() != 0 || p.kernel_w() != 0)
    kernel_shape = {p.kernel_h(), p.kernel_w()};
  else
    kernel_shape = per_axis(p.kernel_size());
  return Attrs{{"dilations", dilations},
               {"group", static_cast<int64_t>(p.group())},
               {"kernel_shape", kernel_shape},
               {"pads", pads},
               {"strides", strides}};
}

Shapes getConvTransposeOutShape(const Shapes& input_shape, const Layer& layer, const Attrs& dict) {
  const std::vector<int64_t>& d = dict.ints("dilations");
  const std::vector<int64_t>& k = dict.ints("kernel_shape");
  const std::vector<int64_t>& p = dict.ints("pads");
  const std::vector<int64_t>& s = dict.ints("strides");
  const int64_t num_output = layer.convolution_param().num_output();
  // (i - 1) * s + d * (k - 1) + 1 - 2p: with d = 1 the plain (i - 1) * s + k - 2p.
  auto size = [](int64_t i, int64_t k, int64_t p, int64_t s, int64_t d) {
    // Twice the begin pad stands for both ends, which holds because getConvTransposeAttri makes
    // them equal. With i = 4, k = 4, s = 2, p = 1 and d = 1 this is 6 + 3 - 1 = 8.
    return checked_add(checked_add(checked_mul(i - 1, s), checked_mul(d, k - 1)), 1 - 2 * p);
  };
  const Shape& x = item(input_shape, 0);
  // Attribute lists hold only the spatial axes, so their index 0 pairs with axis 2 of the N, C, H,
  // W shape.
  const int64_t oh = size(item(x, 2), item(k, 0), item(p, 0), item(s, 0), item(d, 0));
  const int64_t ow = size(item(x, 3), item(k, 1), item(p, 1), item(s, 1), item(d, 1));
  return {{item(x, 0), num_output, oh, ow}};
}

C2oNode createConvTranspose(const Layer& layer, const std::string& nodename, const Names& inname,
                            const Names& outname, const Shapes& input_shape) {
  // The attributes must come first, since the output size is computed from them.
  Attrs dict = getConvTransposeAttri(layer);
  Shapes output_shape = getConvTransposeOutShape(input_shape, layer, dict);
  return c2oNode(layer, nodename, "ConvTranspose", inname, outname, input_shape, output_shape, dict);
}

Attrs getGemmAttri(const Layer&) {
  // Caffe stores inner product weights as (outputs, inputs), so transB = 1 turns them to fit the
  // ONNX product.
  return Attrs{{"alpha", 1.0}, {"beta", 1.0}, {"transA", int64_t{0}}, {"transB", int64_t{1}}};
}

Shapes getGemmOutShape(const Shapes& input_shape, int64_t num_output) {
  // Only the batch size of the first input matters: {8, 256, 1, 1} with num_output 10 gives {8,
  // 10}.
  return {{item(item(input_shape, 0), 0), num_output}};
}

C2oNode createGemm(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                   const Shapes& input_shape, int64_t num_output) {
  Attrs dict = getGemmAttri(layer);
  Shapes output_shape = getGemmOutShape(input_shape, num_output);
  return c2oNode(layer, nodename, "Gemm", inname, outname, input_shape, output_shape, dict);
}

Shapes getDotLayerOutShape(const Shapes& input_shape) {
  Shape out = item(input_shape, 0);
  // Works on a copy of the first shape, so the caller's list stays intact. Inputs {2, 3, 4} and
  // {2, 4, 5} give {2, 3, 5}.
  item(out, -1) = item(item(input_shape, 1), -1);
  return {out};
}

C2oNode createDotLayer(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                       const Shapes& input_shape) {
  Shapes output_shape = getDotLayerOutShape(input_shape);
  return c2oNode(layer, nodename, "MatMul", inname, outname, input_shape, output_shape);
}

}  // namespace vexo::caffe_fe::ops
