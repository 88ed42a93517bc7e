// One Gather in place of data movement across Reshapes: the indices that let a Split or
// Concat change axis across a Reshape, and the indices that stand for a Reshape,
// Transpose, Reshape chain that only reorders along one axis.
#pragma once

#include <optional>
#include <string>

#include "api/vexo_utils/perm.h"

namespace vexo {

// (axis, indices, before): the Gather along `axis` with ONNX meaning; `before` places it
// in front of the Reshape (on the source side) rather than behind it.
struct GatherPlan {
  std::optional<int64_t> axis;
  std::optional<std::vector<int64_t>> indices;
  std::optional<bool> before;
};

// For a Split (`op_type` "split") or Concat ("concat", any case) on `src_axis` of
// `src_shape` with sections `split_lens`, and a Reshape to `target_shape`: the Gather
// that lets it work on `new_axis` of `target_shape` instead; all three empty when there
// is none. Throws vexo::Error for another op type and vexo::TypeError for no sections.
GatherPlan gen_gather_for_change_split_shape(const Dims& src_shape, const Dims& target_shape, int64_t src_axis,
                                             int64_t new_axis, const std::vector<int64_t>& split_lens,
                                             const std::string& op_type = "Split");

// The Gather that does what Reshape(`rs_shape`), Transpose(`tp_perm`), Reshape(`out_shape`)
// does to a tensor of `src_shape` (no second Reshape when `out_shape` is empty); axis and
// indices empty, `before` false, when the chain does more than reorder one axis.
GatherPlan gen_gather_for_rs_tp_rs(const Dims& src_shape, const Dims& rs_shape, const Perm& tp_perm,
                                   const Dims& out_shape);

// Row-major offsets of arange(prod(shape)) reshaped to `shape` and transposed by `perm`.
std::vector<int64_t> transposed_arange(const Dims& shape, const Perm& perm);

}  // namespace vexo
