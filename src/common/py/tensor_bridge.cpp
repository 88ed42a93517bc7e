#include "common/py/tensor_bridge.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <bit>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/py/bridge.h"

namespace vexo::py {
namespace {

namespace dlpack = nb::dlpack;

// The element type as the buffer protocol describes it. Types NumPy lacks travel as
// unsigned integers of their width and are viewed as their ml_dtypes type afterwards.
dlpack::dtype buffer_dtype(DType dtype) {
  auto of = [](dlpack::dtype_code code, size_t bytes) {
    return dlpack::dtype{static_cast<uint8_t>(code), static_cast<uint8_t>(bytes * 8), 1};
  };
  switch (dtype) {
    case DType::FLOAT:
    case DType::DOUBLE:
    case DType::FLOAT16:
      return of(dlpack::dtype_code::Float, dtype_size(dtype));
    case DType::INT8:
    case DType::INT16:
    case DType::INT32:
    case DType::INT64:
      return of(dlpack::dtype_code::Int, dtype_size(dtype));
    case DType::BOOL:
      return of(dlpack::dtype_code::Bool, 1);
    case DType::COMPLEX64:
    case DType::COMPLEX128:
      return of(dlpack::dtype_code::Complex, dtype_size(dtype));
    default:  // unsigned integers and the bit-pattern types
      return of(dlpack::dtype_code::UInt, dtype_size(dtype));
  }
}

bool needs_ml_dtypes(DType dtype) { return dtype_is_bit_pattern(dtype) && dtype != DType::FLOAT16; }

nb::object ml_dtypes_type(DType dtype) {
  std::string name = dtype_name(dtype);
  try {
    return nb::module_::import_("ml_dtypes").attr(name.c_str());
  } catch (nb::python_error&) {
    throw vexo::TypeError("NumPy has no " + name + " dtype of its own, and the ml_dtypes package that provides it "
                          "cannot be imported or lacks it");
  }
}

DType tensor_dtype(nb::handle dtype) {
  const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
  const size_t size = nb::cast<size_t>(dtype.attr("itemsize"));
  DType out = DType::UNDEFINED;
  // ml_dtypes types are known by name; their kind says little (float8_e5m2 claims 'f').
  try {
    DType named = dtype_from_name(nb::cast<std::string>(dtype.attr("name")));
    if (needs_ml_dtypes(named)) out = named;
  } catch (const vexo::TypeError&) {
  }
  if (out == DType::UNDEFINED) {
    switch (kind.empty() ? '\0' : kind[0]) {
      case 'b': out = DType::BOOL; break;
      case 'i': out = size == 1 ? DType::INT8 : size == 2 ? DType::INT16 : size == 4 ? DType::INT32 : DType::INT64; break;
      case 'u': out = size == 1 ? DType::UINT8 : size == 2 ? DType::UINT16 : size == 4 ? DType::UINT32 : DType::UINT64; break;
      case 'f': out = size == 2 ? DType::FLOAT16 : size == 4 ? DType::FLOAT : size == 8 ? DType::DOUBLE : DType::UNDEFINED; break;
      case 'c': out = size == 8 ? DType::COMPLEX64 : size == 16 ? DType::COMPLEX128 : DType::UNDEFINED; break;
    }
  }
  if (out == DType::UNDEFINED || dtype_size(out) != size)
    throw vexo::TypeError("cannot make a tensor from an array of dtype " + text(dtype));
  return out;
}

// Owns one reference; may be dropped on any thread, with or without the GIL.
std::shared_ptr<void> keep_alive(nb::object obj) {
  return std::shared_ptr<void>(obj.release().ptr(), [](void* p) {
    if (!Py_IsInitialized()) return;  // the interpreter is gone, and the array with it
    nb::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(p));
  });
}

}  // namespace

