// The normalisation a model input keeps once the boundary clean-up has dropped the Reshape
// behind it: the compiled model takes the input in the Reshape's output shape, so the mean
// and std records handed on must count that shape's channels and still normalise each
// element as the build's own graph does.
#include <algorithm>

#include "api/node_kit/model_meta.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

// The axis preprocessing normalises along: the channels of a 4-D input (last for "nhwc"),
// axis 1 for an input whose quantisation folds the normalisation in; none (-1) otherwise.
int rs_norm_axis(const Shape& shape, const std::string& layout, bool folded) {
  if (folded) return shape.size() >= 2 ? 1 : -1;
  if (shape.size() != 4) return -1;
  return layout == "nhwc" ? 3 : 1;
}

}  // namespace

std::optional<ReshapedInput> reshaped_input(IRGraph& api_ir, const IRGraph& ir, const std::string& name,
                                            const std::string& layout, const std::vector<double>& mean,
                                            const std::vector<double>& std, bool folded) {
  if (std::find(ir.inputs.begin(), ir.inputs.end(), name) == ir.inputs.end()) return std::nullopt;
  const ReaderList* readers = &api_ir.next_nodes(name);
  // The clean-up drops a data conversion behind the input first; the Reshape may follow it.
  if (readers->size() == 1 && (*readers)[0]->op_type() == "exDataConvert" && (*readers)[0]->output_size() == 1)
    readers = &api_ir.next_nodes((*readers)[0]->output(0));
  if (readers->size() != 1 || (*readers)[0]->op_type() != "Reshape" || (*readers)[0]->output_size() < 1)
    return std::nullopt;
  // The handed graph still makes the Reshape's result: nothing was removed there.
  if (!ir.pre_nodes((*readers)[0]->output(0)).empty()) return std::nullopt;

  std::vector<std::pair<Shape, Shape>> pairs;
  if (api_ir.dynamic_shapes && ir.dynamic_shapes && api_ir.dynamic_shapes->count(name) &&
      ir.dynamic_shapes->count(name)) {
    const auto& from = api_ir.dynamic_shapes->at(name);
    const auto& to = ir.dynamic_shapes->at(name);
    for (size_t s = 0; s < from.size() && s < to.size(); ++s) pairs.emplace_back(from[s], to[s]);
  }
  if (pairs.empty()) pairs.emplace_back(api_ir.get_shape(name).value_or(Shape{}), ir.get_shape(name).value_or(Shape{}));

  ReshapedInput out;
  out.shape = pairs.front().second;
  const int to_axis = rs_norm_axis(out.shape, layout, false);
  const int count_axis = to_axis >= 0 ? to_axis : (out.shape.size() >= 2 ? 1 : -1);
  int64_t channels = 1;
  if (count_axis >= 0) {
    const ShapeDim& c = out.shape[static_cast<size_t>(count_axis)];
    // A channel count the shape does not fix leaves the records as they are.
    if (!std::holds_alternative<int64_t>(c) || std::get<int64_t>(c) <= 0) return std::nullopt;
    channels = std::get<int64_t>(c);
  }
  out.channel.assign(static_cast<size_t>(channels), -1);

  const int from_axis = rs_norm_axis(pairs.front().first, layout, folded);
  auto plain = [&](size_t c) {
    return (c >= mean.size() || mean[c] == 0.0) && (c >= std.size() || std[c] == 1.0);
  };
  auto same = [&](size_t a, size_t b) {
    return (a < mean.size() ? mean[a] : 0.0) == (b < mean.size() ? mean[b] : 0.0) &&
           (a < std.size() ? std[a] : 1.0) == (b < std.size() ? std[b] : 1.0);
  };
  const size_t n_src = std::max(mean.size(), std.size());
  bool identity = from_axis < 0, uniform = true;
  if (!identity) {
    identity = true;
    for (size_t c = 0; c < n_src; ++c) {
      identity = identity && plain(c);
      uniform = uniform && same(0, c);
    }
  }
  if (identity) return out;

  auto refuse = [&](const std::string& why) {
    VEXOLog::e(pytext::format(
        "The input '{}' is normalised by mean_values and std_values per channel of its shape {}, but with "
        "remove_reshape=True the compiled model takes it in the shape {}, {}: the board could not normalise it as "
        "the model does. Build with remove_reshape=False, or give that input the same mean and std for every "
        "channel!",
        {name, pytext::repr(pairs.front().first), pytext::repr(out.shape), why}));
  };
  if (to_axis < 0) refuse("which is not normalised per channel");
  if (uniform) {
    std::fill(out.channel.begin(), out.channel.end(), 0);
    return out;
  }
  // Each element keeps its own mean and std: every channel of the new shape must hold
  // elements of source channels with the same values.
  for (const auto& [from, to] : pairs) {
    if (!is_int_shape(from) || !is_int_shape(to)) refuse("whose sizes are not all known");
    const IntShape f = int_shape(from), t = int_shape(to);
    int64_t numel = 1, inner_f = 1, inner_t = 1;
    for (int64_t d : f) numel *= d;
    for (size_t k = static_cast<size_t>(from_axis) + 1; k < f.size(); ++k) inner_f *= f[k];
    for (size_t k = static_cast<size_t>(to_axis) + 1; k < t.size(); ++k) inner_t *= t[k];
    const int64_t c_f = f[static_cast<size_t>(from_axis)], c_t = t[static_cast<size_t>(to_axis)];
    if (c_t != channels || inner_f <= 0 || inner_t <= 0 || c_f <= 0) refuse("whose channel count differs between the shape sets");
    for (int64_t e = 0; e < numel; ++e) {
      const auto src = static_cast<size_t>((e / inner_f) % c_f);
      int64_t& dst = out.channel[static_cast<size_t>((e / inner_t) % c_t)];
      if (dst < 0) dst = static_cast<int64_t>(src);
      else if (!same(static_cast<size_t>(dst), src)) refuse("whose channels each mix channels of different values");
    }
  }
  return out;
}

}  // namespace vexo
