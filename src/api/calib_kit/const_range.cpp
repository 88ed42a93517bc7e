// Ranges of a node's constant inputs in the granularity they are quantised in: the whole
// tensor, each output channel, or each output channel over a group of input channels.
#include <algorithm>
#include <cmath>

#include "api/calib_kit/fake_quant.h"
#include "api/model_net/ir_graph.h"
#include "base/addon_kind/float_convert.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo {

namespace {

bool is_recurrent(const std::string& op) { return op == "LSTM" || op == "exLSTM" || op == "GRU" || op == "exGRU"; }

// The constant as a row-major array of values with its graph shape.
struct Values {
  std::vector<double> v;
  std::vector<int64_t> shape;
  // Which constant of which node, for the messages.
  std::string what;

  // Throws instead of reading past the shape, so a per-channel request on a constant of too low a
  // rank, such as `per_row` on a scalar, ends in an IndexError.
  int64_t dim(size_t k) const {
    if (k >= shape.size())
      throw IndexError("get_const_min_max: index " + std::to_string(k) + " is out of range for a constant of rank " +
                       std::to_string(shape.size()));
    return shape[k];
  }
  // Elements [a0, b0) x [a1, b1) x everything else, as NumPy slices select them.
  void measure(ConstRange& r, int64_t a0, int64_t b0, int64_t a1, int64_t b1) const {
    // Missing axes count as size 1, so a scalar is measured as 1 x 1 x 1 and a 1-D constant as n x
    // 1 x 1.
    const int64_t d0 = shape.empty() ? 1 : shape[0];
    const int64_t d1 = shape.size() < 2 ? 1 : shape[1];
    int64_t inner = 1;
    for (size_t k = 2; k < shape.size(); ++k) inner *= shape[k];
    // The shape comes from the graph and the values from the tensor. They must agree, or the index
    // computed below could run past `v`.
    if (d0 * d1 * inner != static_cast<int64_t>(v.size()))
      throw Error("get_const_min_max: the constant's " + std::to_string(v.size()) +
                  " values do not fit its recorded shape");
    // Clamping the ends lets callers pass INT64_MAX for "to the end", and lets a last group be
    // shorter than the others.
    b0 = std::min(b0, d0);
    b1 = std::min(b1, d1);
    double lo = 0, hi = 0;
    bool any = false, nan = false;
    for (int64_t i = a0; i < b0; ++i)
      for (int64_t j = a1; j < b1; ++j)
        for (int64_t k = 0; k < inner; ++k) {
          double x = v[static_cast<size_t>((i * d1 + j) * inner + k)];
          if (std::isnan(x)) nan = true;
          if (!any) lo = hi = x, any = true;
          lo = std::min(lo, x);
          hi = std::max(hi, x);
        }
    if (!any) throw Error("get_const_min_max: a slice of the constant " + what + " has no elements: a zero-size array has no range!");
    // `std::min` and `std::max` give results that depend on where a NaN stands, so one NaN in the
    // slice makes both bounds NaN explicitly.
    if (nan) lo = hi = std::nan("");
    r.min_v.push_back(lo);
    r.max_v.push_back(hi);
  }
  void whole(ConstRange& r) const {
    if (v.empty())
      throw Error("get_const_min_max: the constant " + what + " has no elements (shape " + pytext::repr(shape) +
                  "): a zero-size array has no range!");
    // Viewed as one axis, the values give a single range whatever the recorded shape is.
    Values flat{v, {static_cast<int64_t>(v.size())}, what};
    flat.measure(r, 0, flat.shape[0], 0, 1);
  }
};

}  // namespace

