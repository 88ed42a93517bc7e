// Loading one input of one calibration sample: an image file, a .npy array file or an
// array in memory, brought to the required rank, batch, layout and channel order. The
// values stay raw (normalisation is preprocess_input's).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/tensor/tensor.h"

namespace vexo {

// A file path, an array, or anything else (monostate), which is refused.
using InputSource = std::variant<std::monostate, std::string, Tensor>;

// The data of `path_array` in exactly the shape `r_shape` (its first element replaced by
// `r_expand_batch` when that is above 1) and layout `r_layout`. Images come as uint8 in
// red-green-blue order (blue-green-red with `r_rgb2bgr`) and are taken as "nhwc"; .npy
// data is taken as "nchw"; an array is taken in `s_layout` and comes back as a view of
// it where nothing needs moving. Every problem is reported through vexoLog::e.
Tensor get_input_img(const InputSource& path_array, const std::string& s_layout, const std::vector<int64_t>& r_shape,
                     const std::string& r_layout, bool r_rgb2bgr, int64_t r_expand_batch = 1);

// The extension of the path's last component, from its last dot on, lower-cased; empty
// when the component has no dot after its leading dots.
std::string file_ext(const std::string& path);

}  // namespace vexo