nb::object to_numpy(const Tensor& tensor, bool readonly) {
  // NumPy holds at most 64 dims; the array library stops the process past 128 instead of
  // refusing, so a file's tensor of more is refused here by name.
  constexpr size_t kMaxDims = 64;
  if (tensor.shape().size() > kMaxDims)
    throw Error("a tensor of " + std::to_string(tensor.shape().size()) + " dims is past the " +
                std::to_string(kMaxDims) + " an array can hold");
  // An empty tensor passes every size check, but NumPy measures its strides from the
  // other dims all the same: those, times the element size, must fit its index type.
  int64_t span = static_cast<int64_t>(dtype_size(tensor.dtype()));
  for (int64_t d : tensor.shape())
    if (d != 0 && __builtin_mul_overflow(span, d, &span))
      throw Error("a tensor of shape " + shape_to_string(tensor.shape()) + " has dims that no array can index");
  nb::object ml_type;
  if (needs_ml_dtypes(tensor.dtype())) ml_type = ml_dtypes_type(tensor.dtype());

  std::vector<size_t> shape(tensor.shape().begin(), tensor.shape().end());
  auto keep = std::make_unique<Tensor>(tensor);
  std::byte* data = keep->bytes();
  nb::capsule owner(keep.get(), [](void* p) noexcept { delete static_cast<Tensor*>(p); });
  keep.release();

  const dlpack::dtype dtype = buffer_dtype(tensor.dtype());
  nb::object array;
  if (readonly)
    array = nb::ndarray<nb::numpy, nb::ro>(data, shape.size(), shape.data(), owner, nullptr, dtype).cast();
  else
    array = nb::ndarray<nb::numpy>(data, shape.size(), shape.data(), owner, nullptr, dtype).cast();
  if (ml_type.is_valid()) array = array.attr("view")(ml_type);
  return array;
}

namespace {

// The element type a buffer's format names, for the standard NumPy types in native order;
// UNDEFINED for any other.
DType buffer_format_dtype(const char* format, Py_ssize_t itemsize) {
  if (!format) return DType::UNDEFINED;
  if (*format == '=' || *format == '@' || (*format == '<' && std::endian::native == std::endian::little)) ++format;
  if (!format[0] || format[1]) return DType::UNDEFINED;
  const bool wide = itemsize == 8;
  switch (format[0]) {
    case '?': return DType::BOOL;
    case 'b': return DType::INT8;
    case 'B': return DType::UINT8;
    case 'h': return DType::INT16;
    case 'H': return DType::UINT16;
    case 'i': return DType::INT32;
    case 'I': return DType::UINT32;
    case 'l': case 'q': return wide ? DType::INT64 : itemsize == 4 ? DType::INT32 : DType::UNDEFINED;
    case 'L': case 'Q': return wide ? DType::UINT64 : itemsize == 4 ? DType::UINT32 : DType::UNDEFINED;
    case 'e': return DType::FLOAT16;
    case 'f': return DType::FLOAT;
    case 'd': return DType::DOUBLE;
    default: return DType::UNDEFINED;
  }
}

// A NumPy array that the tensor may share as it is (writable, C order, aligned, native, of
// a standard type), read through the buffer protocol; nullopt for any other object.
std::optional<Tensor> shared_array(nb::handle obj, nb::handle ndarray) {
  if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray.ptr())) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  const DType type = buffer_format_dtype(view.format, view.itemsize);
  std::optional<Tensor> out;
  if (type != DType::UNDEFINED && static_cast<Py_ssize_t>(dtype_size(type)) == view.itemsize &&
      reinterpret_cast<uintptr_t>(view.buf) % static_cast<uintptr_t>(view.itemsize) == 0) {
    Tensor::Shape shape(view.shape, view.shape + view.ndim);
    // The array itself keeps the data: the buffer view is not held past this call.
    out = Tensor::from_external(type, std::move(shape), view.buf, keep_alive(nb::borrow(obj)));
  }
  PyBuffer_Release(&view);
  return out;
}

}  // namespace

nb::handle ndarray_type() {
  static PyObject* type = nb::object(nb::module_::import_("numpy").attr("ndarray")).release().ptr();
  return type;
}

Tensor from_numpy(nb::handle obj) {
  // The type looked up once: layer runs hand back arrays by the thousand.
  if (std::optional<Tensor> shared = shared_array(obj, ndarray_type())) return std::move(*shared);
  nb::module_ np = nb::module_::import_("numpy");
  nb::object array = np.attr("asarray")(obj);
  nb::object dtype = array.attr("dtype");
  const DType tensor_type = tensor_dtype(dtype);

  nb::object flags = array.attr("flags");
  // A read-only array is copied too: the core may write to its tensors.
  const bool direct = truthy(flags.attr("c_contiguous")) && truthy(flags.attr("aligned")) &&
                      truthy(flags.attr("writeable")) && truthy(dtype.attr("isnative"));
  if (!direct) {
    using namespace nb::literals;
    array = np.attr("array")(array, "dtype"_a = dtype.attr("newbyteorder")("="), "order"_a = "C");
  }

  Tensor::Shape shape;
  nb::object dims = array.attr("shape");
  for (nb::handle d : dims) shape.push_back(nb::cast<int64_t>(d));
  nb::object interface = array.attr("__array_interface__");
  auto address = nb::cast<uintptr_t>(interface["data"][0]);
  return Tensor::from_external(tensor_type, std::move(shape), reinterpret_cast<void*>(address), keep_alive(array));
}

}  // namespace vexo::py
