// Axis maps of a Reshape and the re-expression of an element-wise constant across one:
// the shape work; the array work (reshape, tile) is NumPy's, done by the caller.
#pragma once

#include <optional>

#include "api/vexo_utils/reshape_parts.h"

namespace vexo {

// The parts of the Reshape from `shape1` to `shape2`; with `ignore_one` the axes of
// extent 1 are taken out of each part (a part left empty stays in the map).
ReshapeParts calc_shape_map(const Dims& shape1, const Dims& shape2, bool ignore_one = false);

// The shape a constant of `shape` takes to have `n_dims` dims (leading 1s); nothing when
// it already has more, so it stays as it is.
std::optional<Dims> const_fillup_shape(const Dims& shape, int64_t n_dims);

// How a constant that broadcasts against `o_shape` becomes one that broadcasts against
// `i_shape`: reshape to `filled`, tile by `reps`, reshape to `target`. `unchanged` when
// `target` is the constant's own shape.
struct ConstMapPlan {
  Dims filled;
  Dims reps;
  Dims target;
  bool unchanged = false;
};

// Nothing for a 0-dim constant. Throws vexo::IndexError for a map that names axes the
// shapes do not have.
std::optional<ConstMapPlan> pointwise_const_plan(const Dims& const_shape, const ReshapeParts& map_io,
                                                 const Dims& i_shape, const Dims& o_shape);

}  // namespace vexo
