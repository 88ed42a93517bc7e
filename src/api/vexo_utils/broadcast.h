// Broadcast questions about two shapes.
#pragma once

#include <utility>

#include "api/vexo_utils/reshape_parts.h"

namespace vexo {

// NumPy broadcasting of `from_shape` to `to_shape`, aligned on the last dims, where only
// `from_shape` may carry the 1s and an empty shape never broadcasts.
bool can_broadcast_to(const Dims& from_shape, const Dims& to_shape);

// Both shapes with every run of adjacent positions that broadcast the same way merged into
// one position. Shapes of different ranks, or with a position where neither dim is 1 and
// the dims differ, are reported through vexoLog::e as "The two input shape {} and {} can
// not be broadcast!".
std::pair<Dims, Dims> squeeze_broadcast_dims(const Dims& shape_1, const Dims& shape_2);

}  // namespace vexo
