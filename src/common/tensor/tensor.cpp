#include "common/tensor/tensor.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/error.h"

namespace vexo {
namespace {

// The storage is read as native values and written to messages as little-endian bytes.
static_assert(std::endian::native == std::endian::little, "tensor storage assumes a little-endian host");
static_assert(sizeof(bool) == 1, "bool tensors are stored one byte per element");

struct TypeInfo {
  size_t size;  // 0: not held by a Tensor
  std::string_view name;
};

// Indexed by code. The names are the array dtype names (NumPy's and ml_dtypes').
constexpr std::array<TypeInfo, 29> kTypes{{
    {0, "undefined"},
    {4, "float32"},
    {1, "uint8"},
    {1, "int8"},
    {2, "uint16"},
    {2, "int16"},
    {4, "int32"},
    {8, "int64"},
    {0, "string"},
    {1, "bool"},
    {2, "float16"},
    {8, "float64"},
    {4, "uint32"},
    {8, "uint64"},
    {8, "complex64"},
    {16, "complex128"},
    {2, "bfloat16"},
    {1, "float8_e4m3fn"},
    {1, "float8_e4m3fnuz"},
    {1, "float8_e5m2"},
    {1, "float8_e5m2fnuz"},
    {0, "uint4"},
    {0, "int4"},
    {0, "float4_e2m1fn"},
    {1, "float8_e8m0fnu"},
    {0, "uint2"},
    {0, "int2"},
    {0, "float6_e2m3fn"},
    {0, "float6_e3m2fn"},
}};

const TypeInfo* type_info(DType dtype) {
  auto code = static_cast<int32_t>(dtype);
  if (code < 0 || static_cast<size_t>(code) >= kTypes.size()) return nullptr;
  return &kTypes[static_cast<size_t>(code)];
}

// Aligned for any element type and for vector loads over the data.
constexpr size_t kAlign = 64;

// A plain allocation aligned here rather than an aligned one: glibc cuts an aligned block
// below its mapping threshold out of a larger one and frees the pieces around it, which
// small allocations that outlive the tensor then take, so freed tensors no longer merge
// into blocks the next, larger one fits. A float decoder run layer by layer kept about
// its tensors' bytes once over as free heap after its first run (1.1 GB at 64 frames).
std::shared_ptr<std::byte> allocate(size_t nbytes) {
  if (nbytes > SIZE_MAX - kAlign) throw std::bad_alloc();
  void* base = std::malloc(nbytes + kAlign);
  if (!base) throw std::bad_alloc();
  auto* p = reinterpret_cast<std::byte*>((reinterpret_cast<uintptr_t>(base) + kAlign - 1) & ~(kAlign - 1));
  return std::shared_ptr<std::byte>(p, [base](std::byte*) { std::free(base); });
}

// The element count of a valid shape; the byte count must fit in memory too.
int64_t checked_numel(const Tensor::Shape& shape, DType dtype) {
  int64_t n = 1;
  bool overflow = false;
  for (int64_t d : shape) {
    if (d < 0) throw Error("invalid shape " + shape_to_string(shape) + ": dimensions must not be negative");
    overflow = overflow || __builtin_mul_overflow(n, d, &n);
  }
  int64_t bytes = 0;
  if (overflow || __builtin_mul_overflow(n, static_cast<int64_t>(dtype_size(dtype)), &bytes))
    throw Error("shape " + shape_to_string(shape) + " of " + dtype_name(dtype) + " holds more bytes than memory can");
  return n;
}

}  // namespace

size_t dtype_size(DType dtype) {
  const TypeInfo* info = type_info(dtype);
  return info ? info->size : 0;
}

std::string dtype_name(DType dtype) {
  if (const TypeInfo* info = type_info(dtype)) return std::string(info->name);
  return "dtype(" + std::to_string(static_cast<int32_t>(dtype)) + ")";
}

DType dtype_from_name(std::string_view name) {
  for (size_t code = 0; code < kTypes.size(); ++code)
    if (kTypes[code].name == name) return static_cast<DType>(code);
  throw TypeError("unknown element type '" + std::string(name) + "'");
}

void require_supported(DType dtype, std::string_view what) {
  if (dtype_supported(dtype)) return;
  std::string subject(what);
  switch (dtype) {
    case DType::UNDEFINED:
      throw Error(subject + " has no element type");
    case DType::STRING:
      // Variable-length elements do not fit flat storage; nothing in the toolkit computes on them.
      throw Error(subject + " has string elements, which tensors do not hold");
    default:
      if (!type_info(dtype))
        throw Error(subject + " has the unknown element type code " + std::to_string(static_cast<int32_t>(dtype)));
      throw Error(subject + " has " + dtype_name(dtype) +
                  " elements, which are packed several to a byte; tensors hold whole-byte elements only");
  }
}

bool dtype_is_bit_pattern(DType dtype) {
  switch (dtype) {
    case DType::FLOAT16:
    case DType::BFLOAT16:
    case DType::FLOAT8E4M3FN:
    case DType::FLOAT8E4M3FNUZ:
    case DType::FLOAT8E5M2:
    case DType::FLOAT8E5M2FNUZ:
    case DType::FLOAT8E8M0:
      return true;
    default:
      return false;
  }
}

std::string shape_to_string(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

Tensor::Tensor() : Tensor(DType::FLOAT, Shape{0}) {}

Tensor::Tensor(DType dtype, Shape shape) : dtype_(dtype), shape_(std::move(shape)) {
  require_supported(dtype_);
  numel_ = checked_numel(shape_, dtype_);
  storage_ = allocate(nbytes());
  std::memset(storage_.get(), 0, nbytes());
}

Tensor Tensor::uninitialized(DType dtype, Shape shape) {
  require_supported(dtype);
  const int64_t numel = checked_numel(shape, dtype);
  std::shared_ptr<std::byte> storage = allocate(static_cast<size_t>(numel) * dtype_size(dtype));
  return Tensor(dtype, std::move(shape), numel, std::move(storage));
}

Tensor::Tensor(DType dtype, Shape shape, int64_t numel, std::shared_ptr<std::byte> storage)
    : dtype_(dtype), shape_(std::move(shape)), numel_(numel), storage_(std::move(storage)) {}

Tensor Tensor::from_bytes(DType dtype, Shape shape, const void* data, size_t nbytes) {
  require_supported(dtype);
  int64_t numel = checked_numel(shape, dtype);
  size_t expected = static_cast<size_t>(numel) * dtype_size(dtype);
  if (nbytes != expected)
    throw Error(std::to_string(nbytes) + " bytes do not fill shape " + shape_to_string(shape) + " of " +
                dtype_name(dtype) + ", which takes " + std::to_string(expected));
  std::shared_ptr<std::byte> storage = allocate(nbytes);
  if (nbytes) std::memcpy(storage.get(), data, nbytes);
  if (dtype == DType::BOOL)
    for (size_t i = 0; i < nbytes; ++i) storage.get()[i] = storage.get()[i] != std::byte{0} ? std::byte{1} : std::byte{0};
  return Tensor(dtype, std::move(shape), numel, std::move(storage));
}

Tensor Tensor::from_external(DType dtype, Shape shape, void* data, std::shared_ptr<void> owner) {
  require_supported(dtype);
  if (!owner) throw Error("a tensor over external memory needs an owner that keeps the memory alive");
  int64_t numel = checked_numel(shape, dtype);
  if (!data && numel) throw Error("a tensor over external memory needs the memory");
  return Tensor(dtype, std::move(shape), numel,
                std::shared_ptr<std::byte>(std::move(owner), static_cast<std::byte*>(data)));
}

Tensor Tensor::clone() const { return from_bytes(dtype_, shape_, bytes(), nbytes()); }

Tensor Tensor::reshape(Shape shape) const {
  auto mismatch = [&] {
    return Error("cannot reshape a tensor of shape " + shape_to_string(shape_) + " (" + std::to_string(numel_) +
                 " elements) into shape " + shape_to_string(shape));
  };
  size_t inferred = shape.size();
  int64_t known = 1;
  bool overflow = false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (inferred != shape.size()) throw Error("cannot infer more than one dimension in shape " + shape_to_string(shape));
      inferred = i;
    } else if (shape[i] < 0) {
      throw Error("invalid shape " + shape_to_string(shape) + ": dimensions must not be negative");
    } else {
      overflow = overflow || __builtin_mul_overflow(known, shape[i], &known);
    }
  }
  if (overflow) throw mismatch();
  if (inferred != shape.size()) {
    // With a 0 among the known dimensions any size fits, so none can be inferred.
    if (known == 0 || numel_ % known != 0) throw mismatch();
    shape[inferred] = numel_ / known;
  } else if (known != numel_) {
    throw mismatch();
  }
  Tensor out(*this);
  out.shape_ = std::move(shape);
  return out;
}

bool Tensor::shares_storage(const Tensor& other) const {
  return !storage_.owner_before(other.storage_) && !other.storage_.owner_before(storage_);
}

void Tensor::check_access(size_t size, DType native, bool is_unsigned) const {
  if (native == dtype_) return;
  if (dtype_is_bit_pattern(dtype_) && is_unsigned && size == itemsize()) return;
  std::string as = native != DType::UNDEFINED ? dtype_name(native) : std::to_string(size) + "-byte elements";
  throw TypeError("cannot access the elements of a " + dtype_name(dtype_) + " tensor as " + as);
}

void Tensor::value_count_mismatch(size_t given) const {
  throw Error(std::to_string(given) + " values given for shape " + shape_to_string(shape_) + ", which holds " +
              std::to_string(numel_));
}

}  // namespace vexo
