// Tensors to and from NumPy arrays without copying the elements where the memory allows.
#pragma once

#include <nanobind/nanobind.h>

#include "common/tensor/tensor.h"

namespace vexo::py {

namespace nb = nanobind;

// An array over the tensor's memory; the array keeps the storage alive. bfloat16 and the
// float8 types come as ml_dtypes dtypes, and without ml_dtypes raise vexo::TypeError.
// `readonly` gives an array NumPy refuses to write through.
nb::object to_numpy(const Tensor& tensor, bool readonly = false);

// A tensor over the array's memory, keeping the array alive, when that memory is
// C-contiguous, aligned, writeable and in native byte order; otherwise over a contiguous
// native copy. Anything numpy.asarray takes is accepted; dtypes without a tensor type
// (object, str, datetime, structured, packed) raise vexo::TypeError.
Tensor from_numpy(nb::handle array);

// NumPy's array type, looked up once: the module stays loaded for the process's life, and
// the reference is never dropped (no destructor runs after the interpreter is gone).
nb::handle ndarray_type();

}  // namespace vexo::py
