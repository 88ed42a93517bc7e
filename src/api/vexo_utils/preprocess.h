// Normalising one raw model input: minus the per-channel mean, divided by the per-channel
// standard deviation, converted to the input's type.
#pragma once

#include <optional>
#include <string>

#include "common/tensor/tensor.h"

namespace vexo {

// Whether an input whose quantisation-table entry has this `qmode` takes its data raw,
// its mean and standard deviation applied by the quantisation itself.
bool keeps_raw_input(const std::optional<std::string>& qmode);

// The normalised input, with NumPy's arithmetic: `mean` and `std` are the arrays made
// from the sequences (their element types enter the type promotion), broadcast
// along the last axis for "nhwc" and along axis 1 for "nchw"; a tensor of another rank
// than 4 is only converted to `dtype`. With a `qmode` for which keeps_raw_input holds,
// `s_input` itself comes back. Reports a channel mismatch or an unknown layout through
// vexoLog::e; `std` values that do not broadcast throw vexo::Error.
Tensor preprocess_input(const Tensor& s_input, const std::string& s_layout, const Tensor& mean, const Tensor& std,
                        DType dtype, const std::optional<std::string>& qmode = std::nullopt);

}  // namespace vexo
