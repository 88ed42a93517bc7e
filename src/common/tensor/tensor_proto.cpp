/*
 * Converts between Tensor and ONNX TensorProto, with element bytes travelling either as one raw
 * block or as entries of a typed repeated field. Reading runs in two stages: checked_proto_numel
 * proves that type, dims and stored data agree, then tensor_from_proto allocates and copies. The
 * copy loops test no bounds themselves, so they depend on that first stage. The choice of typed
 * field is spelled out in typed_field, read_typed and write_typed, and the three must agree for
 * every type, or data written here would be rejected or misread when it comes back.
 */
#include "common/tensor/tensor_proto.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/error.h"

namespace vexo {
namespace {

using google::protobuf::RepeatedField;

enum class Field { FLOAT, INT32, INT64, DOUBLE, UINT64 };

// Walked to find data stored under the wrong field. A Field missing from this list would escape
// that check.
constexpr std::array<Field, 5> kFields{Field::FLOAT, Field::INT32, Field::INT64, Field::DOUBLE, Field::UINT64};

const char* field_name(Field field) {
  switch (field) {
    case Field::FLOAT: return "float_data";
    case Field::INT32: return "int32_data";
    case Field::INT64: return "int64_data";
    case Field::DOUBLE: return "double_data";
    case Field::UINT64: return "uint64_data";
  }
  return "";
}

// Counts entries, not elements: a complex64 tensor of 3 elements has 6 in float_data.
int field_size(const onnx::TensorProto& proto, Field field) {
  switch (field) {
    case Field::FLOAT: return proto.float_data_size();
    case Field::INT32: return proto.int32_data_size();
    case Field::INT64: return proto.int64_data_size();
    case Field::DOUBLE: return proto.double_data_size();
    case Field::UINT64: return proto.uint64_data_size();
  }
  return 0;
}

// The typed field ONNX keeps a type's elements in. Types narrower than 32 bits go to
// int32_data one element per entry (float16, bfloat16 and float8 as their bit patterns);
// complex numbers take two entries, real part first.
Field typed_field(DType dtype) {
  switch (dtype) {
    case DType::FLOAT:
    case DType::COMPLEX64:
      return Field::FLOAT;
    case DType::INT64:
      return Field::INT64;
    case DType::DOUBLE:
    case DType::COMPLEX128:
      return Field::DOUBLE;
    case DType::UINT32:
    case DType::UINT64:
      return Field::UINT64;
    // Unsupported types land here too, so callers reject those before they ask for a field.
    default:
      return Field::INT32;
  }
}

int entries_per_element(DType dtype) { return dtype == DType::COMPLEX64 || dtype == DType::COMPLEX128 ? 2 : 1; }

// Entries narrower than the field keep their low bits, as ONNX's own readers do.
template <class Dst, class Src>
void read_entries(const RepeatedField<Src>& src, Tensor& tensor) {
  // Goes through bytes() because data<float>() throws for a complex64 tensor, whose elements are
  // filled here as pairs of floats. The tensor must already have room for src.size() entries.
  auto* out = reinterpret_cast<Dst*>(tensor.bytes());
  for (int i = 0; i < src.size(); ++i) out[i] = static_cast<Dst>(src[i]);
}

// Src is the stored element type and is named by the caller; Dst follows from the field. Signed
// values keep their sign when widened and bit patterns stay non-negative: int8 -1 is written as
// -1, a float16 pattern 0xFC00 as 64512. Both return to the same bits in read_entries.
template <class Src, class Dst>
void write_entries(const Tensor& tensor, RepeatedField<Dst>* dst) {
  auto* in = reinterpret_cast<const Src*>(tensor.bytes());
  size_t n = static_cast<size_t>(tensor.numel()) * static_cast<size_t>(entries_per_element(tensor.dtype()));
  dst->Reserve(static_cast<int>(n));
  for (size_t i = 0; i < n; ++i) dst->Add(static_cast<Dst>(in[i]));
}

// Bool elements are read as bytes: a tensor over outside memory (a NumPy view of other
// bytes) may hold any byte there, and loading one that is not 0 or 1 as a bool is undefined.
void write_bools(const Tensor& tensor, RepeatedField<int32_t>* dst) {
  auto* in = reinterpret_cast<const uint8_t*>(tensor.bytes());
  size_t n = static_cast<size_t>(tensor.numel());
  dst->Reserve(static_cast<int>(n));
  // The comparison yields 0 or 1, so a stored byte of 7 is written as 1.
  for (size_t i = 0; i < n; ++i) dst->Add(in[i] != 0);
}

std::string label_of(const onnx::TensorProto& proto) {
  return proto.name().empty() ? "unnamed tensor" : "tensor '" + proto.name() + "'";
}

// Bool differs from the other narrow types: the cast to bool tests the whole entry, so 256 reads
// as true, while the low byte kept for uint8 would be 0.
void read_typed(const onnx::TensorProto& proto, Tensor& tensor) {
  switch (tensor.dtype()) {
    case DType::FLOAT:
    case DType::COMPLEX64: return read_entries<float>(proto.float_data(), tensor);
    case DType::DOUBLE:
    case DType::COMPLEX128: return read_entries<double>(proto.double_data(), tensor);
    case DType::INT64: return read_entries<int64_t>(proto.int64_data(), tensor);
    case DType::UINT64: return read_entries<uint64_t>(proto.uint64_data(), tensor);
    case DType::UINT32: return read_entries<uint32_t>(proto.uint64_data(), tensor);
    case DType::INT32: return read_entries<int32_t>(proto.int32_data(), tensor);
    case DType::INT16: return read_entries<int16_t>(proto.int32_data(), tensor);
    case DType::INT8: return read_entries<int8_t>(proto.int32_data(), tensor);
    case DType::BOOL: return read_entries<bool>(proto.int32_data(), tensor);
    case DType::UINT16:
    case DType::FLOAT16:
    case DType::BFLOAT16: return read_entries<uint16_t>(proto.int32_data(), tensor);
    default: return read_entries<uint8_t>(proto.int32_data(), tensor);  // uint8 and the float8 types
  }
}

void write_typed(const Tensor& tensor, onnx::TensorProto& proto) {
  switch (tensor.dtype()) {
    case DType::FLOAT:
    case DType::COMPLEX64: return write_entries<float>(tensor, proto.mutable_float_data());
    case DType::DOUBLE:
    case DType::COMPLEX128: return write_entries<double>(tensor, proto.mutable_double_data());
    case DType::INT64: return write_entries<int64_t>(tensor, proto.mutable_int64_data());
    case DType::UINT64: return write_entries<uint64_t>(tensor, proto.mutable_uint64_data());
    case DType::UINT32: return write_entries<uint32_t>(tensor, proto.mutable_uint64_data());
    case DType::INT32: return write_entries<int32_t>(tensor, proto.mutable_int32_data());
    case DType::INT16: return write_entries<int16_t>(tensor, proto.mutable_int32_data());
    case DType::INT8: return write_entries<int8_t>(tensor, proto.mutable_int32_data());
    case DType::BOOL: return write_bools(tensor, proto.mutable_int32_data());
    case DType::UINT16:
    case DType::FLOAT16:
    case DType::BFLOAT16: return write_entries<uint16_t>(tensor, proto.mutable_int32_data());
    default: return write_entries<uint8_t>(tensor, proto.mutable_int32_data());
  }
}

}  // namespace

// Empty dims give 1, the count of a scalar, and a 0 dimension gives 0 unless the product
// overflowed before it.
int64_t proto_numel(const onnx::TensorProto& proto) {
  int64_t n = 1;
  bool overflow = false;
  for (int64_t d : proto.dims()) {
    if (d < 0) {
      Tensor::Shape shape(proto.dims().begin(), proto.dims().end());
      throw Error(label_of(proto) + " has a negative dimension in dims " + shape_to_string(shape));
    }
    // Once set, overflow stops the multiplying but not the loop, so a negative dimension further
    // on is still reported as such.
    overflow = overflow || __builtin_mul_overflow(n, d, &n);
  }
  // Types without a fixed size (strings, packed types) take at least a byte an element.
  int64_t bytes = 0;
  // For example, 2^61 int32 elements pass the count check but take 2^63 bytes, one more than
  // int64_t holds.
  int64_t item = std::max<int64_t>(1, static_cast<int64_t>(dtype_size(static_cast<DType>(proto.data_type()))));
  if (overflow || __builtin_mul_overflow(n, item, &bytes)) {
    Tensor::Shape shape(proto.dims().begin(), proto.dims().end());
    throw Error(label_of(proto) + ": shape " + shape_to_string(shape) + " of " +
                dtype_name(static_cast<DType>(proto.data_type())) + " holds more bytes than memory can");
  }
  return n;
}

int64_t checked_proto_numel(const onnx::TensorProto& proto) {
  // The texts of the errors are made only for an error: the checks run at every read.
  auto label = [&] { return label_of(proto); };
  // Either sign of external storage is enough to refuse, even if the other is absent.
  if (proto.data_location() == onnx::TensorProto::EXTERNAL || proto.external_data_size() > 0)
    throw Error(label() + " keeps its data in an external file; load the external data into the model first");
  if (proto.has_segment()) throw Error(label() + " is a segment of a larger tensor; segmented tensors are not supported");
  auto dtype = static_cast<DType>(proto.data_type());
  // require_supported throws for each type that gets here, so past this line the element size is
  // nonzero.
  if (!dtype_supported(dtype)) require_supported(dtype, label());

  auto shape = [&] { return Tensor::Shape(proto.dims().begin(), proto.dims().end()); };
  // proto_numel makes the same test, but here it comes ahead of the complaints about fields.
  for (int64_t d : proto.dims())
    if (d < 0) throw Error(label() + " has a negative dimension in dims " + shape_to_string(shape()));
  auto layout = [&] { return "dims " + shape_to_string(shape()) + " of " + dtype_name(dtype); };

  if (proto.string_data_size() > 0) throw Error(label() + " holds string_data, which only string tensors use");
  const Field field = typed_field(dtype);
  for (Field other : kFields)
    if (other != field && field_size(proto, other) > 0)
      throw Error(label() + " stores its " + dtype_name(dtype) + " elements in " + field_name(other) + ", but " +
                  field_name(field) + " is the field of that type");

  // The data is checked against the dims before anything is allocated for them, so a
  // damaged file's dims never size an allocation its data cannot fill.
  const int64_t numel = proto_numel(proto);
  // Cannot wrap: proto_numel has already shown that this product fits in int64_t.
  const size_t nbytes = static_cast<size_t>(numel) * dtype_size(dtype);
  // Tests presence, not length: an empty raw_data that was set still counts, and it matches a
  // shape with no elements.
  if (proto.has_raw_data()) {
    if (field_size(proto, field) > 0) throw Error(label() + " holds both raw_data and " + field_name(field));
    const std::string& raw = proto.raw_data();
    if (raw.size() != nbytes)
      throw Error(label() + ": raw_data holds " + std::to_string(raw.size()) + " bytes, but " + layout() + " take " +
                  std::to_string(nbytes));
    return numel;
  }

  // Complex64 with dims [2, 3] needs 12 floats. Doubling stays in range because the byte count, at
  // least 8 per complex element, did. With no data at all, only a shape of 0 elements passes.
  const int64_t entries = numel * entries_per_element(dtype);
  if (field_size(proto, field) != entries)
    throw Error(label() + ": " + field_name(field) + " holds " + std::to_string(field_size(proto, field)) +
                " values, but " + layout() + " take " + std::to_string(entries));
  return numel;
}

Tensor tensor_from_proto(const onnx::TensorProto& proto) {
  // Called for its throws; the count is not needed, since the tensor works out its own.
  checked_proto_numel(proto);
  const auto dtype = static_cast<DType>(proto.data_type());
  Tensor::Shape shape(proto.dims().begin(), proto.dims().end());
  if (proto.has_raw_data()) {
    const std::string& raw = proto.raw_data();
    // from_bytes copies, so the tensor does not depend on the message afterwards, and it turns
    // nonzero bool bytes into 1.
    return Tensor::from_bytes(dtype, std::move(shape), raw.data(), raw.size());
  }
  Tensor tensor(dtype, shape);
  read_typed(proto, tensor);
  return tensor;
}

onnx::TensorProto tensor_to_proto(const Tensor& tensor, const std::string& name, bool raw) {
  onnx::TensorProto proto;
  proto.set_name(name);
  proto.set_data_type(static_cast<int32_t>(tensor.dtype()));
  for (int64_t d : tensor.shape()) proto.add_dims(d);
  // Raw bytes go out unchanged, bools included, whereas write_bools reduces them to 0 or 1. Only
  // one of the two forms is filled, as checked_proto_numel refuses a message holding both.
  if (raw)
    proto.set_raw_data(tensor.bytes(), tensor.nbytes());
  else
    write_typed(tensor, proto);
  return proto;
}

}  // namespace vexo
