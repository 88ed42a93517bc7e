// Real n-dimensional DFTs on packed spectra ([real parts, imaginary parts] on a new axis 0),
// with the axis, size and normalisation rules of the usual rfftn / irfftn.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/tensor/tensor.h"

namespace vexo::addon::nd {

// `s` and `dim` absent when not given; `norm` is "backward", "ortho" or "forward".
Tensor rfftn_packed(const Tensor& x, const std::optional<std::vector<int64_t>>& s,
                    const std::optional<std::vector<int64_t>>& dim, const std::string& norm);
Tensor irfftn_packed(const Tensor& packed, const std::vector<int64_t>& s,
                     const std::optional<std::vector<int64_t>>& dim, const std::string& norm);

}  // namespace vexo::addon::nd
