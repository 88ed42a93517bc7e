// A channel Slice that starts off the NPU's 16-channel granule, as a 1x1 Conv that selects
// the channels.
#include <algorithm>

#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

// Before:  X[N,C,H,W] -> Slice(channels s .. e, s % 16 != 0, the other axes whole) -> Y
// After:   X -> Conv(W[Co,C,1,1], W[k, s+k] = 1) -> Y
RuleResult _p_convert_unaligned_channel_slice_2_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* slice_ = nodes[0];
  // A Conv computes float types only.
  if (!float_data(ir, slice_->input(0))) return {};
  const std::optional<IntShape> i_shape = known_ishape(ir, slice_->input(0));
  if (!i_shape || i_shape->size() != 4 || slice_->input_size() < 3) return {};
  const std::optional<Tensor> starts_t = ir.get_const(slice_->input(1));
  const std::optional<Tensor> ends_t = ir.get_const(slice_->input(2));
  // Axes or steps fed at run time would read as their defaults here, and go unread after.
  if (computed_input(ir, *slice_, 3) || computed_input(ir, *slice_, 4)) return {};
  const std::optional<Tensor> axes_t = ir.get_const_optional(*slice_, 3);
  const std::optional<Tensor> steps_t = ir.get_const_optional(*slice_, 4);
  if (!starts_t || !ends_t || !axes_t || !steps_t) return {};
  const std::vector<int64_t> starts = const_ints(*starts_t), ends = const_ints(*ends_t), axes = const_ints(*axes_t),
                             steps = const_ints(*steps_t);
  if (starts.size() != 4 || ends.size() != 4 || axes.size() != 4) return {};
  // Each of the four axes must be listed, each once.
  std::array<size_t, 4> nchw_axes{};
  for (int64_t a = 0; a < 4; ++a) {
    const auto it = std::find(axes.begin(), axes.end(), a);
    if (it == axes.end()) return {};
    nchw_axes[static_cast<size_t>(a)] = static_cast<size_t>(it - axes.begin());
  }
  // Exact arithmetic: an end near the int64 limit less a negative start overflows int64.
  std::array<__int128, 4> new_starts{}, slice_len{};
  for (size_t a = 0; a < 4; ++a) {
    const int64_t s = starts[nchw_axes[a]], e = ends[nchw_axes[a]];
    new_starts[a] = s >= 0 ? s : static_cast<__int128>(s) + (*i_shape)[a];
    const __int128 new_end = e >= 0 ? e : static_cast<__int128>(e) + (*i_shape)[a];
    slice_len[a] = new_end - new_starts[a];
  }
  if (std::any_of(steps.begin(), steps.end(), [](int64_t s) { return s != 1; })) return {};
  // The other axes whole: from 0 to their size, as given. Slice clamps a start or an end
  // outside the axis, so a length equal to the size may still cut (rows 1 to 6 of 5).
  for (size_t a : {size_t{0}, size_t{2}, size_t{3}})
    if (new_starts[a] != 0 || slice_len[a] != (*i_shape)[a]) return {};
  if (new_starts[1] % 16 == 0) return {};
  // Its zero weights make NaN of the infinities a constant feeds into the data.
  if (!no_non_finite_const_reaches(ir, slice_->input(0))) return {};
  const std::optional<IntShape> o_shape = known_ishape(ir, slice_->output(0));
  if (!o_shape || o_shape->size() < 2) return {};
  const int64_t c_i = (*i_shape)[1], c_o = (*o_shape)[1];
  // The channel run must lie inside the weight.
  if (new_starts[1] < 0 || new_starts[1] + std::max<__int128>(slice_len[1], 0) > c_i || slice_len[1] > c_o ||
      c_o < 1)
    return {};

  std::vector<double> w(static_cast<size_t>(c_o * c_i), 0.0);
  const int64_t start = static_cast<int64_t>(new_starts[1]);
  for (int64_t k = 0; k < static_cast<int64_t>(slice_len[1]); ++k) w[static_cast<size_t>(k * c_i + start + k)] = 1.0;
  Graph g(ir);
  g.op("Conv", {slice_->input(0), weight_like(ir, slice_->input(0), {c_o, c_i, 1, 1}, w)}, OpOutputs::of(slice_->output(0)), std::nullopt,
       slice_->name() + "_select",
       {{"auto_pad", AttrValue("NOTSET")},
        {"dilations", AttrValue(std::vector<int64_t>{1, 1})},
        {"group", AttrValue(int64_t{1})},
        {"kernel_shape", AttrValue(std::vector<int64_t>{1, 1})},
        {"pads", AttrValue(std::vector<int64_t>{0, 0, 0, 0})},
        {"strides", AttrValue(std::vector<int64_t>{1, 1})}});
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_conv
