// The tests the Reshape/Transpose pair rules decide by: a Reshape that is a Transpose, a
// Transpose that is a Reshape, and the re-layout that lets a 4-D Reshape run as a bypass.
#pragma once

#include <cstdint>
#include <vector>

#include "api/model_net/ir_graph.h"

namespace vexo::rules_reduce {

// Whether a Reshape from `i_shape` to `o_shape` only moves 1-dims (same rank, same non-1 sizes
// in the same order).
bool reshape_to_transpose(const IntShape& i_shape, const IntShape& o_shape);
// Whether a Transpose by `perm` of `i_shape` keeps the order of the axes whose size is not 1.
bool transpose_to_reshape(const std::vector<int64_t>& perm, const IntShape& i_shape);
// The permutation of the axes of `o_shape` (the side next to the Transpose) that moves only its
// 1-dims so that axis 1 matches the channels of `i_shape` (N, C, H, W) or, like them, a multiple
// of the target's sub-channel unit, and the last two axes fit in H*W; empty when none does.
std::vector<int64_t> bypass_reshape_perm2(const IRGraph& ir, const IntShape& i_shape, const IntShape& o_shape);
// `l` without its entries equal to 1, the rest in order.
std::vector<int64_t> _list_pop_1(const std::vector<int64_t>& l);

}  // namespace vexo::rules_reduce
