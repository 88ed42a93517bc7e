/*
 * Rearranges an [N, C, H, W] tensor into flattened windows, one window per output row, or puts
 * such windows back into a plane. Both entry points read the same attributes; the compute views
 * the input as six axes, permutes them and folds them back to four.
 */
#include "base/addon_kind/exTaper/exTaper.h"

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/nd/nd.h"
#include "base/addon_kind/nd/shape_args.h"

namespace vexo::addon {

namespace {

// Swaps axes 3 and 4. The swap is its own inverse, so partition and reverse share it.
const std::vector<int64_t> kWindowRows{0, 1, 2, 4, 3, 5};
// Brings both window-count axes ahead of both window-size axes.
const std::vector<int64_t> kNumFirst{0, 1, 3, 5, 2, 4};

// Index 0 belongs to H and index 1 to W, for the window sizes (ws) and the window counts (nw)
// alike.
struct Attrs {
  std::string mode;
  int64_t ws0, ws1, nw0, nw1;
};

Attrs read_attrs(const IRGraph& ir, const onnx::NodeProto& node) {
  Attrs a;
  a.mode = nd::str_attr(ir, node, "mode");
  const std::vector<int64_t> ws = nd::ints_attr(ir, node, "window_sizes");
  const std::vector<int64_t> nw = nd::ints_attr(ir, node, "num_windows");
  a.ws0 = nd::at(ws, 0);
  a.ws1 = nd::at(ws, 1);
  a.nw0 = nd::at(nw, 0);
  a.nw1 = nd::at(nw, 1);
  return a;
}

[[noreturn]] void unsupported(const std::string& mode) { throw Error("Unsupported mode: " + mode); }

// An extent of the output: a product past 64 bits would wrap to a size that looks valid.
int64_t extent(const Attrs& a, int64_t x, int64_t y) {
  int64_t r;
  // The builtin returns true when the product does not fit: 2^32 times 2^32 would otherwise wrap
  // to 0.
  if (__builtin_mul_overflow(x, y, &r))
    throw Error("exTaper: window_sizes [" + std::to_string(a.ws0) + ", " + std::to_string(a.ws1) + "] and num_windows [" +
                std::to_string(a.nw0) + ", " + std::to_string(a.nw1) + "] give an output extent beyond 64 bits");
  return r;
}

}  // namespace

ShapeInferResult exTaper_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                     const std::vector<DType>& in_dtypes) {
  const Attrs a = read_attrs(ir, node);
  const DimList& in = nd::shape_at(in_shapes, 0);
  // The input's H and W are not read here, so they may be open and the output extents are still
  // known.
  nd::unpack_check(in.size(), 4);
  DimList out;
  if (a.mode == "partition" || a.mode == "partition_num_first")
    out = {in[0], in[1], extent(a, a.nw0, a.nw1), extent(a, a.ws0, a.ws1)};
  else if (a.mode == "reverse") out = {in[0], in[1], extent(a, a.nw0, a.ws0), extent(a, a.nw1, a.ws1)};
  else unsupported(a.mode);
  return {{out}, in_dtypes};
}

std::vector<Tensor> exTaper_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                  Inters*, const QuantTab*) {
  const Attrs a = read_attrs(ir, node);
  const Tensor& x = nd::at(inputs, 0);
  nd::unpack_check(x.ndim(), 4);
  const int64_t b = x.shape()[0], c = x.shape()[1];
  // The elements are taken in row-major order whatever H and W are; only the count ties
  // the input to the attributes.
  if (a.mode == "partition")
    return {nd::permute(x, {b, c, a.nw0, a.ws0, a.nw1, a.ws1}, kWindowRows)
                .reshape({b, c, a.nw0 * a.nw1, a.ws0 * a.ws1})};
  // Undoes partition: the windows' rows are interleaved again, so that each plane row runs across
  // nw1 windows.
  if (a.mode == "reverse")
    return {nd::permute(x, {b, c, a.nw0, a.nw1, a.ws0, a.ws1}, kWindowRows)
                .reshape({b, c, a.nw0 * a.ws0, a.nw1 * a.ws1})};
  // Takes elements at a spacing of the window count. For a 4 x 4 plane holding 0 to 15 with sizes
  // and counts of 2, the first window is 0, 2, 8, 10, where partition gives 0, 1, 4, 5.
  if (a.mode == "partition_num_first")
    return {nd::permute(x, {b, c, a.ws0, a.nw0, a.ws1, a.nw1}, kNumFirst)
                .reshape({b, c, a.nw0 * a.nw1, a.ws0 * a.ws1})};
  unsupported(a.mode);
}

}  // namespace vexo::addon
