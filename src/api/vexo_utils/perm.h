// Permutations and 1-dims: a Transpose that only moves axes of extent 1 leaves the element
// order as it is, and a Reshape that only moves 1-dims is such a Transpose.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "api/vexo_utils/reshape_parts.h"

namespace vexo {

using Perm = std::vector<int64_t>;

// Whether the shapes are equal once their 1-dims are dropped.
bool squeeze_same(const Dims& shape1, const Dims& shape2);

// (the non-1 extents, the 1-dim counts): count k is the number of 1-dims right before the
// k-th non-1 extent, the last count those after the last one.
std::pair<Dims, Dims> get_non_1_shape(const Dims& shape);

// `perm` restated on `shape` without its 1-dims. Throws vexo::IndexError for a perm entry
// outside `shape`.
Perm get_non_1_tp(const Dims& shape, const Perm& perm);

// The Transpose a Reshape equals when it only moves 1-dims; empty otherwise (never the
// identity).
Perm get_equivalent_perm_for_reshape(const Dims& in_shape, const Dims& out_shape);

// Every permutation that differs from `perm` only in which 1-axis fills which 1-axis slot.
// Without a (non-empty) `in_shape` it is derived from `out_shape`; without either the
// answer is empty. Throws vexo::IndexError or vexo::Error for shapes that do not fit `perm`.
std::vector<Perm> get_equivalent_perm_for_tp(const Perm& perm, const std::optional<Dims>& in_shape,
                                             const std::optional<Dims>& out_shape);

}  // namespace vexo