// Each matching branch appends one range per channel or group to `r`. If none does, the whole
// tensor is measured and the method becomes "layer", so callers must go by the returned `qmethod`,
// not the one they asked for.
ConstRange get_const_min_max(const IRGraph& ir, const onnx::NodeProto& node, const std::string& inp,
                             const std::string& qmethod, const Tensor* constant) {
  // Declared outside the branch because `constant` may point into it until the values are
  // converted.
  std::optional<Tensor> held;
  if (!constant) {
    held = ir.get_const(inp);
    if (!held) throw KeyError("get_const_min_max: '" + inp + "' is not a constant");
    constant = &*held;
  }
  std::optional<std::vector<int64_t>> shape = ir.get_ishape(inp);
  if (!shape) throw KeyError("get_const_min_max: '" + inp + "' has no shape");
  // Used only in messages; it equals the input count when the node does not read `inp`.
  int slot = 0;
  while (slot < node.input_size() && node.input(slot) != inp) ++slot;
  Values c{addon::to_doubles(*constant, "get_const_min_max"), *shape,
           "'" + inp + "' (input " + std::to_string(slot) + " of node '" + node.name() + "')"};
  int64_t count = 1;
  for (int64_t d : c.shape) count *= d;

  ConstRange r{{}, {}, qmethod};
  const std::string& op = node.op_type();
  const int n_in = node.input_size();
  auto is_in = [&](int k) { return k < n_in && node.input(k) == inp; };
  auto is_const = [&](int k) { return k < n_in && ir.consts.count(node.input(k)) > 0; };
  auto per_row = [&] {
    for (int64_t k = 0; k < c.dim(0); ++k) c.measure(r, k, k + 1, 0, INT64_MAX);
  };
  auto per_col = [&](int64_t n) {
    for (int64_t k = 0; k < n; ++k) c.measure(r, 0, INT64_MAX, k, k + 1);
  };

  if (qmethod == "channel") {
    if (op == "Conv" || op == "ConvTranspose") {
      if (is_in(1)) {
        if (op == "Conv") {
          per_row();
        } else {
          const int64_t group = ir.get_attr(node, "group").as_int();
          if (group == 0) throw Error("get_const_min_max: division by zero (group 0)");
          // With a weight of 6 x 4 and group 2, `cnt0` is 3: rows 0-2 and then 3-5 give four
          // ranges each, eight in all. Group-major order is what `_adjust_scale_zp` expects when
          // it reshapes to (group, -1).
          const int64_t cnt0 = static_cast<int64_t>(std::trunc(static_cast<double>(c.dim(0)) / static_cast<double>(group)));
          for (int64_t g = 0; g < group; ++g)
            for (int64_t i = 0; i < c.dim(1); ++i) c.measure(r, g * cnt0, (g + 1) * cnt0, i, i + 1);
        }
      }
      // A bias gets a range per element only beside a constant weight; otherwise it falls through
      // to one layer range.
      if (n_in > 2 && is_in(2) && is_const(1)) per_row();
    } else if (op == "Gemm") {
      if (is_in(0) || is_in(1)) {
        const int64_t b_const = is_in(1) ? 1 : 0;
        const int64_t trans = ir.get_attr(node, b_const ? "transB" : "transA").as_int();
        // Output channels are the rows of B when transB is 1, and of A when transA is 0. In the
        // other two cases they are the columns.
        if (trans == b_const)
          per_row();
        else
          per_col(c.dim(1));
      }
      if (n_in > 2 && is_in(2) && is_const(0) && !is_const(1)) {
        // A constant A makes the output's rows its channels: a bias of one row, or of no
        // rows, is the same for every channel.
        if (c.shape.size() == 2)
          per_row();
        else
          c.whole(r);
      } else if (n_in > 2 && is_in(2) && (is_const(0) || is_const(1))) {
        // A scalar bias, which Gemm broadcasts, has no channels: the whole-tensor range below.
        if (c.shape.size() == 1)
          per_row();
        else if (!c.shape.empty())
          per_col(c.dim(c.shape.size() - 1));
      }
    } else if (is_recurrent(op)) {
      // One range per direction and row, directions outermost. A bias of shape (2, 16) yields 32
      // ranges of one element each.
      if (is_in(1) || is_in(2) || (n_in > 3 && is_in(3)) || (n_in > 7 && is_in(7)) || (n_in > 8 && is_in(8)))
        for (int64_t d = 0; d < c.dim(0); ++d)
          for (int64_t k = 0; k < c.dim(1); ++k) c.measure(r, d, d + 1, k, k + 1);
    }
  } else if (qmethod.rfind("group", 0) == 0) {
    if (op == "Conv" && is_in(1)) {
      int64_t size = 0;
      try {
        size_t used = 0;
        size = std::stoll(qmethod.substr(5), &used);
        // `stoll` stops at the first character that is not part of the number, so "group8x" would
        // otherwise pass as 8.
        if (used != qmethod.size() - 5) throw Error("");
      } catch (const std::exception&) {
        throw Error("invalid literal for int() with base 10: '" + qmethod.substr(5) + "'");
      }
      if (size == 0) throw Error("get_const_min_max: division by zero (group size 0)");
      if (size < 0) throw Error("get_const_min_max: the group size of '" + qmethod + "' is negative");
      // The ceiling without the sum that overflows for a size near the int64 limit.
      const int64_t groups = c.dim(1) > 0 ? (c.dim(1) - 1) / size + 1 : 0;
      // Ten input channels with size 4 make 9 / 4 + 1 = 3 groups: 0-3, 4-7 and 8-9. Groups are
      // outermost, so channel k of group g lands at g * dim(0) + k, the index `_adjust_scale_zp`
      // reads.
      for (int64_t g = 0; g < groups; ++g)
        for (int64_t k = 0; k < c.dim(0); ++k) c.measure(r, k, k + 1, g * size, (g + 1) * size);
    }
  } else if (is_recurrent(op) && n_in > 3 && is_in(3)) {
    // Each direction's bias: the input-side half, then the recurrent-side half.
    const int64_t dirs = c.dim(0);
    // The zero test must come first, as it keeps the modulo from dividing by zero.
    if (dirs == 0 || count % (dirs * 2) != 0)
      throw Error("cannot reshape array of size " + std::to_string(count) + " into shape (" + std::to_string(dirs) +
                  ",2,newaxis)");
    // A (2, 16) bias becomes (2, 2, 8). Each of the two ranges spans both directions, and
    // `qmethod` stays as the caller gave it.
    Values c2{c.v, {dirs, 2, count / (dirs * 2)}, c.what};
    for (int64_t i = 0; i < 2; ++i) c2.measure(r, 0, dirs, i, i + 1);
  }

  if (r.min_v.empty() || r.max_v.empty()) {
    r.qmethod = "layer";
    r.min_v.clear();
    r.max_v.clear();
    c.whole(r);
  }
  return r;
}

}  // namespace vexo
