#include "base/addon_kind/exUpFilterPad/exUpFilterPad.h"

#include <algorithm>
#include <cstddef>

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/nd/nd.h"
#include "base/addon_kind/nd/shape_args.h"

namespace vexo::addon {

namespace {

struct Geometry {
  int64_t kh, kw, sh, sw, pt, pl, pb, pr;
  int64_t top() const { return kh - pt - 1; }
  int64_t left() const { return kw - pl - 1; }
  int64_t new_h(int64_t h) const { return (h - 1) * sh + 1 + (kh - pt - 1) + (kh - pb - 1); }
  int64_t new_w(int64_t w) const { return (w - 1) * sw + 1 + (kw - pl - 1) + (kw - pr - 1); }
};

// A default may come as one spatial axis' worth (the input's rank, by which it is repeated,
// may not be known yet): the plane has two axes.
std::vector<int64_t> plane_attr(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name, size_t n) {
  std::vector<int64_t> v = nd::ints_attr(ir, node, name);
  if (v.size() * 2 == n) {
    const std::vector<int64_t> unit = v;
    v.insert(v.end(), unit.begin(), unit.end());
  }
  return v;
}

std::string who(const onnx::NodeProto& node) { return "exUpFilterPad '" + node.name() + "': "; }

std::string list_text(const std::vector<int64_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

// A short list is an index error, as reading its entries would be; the message names the
// node and the attribute, which a model load otherwise would not.
void require_entries(const onnx::NodeProto& node, const char* name, const std::vector<int64_t>& v, size_t n) {
  if (v.size() < n)
    throw IndexError(who(node) + name + " " + list_text(v) + " has fewer than " + std::to_string(n) + " entries");
}

// The input unpacks into N, C, H, W.
void require_4d(const onnx::NodeProto& node, size_t rank) {
  try {
    nd::unpack_check(rank, 4);
  } catch (const Error& e) {
    throw Error(who(node) + e.what() + ": the input is no [N, C, H, W]");
  }
}

Geometry read_geometry(const IRGraph& ir, const onnx::NodeProto& node) {
  const std::vector<int64_t> kernel = nd::ints_attr(ir, node, "kernel_shape");
  const std::vector<int64_t> strides = plane_attr(ir, node, "strides", 2);
  const std::vector<int64_t> pads = plane_attr(ir, node, "pads", 4);
  require_entries(node, "kernel_shape", kernel, 2);
  require_entries(node, "strides", strides, 2);
  require_entries(node, "pads", pads, 4);
  return {nd::at(kernel, 0), nd::at(kernel, 1), nd::at(strides, 0), nd::at(strides, 1),
          nd::at(pads, 0),   nd::at(pads, 1),   nd::at(pads, 2),    nd::at(pads, 3)};
}

std::string pair_text(int64_t a, int64_t b) { return "[" + std::to_string(a) + ", " + std::to_string(b) + "]"; }

// A stride below 1 places no element, and pads beyond the kernel can leave less than no
// plane: either would give the graph a size no tensor has.
// A side the graph leaves open (a dynamic model) is tested by the compute, which has it.
void require_plane(const onnx::NodeProto& node, const Geometry& g, std::optional<int64_t> h,
                   std::optional<int64_t> w) {
  if (g.sh < 1 || g.sw < 1) throw Error(who(node) + "strides " + pair_text(g.sh, g.sw) + " must be at least 1");
  const std::optional<int64_t> nh = h ? std::optional<int64_t>(g.new_h(*h)) : std::nullopt;
  const std::optional<int64_t> nw = w ? std::optional<int64_t>(g.new_w(*w)) : std::nullopt;
  auto text = [](std::optional<int64_t> d, const char* open) { return d ? std::to_string(*d) : std::string(open); };
  if ((nh && *nh < 0) || (nw && *nw < 0))
    throw Error(who(node) + "the pads [" + std::to_string(g.pt) + ", " + std::to_string(g.pl) + ", " + std::to_string(g.pb) +
                ", " + std::to_string(g.pr) + "] with the kernel " + pair_text(g.kh, g.kw) + " leave a plane of " +
                text(nh, "H'") + " x " + text(nw, "W'") + " from the input's " + text(h, "H") + " x " + text(w, "W"));
}

}  // namespace

ShapeInferResult exUpFilterPad_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                           const std::vector<DimList>& in_shapes, const std::vector<DType>& in_dtypes) {
  const Geometry g = read_geometry(ir, node);
  const DimList& in = nd::shape_at(in_shapes, 0);
  require_4d(node, in.size());
  // Open sides (a dynamic model) leave the new sides open: the model must load.
  const std::optional<int64_t> h = in[2], w = in[3];
  require_plane(node, g, h, w);
  return {{DimList{in[0], in[1], h ? std::optional<int64_t>(g.new_h(*h)) : std::nullopt,
                   w ? std::optional<int64_t>(g.new_w(*w)) : std::nullopt}},
          {nd::first_dtype(in_dtypes)}};
}

std::vector<Tensor> exUpFilterPad_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                        Inters*, const QuantTab*) {
  const Tensor& x = nd::at(inputs, 0);
  require_4d(node, x.ndim());
  const int64_t n = x.shape()[0], c = x.shape()[1], h = x.shape()[2], w = x.shape()[3];
  const Geometry g = read_geometry(ir, node);
  require_plane(node, g, h, w);
  const int64_t nh = g.new_h(h), nw = g.new_w(w);
  // A data move in the input's own type: the convolution it feeds reads the type the graph
  // declares for it. The plane starts as zero bytes, a zero of every type.
  Tensor y(x.dtype(), {n, c, nh, nw});
  const size_t elem_bytes = x.itemsize();
  std::byte* py = y.bytes();
  const std::byte* px = x.bytes();
  // Input element (i, j) lands at (top + i*SH, left + j*SW) when that lies inside the plane.
  for (int64_t p = 0; p < n * c; ++p)
    for (int64_t i = 0; i < h; ++i) {
      const int64_t ho = g.top() + i * g.sh;
      if (ho < 0 || ho >= nh) continue;
      for (int64_t j = 0; j < w; ++j) {
        const int64_t wo = g.left() + j * g.sw;
        if (wo < 0 || wo >= nw) continue;
        const std::byte* from = px + static_cast<size_t>((p * h + i) * w + j) * elem_bytes;
        std::copy(from, from + elem_bytes, py + static_cast<size_t>((p * nh + ho) * nw + wo) * elem_bytes);
      }
    }
  return {y};
}

}  // namespace vexo::addon
