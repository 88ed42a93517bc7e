#include "api/vexo_utils/axis_maps.h"

#include <algorithm>
#include <set>

#include "common/error.h"

namespace vexo {

namespace {

int64_t at(const Dims& dims, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(dims.size())) throw IndexError("list index out of range");
  return dims[i];
}

void drop_axes_of_1(Axes& axes, const Dims& shape) {
  std::erase_if(axes, [&](int64_t a) { return shape[a] == 1; });
}

}  // namespace

ReshapeParts calc_shape_map(const Dims& shape1, const Dims& shape2, bool ignore_one) {
  ReshapeParts map = seperate_independent_part_for_reshape(shape1, shape2);
  if (ignore_one) {
    for (ReshapePart& part : map) {
      drop_axes_of_1(part.in_axes, shape1);
      drop_axes_of_1(part.out_axes, shape2);
    }
  }
  return map;
}

std::optional<Dims> const_fillup_shape(const Dims& shape, int64_t n_dims) {
  if (static_cast<int64_t>(shape.size()) > n_dims) return std::nullopt;
  Dims out(n_dims - shape.size(), 1);
  out.insert(out.end(), shape.begin(), shape.end());
  return out;
}

std::optional<ConstMapPlan> pointwise_const_plan(const Dims& const_shape, const ReshapeParts& map_io,
                                                 const Dims& i_shape, const Dims& o_shape) {
  if (const_shape.empty()) return std::nullopt;
  ConstMapPlan plan;
  plan.filled = const_fillup_shape(const_shape, static_cast<int64_t>(o_shape.size())).value_or(const_shape);
  plan.reps.assign(plan.filled.size(), 1);
  // A part whose constant dims mix 1s with other sizes cannot be merged as it stands: its
  // 1s are brought to full size first.
  for (const ReshapePart& part : map_io) {
    if (part.out_axes.size() <= 1) continue;
    std::set<int64_t> values;
    for (int64_t a : part.out_axes) values.insert(at(plan.filled, a));
    if (!values.count(1) || values.size() < 2) continue;
    for (int64_t a : part.out_axes)
      if (plan.filled[a] == 1) plan.reps[a] = at(o_shape, a);
  }
  Dims tiled(plan.filled.size());
  for (size_t i = 0; i < tiled.size(); ++i) tiled[i] = plan.filled[i] * plan.reps[i];
  for (const ReshapePart& part : map_io) {
    bool all_1 = std::all_of(part.out_axes.begin(), part.out_axes.end(), [&](int64_t a) { return at(tiled, a) == 1; });
    for (int64_t a : part.in_axes) plan.target.push_back(all_1 ? 1 : at(i_shape, a));
  }
  plan.unchanged = plan.target == const_shape;
  return plan;
}

}  // namespace vexo
