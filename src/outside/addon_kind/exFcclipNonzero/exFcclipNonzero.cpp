/*
 * Builds a boolean mask by testing X, seen with axis 1 repeated and its axes reordered, against a
 * broadcast threshold T, then clears each last-axis row that came out entirely true. The repeated
 * and transposed tensor is never built: its layout is expressed as strides over X's own storage,
 * and an odometer of per-axis counters walks X and T together. Shape inference and the compute
 * read `repeat` through the same check and share one broadcasting helper, which therefore has to
 * cope with unknown dimensions as well as concrete ones.
 */
#include "outside/addon_kind/exFcclipNonzero/exFcclipNonzero.h"

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/float_convert.h"
#include "outside/addon_kind/op_inputs.h"

namespace vexo::addon {

namespace {

[[noreturn]] void fail(const onnx::NodeProto& node, const std::string& what) {
  throw Error("exFcclipNonzero '" + node.name() + "': " + what);
}

int64_t repeat_of(const IRGraph& ir, const onnx::NodeProto& node) {
  AttrValue v = ir.get_attr(node, "repeat", false);
  if (v.is_none()) fail(node, "the attribute 'repeat' is missing");
  int64_t r = v.as_int();
  if (r < 1) fail(node, "'repeat' is " + std::to_string(r));
  return r;
}

// NumPy broadcasting of two shapes with unknown dimensions; nullopt when they cannot meet.
std::optional<DimList> broadcast(const DimList& a, const DimList& b) {
  const size_t rank = std::max(a.size(), b.size());
  DimList out(rank);
  for (size_t k = 0; k < rank; ++k) {
    // Shapes align at their last axis, and an axis the shorter one lacks counts as 1. For ranks 4
    // and 2, k = 0 and 1 read 1 from the shorter shape and k = 2 reads its element 0. The test
    // adds before it subtracts because these are unsigned.
    std::optional<int64_t> da = k + a.size() >= rank ? a[k + a.size() - rank] : 1;
    std::optional<int64_t> db = k + b.size() >= rank ? b[k + b.size() - rank] : 1;
    // A 1 yields to the other side, known or not. Two unknowns compare equal as empty optionals
    // and stay unknown. An unknown against a known size other than 1 takes that size, the only
    // result a valid pairing can have.
    if (da == 1)
      out[k] = db;
    else if (db == 1 || db == da)
      out[k] = da;
    else if (!da || !db)
      out[k] = da ? da : db;
    else
      return std::nullopt;
  }
  return out;
}

}  // namespace

ShapeInferResult exFcclipNonzero_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                             const std::vector<DimList>& in_shapes, const std::vector<DType>&) {
  const int64_t repeat = repeat_of(ir, node);
  std::optional<DimList> out;
  if (in_shapes.size() >= 2 && in_shapes[0].size() == 4) {
    const DimList& s0 = in_shapes[0];
    // With `repeat` 8, an X of [2, 1, 100, 64] enters the broadcast as [8, 100, 2, 64].
    out = broadcast({repeat, s0[2], s0[0], s0[3]}, in_shapes[1]);
  }
  // An Expand that also broadcast other axes cannot be read off the node; the shape the
  // graph recorded for the output still holds.
  if (!out && node.output_size() > 0)
    if (auto rec = ir.get_shape(node.output(0)); rec && !rec->empty()) {
      out.emplace();
      for (const auto& d : *rec) {
        if (auto v = std::get_if<int64_t>(&d))
          out->push_back(*v);
        else
          out->push_back(std::nullopt);
      }
    }
  if (!out) fail(node, "no output shape for the inputs of shapes given");
  return {{*out}, {DType::BOOL}};
}

