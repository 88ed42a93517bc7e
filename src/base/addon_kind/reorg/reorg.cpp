#include "base/addon_kind/reorg/reorg.h"

#include <cmath>

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/nd/nd.h"
#include "base/addon_kind/nd/shape_args.h"

namespace vexo::addon {

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  if (b == 0) throw Error("integer division or modulo by zero");
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t trunc_div(int64_t a, int64_t b) {
  if (b == 0) throw Error("division by zero");
  return static_cast<int64_t>(std::trunc(static_cast<double>(a) / static_cast<double>(b)));
}

// The element order is defined on whole blocks only: with C not a multiple of s*s, or H or W
// not of s, the views would take their leading extent from the element count and regroup
// elements across batch items (a batch other than the declared one), or fail in a reshape
// that names no node.
// A size the graph leaves open (a dynamic model) is tested by the compute, which has it.
void require_whole_blocks(const onnx::NodeProto& node, int64_t s, std::optional<int64_t> c, std::optional<int64_t> h,
                          std::optional<int64_t> w, const std::string& shape) {
  if (s == 0) throw Error("exReorg '" + node.name() + "': stride 0: integer division or modulo by zero");
  if (s < 0 || (c && *c % (s * s) != 0) || (h && *h % s != 0) || (w && *w % s != 0))
    throw Error("exReorg '" + node.name() + "': stride " + std::to_string(s) + " needs C a multiple of " +
                std::to_string(s * s) + " and H and W multiples of " + std::to_string(s) + ", not the input " +
                shape);
}

std::string dims_text(const std::string& n, std::optional<int64_t> c, std::optional<int64_t> h,
                      std::optional<int64_t> w) {
  auto text = [](std::optional<int64_t> d, const char* open) { return d ? std::to_string(*d) : std::string(open); };
  return "[" + n + ", " + text(c, "C") + ", " + text(h, "H") + ", " + text(w, "W") + "]";
}

}  // namespace

ShapeInferResult reorg_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                   const std::vector<DType>& in_dtypes) {
  const DimList& in = nd::shape_at(in_shapes, 0);
  try {
    nd::unpack_check(in.size(), 4);
  } catch (const Error& e) {
    throw Error("exReorg '" + node.name() + "': " + e.what() + ": the input is no [N, C, H, W]");
  }
  const int64_t s = nd::int_attr(ir, node, "stride");
  // Open sizes (a dynamic model) leave the sizes made of them open: the model must load.
  const std::optional<int64_t> c = in[1], h = in[2], w = in[3];
  require_whole_blocks(node, s, c, h, w, dims_text(in[0] ? std::to_string(*in[0]) : "N", c, h, w));
  auto div = [&](std::optional<int64_t> d) { return d ? std::optional<int64_t>(floor_div(*d, s)) : std::nullopt; };
  return {{DimList{in[0], c ? std::optional<int64_t>(*c * s * s) : std::nullopt, div(h), div(w)}},
          {nd::first_dtype(in_dtypes)}};
}

std::vector<Tensor> reorg_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs, Inters*,
                                const QuantTab*) {
  const Tensor& x = nd::at(inputs, 0);
  if (x.ndim() < 4)
    throw IndexError("exReorg '" + node.name() + "': tuple index out of range: the input has " +
                     std::to_string(x.ndim()) + " dimensions, no [N, C, H, W]");
  const int64_t c = x.shape()[1], h = x.shape()[2], w = x.shape()[3];
  const int64_t s = nd::int_attr(ir, node, "stride");
  require_whole_blocks(node, s, c, h, w, dims_text(std::to_string(x.shape()[0]), c, h, w));
  const int64_t tmp_c = trunc_div(c, s * s), out_h = trunc_div(h, s), out_w = trunc_div(w, s), out_c = c * s * s;
  // Both views take their leading extent from the element count, as the reshapes do.
  const Tensor moved = nd::permute(x, {-1, tmp_c, h, s, w, s}, {0, 3, 5, 1, 2, 4});
  return {moved.reshape(nd::resolve_view(moved, {-1, out_c, out_h, out_w}))};
}

}  // namespace vexo::addon
