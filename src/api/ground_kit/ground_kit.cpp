/*
 * Reads and writes the dimensions in ONNX value-info messages and translates between ONNX element
 * types and array dtype names. The plain and sequence shape functions differ in the path they walk
 * through the type message, then share the same readers and writer. Both type lookups scan one
 * table, so its row order matters. The dtype-class checks compare against name lists that the
 * Python binding also walks through the exported spans.
 */
#include "api/ground_kit/ground_kit.h"

#include <array>
#include <utility>

#include "common/error.h"

namespace vexo {
namespace {

std::vector<ShapeDim> read_shape(const onnx::TensorShapeProto& shape) {
  std::vector<ShapeDim> out;
  out.reserve(shape.dim_size());
  for (const auto& dim : shape.dim()) {
    // Tests presence, not value, so a stored 0 stays the number 0 instead of turning into an empty
    // name.
    if (dim.has_dim_value())
      out.emplace_back(dim.dim_value());
    else
      out.emplace_back(dim.dim_param());
  }
  return out;
}

std::vector<std::optional<int64_t>> read_shape_none(const onnx::TensorShapeProto& shape) {
  std::vector<std::optional<int64_t>> out;
  out.reserve(shape.dim_size());
  // dim_value() gives 0 for a symbolic or unset dimension, so one comparison covers those cases
  // too: {8, "N", 0} reads as {8, nullopt, nullopt}.
  for (const auto& dim : shape.dim())
    out.push_back(dim.dim_value() > 0 ? std::optional<int64_t>(dim.dim_value()) : std::nullopt);
  return out;
}

// Stores sizes unchecked, 0 and negatives included. An empty span leaves a shape that is present
// with no dimensions, which is a scalar.
void write_shape(onnx::TensorShapeProto* shape, std::span<const int64_t> dims) {
  shape->Clear();
  for (int64_t d : dims) shape->add_dim()->set_dim_value(d);
}

// Element type -> array dtype, as the onnx package published it; the types after the
// first fifteen have no array dtype of their own and read as a wider one.
constexpr std::array<std::pair<int, std::string_view>, 22> kTensorToNp{{
    {onnx::TensorProto::FLOAT, "float32"},
    {onnx::TensorProto::UINT8, "uint8"},
    {onnx::TensorProto::INT8, "int8"},
    {onnx::TensorProto::UINT16, "uint16"},
    {onnx::TensorProto::INT16, "int16"},
    {onnx::TensorProto::INT32, "int32"},
    {onnx::TensorProto::INT64, "int64"},
    {onnx::TensorProto::STRING, "object"},
    {onnx::TensorProto::BOOL, "bool"},
    {onnx::TensorProto::FLOAT16, "float16"},
    {onnx::TensorProto::DOUBLE, "float64"},
    {onnx::TensorProto::UINT32, "uint32"},
    {onnx::TensorProto::UINT64, "uint64"},
    {onnx::TensorProto::COMPLEX64, "complex64"},
    {onnx::TensorProto::COMPLEX128, "complex128"},
    {onnx::TensorProto::BFLOAT16, "float32"},
    {onnx::TensorProto::FLOAT8E4M3FN, "float32"},
    {onnx::TensorProto::FLOAT8E4M3FNUZ, "float32"},
    {onnx::TensorProto::FLOAT8E5M2, "float32"},
    {onnx::TensorProto::FLOAT8E5M2FNUZ, "float32"},
    {onnx::TensorProto::UINT4, "uint8"},
    {onnx::TensorProto::INT4, "int8"},
}};
// A row inserted above COMPLEX128 must raise this count, or "complex128" drops out of the reverse
// lookup.
constexpr size_t kReversible = 15;  // the reverse table holds the first fifteen only

}  // namespace

// The const getters fall back to default messages, so a value info without a tensor type gives an
// empty list, just like a scalar.
std::vector<ShapeDim> inf_shape(const onnx::ValueInfoProto& inf) {
  return read_shape(inf.type().tensor_type().shape());
}

std::vector<std::optional<int64_t>> inf_shape_none(const onnx::ValueInfoProto& inf) {
  return read_shape_none(inf.type().tensor_type().shape());
}

// The mutable getters create what is absent. Type kinds share a protobuf oneof, so a sequence type
// held here is discarded, while an existing tensor's element type stays.
void inf_shape_set(onnx::ValueInfoProto& inf, std::span<const int64_t> shape) {
  write_shape(inf.mutable_type()->mutable_tensor_type()->mutable_shape(), shape);
}

std::vector<ShapeDim> inf_seq_shape(const onnx::ValueInfoProto& inf) {
  return read_shape(inf.type().sequence_type().elem_type().tensor_type().shape());
}

std::vector<std::optional<int64_t>> inf_seq_shape_none(const onnx::ValueInfoProto& inf) {
  return read_shape_none(inf.type().sequence_type().elem_type().tensor_type().shape());
}

void inf_seq_shape_set(onnx::ValueInfoProto& inf, std::span<const int64_t> shape) {
  write_shape(inf.mutable_type()->mutable_sequence_type()->mutable_elem_type()->mutable_tensor_type()->mutable_shape(),
              shape);
}

std::string to_np_type(int elem_type) {
  for (const auto& [type, name] : kTensorToNp)
    if (type == elem_type) return std::string(name);
  throw KeyError(std::to_string(elem_type));
}

// The round trip can lose the type: BFLOAT16 reads as "float32", which maps back to FLOAT.
int to_tensor_type(std::string_view dtype_name) {
  for (size_t i = 0; i < kReversible; ++i)
    if (kTensorToNp[i].second == dtype_name) return kTensorToNp[i].first;
  // A tensor of the core names bfloat16 as such (a copy of a model's constant, say).
  if (dtype_name == "bfloat16") return onnx::TensorProto::BFLOAT16;
  throw KeyError("dtype('" + std::string(dtype_name) + "')");
}

namespace {
constexpr std::array<std::string_view, 4> kIntNames{"int4", "int8", "int16", "int32"};
constexpr std::array<std::string_view, 4> kFloatNames{"float16", "bfloat16", "float32", "tfloat32"};
}  // namespace

std::span<const std::string_view> int_dtype_names() { return kIntNames; }
std::span<const std::string_view> float_dtype_names() { return kFloatNames; }

// Exact match against the list, so "int64", "uint8" and "bool" give false.
bool is_int(std::string_view dtype) {
  for (std::string_view name : kIntNames)
    if (dtype == name) return true;
  return false;
}

// "float64" is not listed and gives false.
bool is_float(std::string_view dtype) {
  for (std::string_view name : kFloatNames)
    if (dtype == name) return true;
  return false;
}

}  // namespace vexo