std::vector<Tensor> exFcclipNonzero_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                          Inters*, const QuantTab*) {
  const int64_t repeat = repeat_of(ir, node);
  auto slots = inputs_by_slot(node, inputs);
  const Tensor& X = required_input(slots, 0, node, "X");
  const Tensor& T = required_input(slots, 1, node, "T");
  if (X.ndim() != 4) fail(node, "X has shape " + shape_to_string(X.shape()) + ", expected 4 dimensions");
  const auto& s0 = X.shape();
  // Size 1 is stretched through a zero stride further down; an axis already of size `repeat` is
  // read as it is.
  if (s0[1] != 1 && s0[1] != repeat)
    fail(node, "X has shape " + shape_to_string(s0) + ", which axis 1 cannot repeat " + std::to_string(repeat) + " times");
  const std::vector<double> x = to_doubles(X, "exFcclipNonzero"), thr = to_doubles(T, "exFcclipNonzero");

  // The compared tensor t[r, c, a, e] = X[a, r or 0, c, e], of shape [repeat, s0[2], s0[0], s0[3]].
  DimList t_dims{repeat, s0[2], s0[0], s0[3]}, thr_dims(T.shape().begin(), T.shape().end());
  auto out_dims = broadcast(t_dims, thr_dims);
  if (!out_dims) fail(node, "T of shape " + shape_to_string(T.shape()) + " does not broadcast against the mask");
  std::vector<int64_t> out_shape;
  for (const auto& d : *out_dims) out_shape.push_back(*d);
  const size_t rank = out_shape.size();
  auto strides_for = [&](const std::vector<int64_t>& shape, const std::vector<int64_t>& natural) {
    std::vector<int64_t> st(rank, 0);
    for (size_t k = 0; k < shape.size(); ++k)
      if (shape[k] != 1) st[rank - shape.size() + k] = natural[k];
    return st;
  };
  // The zero has to be set here: `strides_for` drops the stride only of axes whose size in t is 1,
  // and t's first axis has size `repeat`.
  const int64_t sx1 = s0[1] == 1 ? 0 : s0[2] * s0[3];
  // Strides of t over X's storage: r -> X axis 1, c -> axis 2, a -> axis 0, e -> axis 3.
  std::vector<int64_t> t_natural{sx1, s0[3], s0[1] * s0[2] * s0[3], 1};
  // For X of [2, 1, 3, 4] and `repeat` 8, t is [8, 3, 2, 4] with strides {0, 4, 12, 1}.
  std::vector<int64_t> t_shape{repeat, s0[2], s0[0], s0[3]};
  std::vector<int64_t> thr_natural(T.ndim());
  // Row-major strides, built from the last axis back: T of [3, 1, 4] gives {4, 4, 1}.
  for (size_t k = T.ndim(), step = 1; k-- > 0;) {
    thr_natural[k] = static_cast<int64_t>(step);
    step *= static_cast<size_t>(T.shape()[k]);
  }
  const std::vector<int64_t> st_t = strides_for(t_shape, t_natural), st_thr = strides_for(T.shape(), thr_natural);

  Tensor out(DType::BOOL, out_shape);
  bool* m = out.data<bool>();
  int64_t total = out.numel();
  std::vector<int64_t> counter(rank, 0);
  int64_t off_t = 0, off_thr = 0;
  for (int64_t e = 0; e < total; ++e) {
    m[e] = x[static_cast<size_t>(off_t)] < thr[static_cast<size_t>(off_thr)];
    // Advances the last axis first and stops at the first one that does not wrap. A wrapped axis
    // has added its stride out_shape[ax] times, so that much is taken back before the carry moves
    // to the axis on its left.
    for (size_t ax = rank; ax-- > 0;) {
      off_t += st_t[ax];
      off_thr += st_thr[ax];
      if (++counter[ax] < out_shape[ax]) break;
      off_t -= st_t[ax] * out_shape[ax];
      off_thr -= st_thr[ax] * out_shape[ax];
      counter[ax] = 0;
    }
  }
  // A row that masks every position would leave attention nothing to attend to.
  const int64_t row = out_shape.back();
  for (int64_t start = 0; row > 0 && start < total; start += row) {
    bool all = true;
    for (int64_t k = 0; k < row && all; ++k) all = m[start + k];
    // A row {1, 1, 1} becomes {0, 0, 0}, while {1, 0, 1} stays as it is.
    if (all) std::fill(m + start, m + start + row, false);
  }
  return {out};
}

}  // namespace vexo::addon
