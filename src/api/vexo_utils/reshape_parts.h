// What a Reshape does to the axes, seen only through its input and output shapes: the
// independent parts it cuts into, the least common shape of two shapes, and where one
// input axis goes. Rewrite rules rest on these to prove that a Reshape only merges or
// splits neighbouring axes.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

namespace vexo {

using Dims = std::vector<int64_t>;
using Axes = std::vector<int64_t>;

// [input axes, output axes]: consecutive ascending axes of equal element count.
struct ReshapePart {
  Axes in_axes;
  Axes out_axes;
  bool operator==(const ReshapePart&) const = default;
};
using ReshapeParts = std::vector<ReshapePart>;

// Product of the dims (1 for none).
int64_t dims_prod(const Dims& dims);

// The parts of a Reshape from `in` to `out`, in axis order. Shapes of different element
// counts, and shapes that no part can cover, are reported through vexoLog::e as
// "Can not reshape from {} to {}".
ReshapeParts seperate_independent_part_for_reshape(const Dims& in, const Dims& out);

// The shape of fewest dims into which both shapes split; [1] when `src` holds one
// element; empty when no whole-number shape exists.
Dims get_least_common_shape(const Dims& src, const Dims& target);

// The part holding `axis_in` (the last part when none holds it), unless it both merges
// and splits dims other than 1.
std::tuple<bool, Axes, Axes> merge_split_dim_in_reshape(const Dims& in, const Dims& out, int64_t axis_in);

// The output axis on which input axis `axis_in` (negative counts from the end) lands with
// the same size and the same amount of data before and after it. Throws vexo::IndexError
// for an axis outside `in`.
std::optional<int64_t> reshape_unchanged_on_axis(const Dims& in, const Dims& out, int64_t axis_in);

}  // namespace vexo
