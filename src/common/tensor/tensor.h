// The core's tensor: an ONNX element type, a shape, and contiguous row-major bytes that
// copies of the Tensor share. Only types with a fixed whole-byte element size are held:
// strings have no fixed size and the packed 2-, 4- and 6-bit types put several elements
// in one byte, so neither fits flat storage addressed by element.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vexo {

// The values are ONNX's TensorProto.DataType codes, so a DType converts to and from a
// message's data_type with a plain cast.
enum class DType : int32_t {
  UNDEFINED = 0,
  FLOAT = 1,
  UINT8 = 2,
  INT8 = 3,
  UINT16 = 4,
  INT16 = 5,
  INT32 = 6,
  INT64 = 7,
  STRING = 8,
  BOOL = 9,
  FLOAT16 = 10,
  DOUBLE = 11,
  UINT32 = 12,
  UINT64 = 13,
  COMPLEX64 = 14,
  COMPLEX128 = 15,
  BFLOAT16 = 16,
  FLOAT8E4M3FN = 17,
  FLOAT8E4M3FNUZ = 18,
  FLOAT8E5M2 = 19,
  FLOAT8E5M2FNUZ = 20,
  UINT4 = 21,
  INT4 = 22,
  FLOAT4E2M1 = 23,
  FLOAT8E8M0 = 24,
  UINT2 = 25,
  INT2 = 26,
  FLOAT6E2M3 = 27,
  FLOAT6E3M2 = 28,
};

// Bytes per element of a type a Tensor holds; 0 for every other code.
size_t dtype_size(DType dtype);
inline bool dtype_supported(DType dtype) { return dtype_size(dtype) != 0; }
// The array dtype name: "float32", "int64", "bool", "bfloat16", "float8_e4m3fn", ...;
// "dtype(<code>)" for a code that is no ONNX type.
std::string dtype_name(DType dtype);
// The type whose dtype_name is `name`; throws vexo::TypeError for any other name.
DType dtype_from_name(std::string_view name);
// Throws vexo::Error, naming `what` and the type, unless a Tensor holds the type.
void require_supported(DType dtype, std::string_view what = "a tensor");

// Types a Tensor stores but C++ has no arithmetic type for (float16, bfloat16, the float8
// family): their elements are read and written as bit patterns in unsigned integers.
bool dtype_is_bit_pattern(DType dtype);

// The element type whose C++ type is T; UNDEFINED when T is none.
template <class T>
constexpr DType native_dtype() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, float>) return DType::FLOAT;
  else if constexpr (std::is_same_v<U, double>) return DType::DOUBLE;
  else if constexpr (std::is_same_v<U, bool>) return DType::BOOL;
  else if constexpr (std::is_same_v<U, int8_t>) return DType::INT8;
  else if constexpr (std::is_same_v<U, uint8_t>) return DType::UINT8;
  else if constexpr (std::is_same_v<U, int16_t>) return DType::INT16;
  else if constexpr (std::is_same_v<U, uint16_t>) return DType::UINT16;
  else if constexpr (std::is_same_v<U, int32_t>) return DType::INT32;
  else if constexpr (std::is_same_v<U, uint32_t>) return DType::UINT32;
  else if constexpr (std::is_same_v<U, int64_t>) return DType::INT64;
  else if constexpr (std::is_same_v<U, uint64_t>) return DType::UINT64;
  else if constexpr (std::is_same_v<U, std::complex<float>>) return DType::COMPLEX64;
  else if constexpr (std::is_same_v<U, std::complex<double>>) return DType::COMPLEX128;
  else return DType::UNDEFINED;
}

class Tensor {
 public:
  using Shape = std::vector<int64_t>;

  // An empty float32 tensor of shape {0}.
  Tensor();
  // Zero-filled.
  Tensor(DType dtype, Shape shape);
  // Elements left unset, for a result the caller writes whole.
  static Tensor uninitialized(DType dtype, Shape shape);
  // `values` in row-major order, as many as the shape holds; the type comes from T.
  template <class T>
  Tensor(Shape shape, const std::vector<T>& values) : Tensor(native_dtype<T>(), std::move(shape), values) {
    static_assert(native_dtype<T>() != DType::UNDEFINED, "no element type for this C++ type");
  }
  // As above, for a T that data<T>() accepts for `dtype` (bit patterns for float16 ...).
  template <class T>
  Tensor(DType dtype, Shape shape, const std::vector<T>& values);

  // A copy of `nbytes` bytes, which must fill the shape exactly. Any nonzero byte of a
  // bool tensor becomes 1, so bool elements are always valid C++ bools.
  static Tensor from_bytes(DType dtype, Shape shape, const void* data, size_t nbytes);
  // A tensor over memory that `owner` keeps alive for as long as any Tensor uses it. The
  // memory must be contiguous row-major and aligned for the element's C++ type.
  static Tensor from_external(DType dtype, Shape shape, void* data, std::shared_ptr<void> owner);

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  size_t ndim() const { return shape_.size(); }
  int64_t numel() const { return numel_; }
  size_t itemsize() const { return dtype_size(dtype_); }
  size_t nbytes() const { return static_cast<size_t>(numel_) * itemsize(); }

  std::byte* bytes() { return storage_.get() + offset_; }
  const std::byte* bytes() const { return storage_.get() + offset_; }
  // Typed elements. T is the element's C++ type, or for float16, bfloat16 and the float8
  // types an unsigned integer of the element's size; anything else throws vexo::TypeError.
  template <class T>
  T* data() {
    check_access(sizeof(T), native_dtype<T>(), std::is_unsigned_v<T> && !std::is_same_v<T, bool>);
    return reinterpret_cast<T*>(bytes());
  }
  template <class T>
  const T* data() const {
    check_access(sizeof(T), native_dtype<T>(), std::is_unsigned_v<T> && !std::is_same_v<T, bool>);
    return reinterpret_cast<const T*>(bytes());
  }

  // A tensor with its own copy of the elements.
  Tensor clone() const;
  // A view of the same elements under another shape; one dimension may be -1, inferred
  // from the others. Throws vexo::Error when the element counts differ.
  Tensor reshape(Shape shape) const;
  // Whether the two use the same storage (are copies or views of one another).
  bool shares_storage(const Tensor& other) const;

 private:
  Tensor(DType dtype, Shape shape, int64_t numel, std::shared_ptr<std::byte> storage);
  void check_access(size_t size, DType native, bool is_unsigned) const;
  [[noreturn]] void value_count_mismatch(size_t given) const;

  DType dtype_;
  Shape shape_;
  int64_t numel_;
  std::shared_ptr<std::byte> storage_;
  size_t offset_ = 0;
};

// "[2, 3]"; "[]" for a 0-d shape.
std::string shape_to_string(const std::vector<int64_t>& shape);

template <class T>
Tensor::Tensor(DType dtype, Shape shape, const std::vector<T>& values) : Tensor(dtype, std::move(shape)) {
  T* out = data<T>();
  if (values.size() != static_cast<size_t>(numel_)) value_count_mismatch(values.size());
  // Element by element, since vector<bool> has no contiguous data.
  for (size_t i = 0; i < values.size(); ++i) out[i] = values[i];
}

}  // namespace vexo
