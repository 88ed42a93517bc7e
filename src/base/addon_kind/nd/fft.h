// Real n-dimensional DFTs on packed spectra ([real parts, imaginary parts] on a new axis 0),
// with the axis, size and normalisation rules of the usual rfftn / irfftn.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/tensor/tensor.h"

namespace vexo::addon::nd {

// The axes a transform runs along for an input of `ndim` axes: `dim` when given, else the
// last len(s) axes when `s` is given, else every axis (`all_by_default`) or none; checked as
// the transforms check them.
std::vector<int64_t> transform_axes(size_t ndim, const std::optional<std::vector<int64_t>>& s,
                                    const std::optional<std::vector<int64_t>>& dim, bool all_by_default);

// `s` and `dim` absent when not given; `norm` is "backward", "ortho" or "forward".
// A floating input gives its own type (float16 and bfloat16 computed in float32), any other
// float32.
Tensor rfftn_packed(const Tensor& x, const std::optional<std::vector<int64_t>>& s,
                    const std::optional<std::vector<int64_t>>& dim, const std::string& norm);
Tensor irfftn_packed(const Tensor& packed, const std::vector<int64_t>& s,
                     const std::optional<std::vector<int64_t>>& dim, const std::string& norm);

}  // namespace vexo::addon::nd
