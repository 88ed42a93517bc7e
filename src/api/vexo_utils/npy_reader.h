// Our reader of NumPy's .npy array files. It never unpickles: object arrays and pickled
// files are refused.
#pragma once

#include <optional>
#include <string>

#include "common/tensor/tensor.h"

namespace vexo {

// The array in the .npy file `path`, in C order and native byte order; nothing when the
// file is a zip archive of arrays (no single array). Throws vexo::FileError when the file
// cannot be read and vexo::Error for pickled data, object arrays, element types without
// a tensor type and damaged files.
std::optional<Tensor> read_npy(const std::string& path);
// The element type of the array in the .npy file `path`, read from its header alone; the
// same refusals as read_npy (an archive of arrays is refused too).
DType read_npy_dtype(const std::string& path);

}  // namespace vexo
