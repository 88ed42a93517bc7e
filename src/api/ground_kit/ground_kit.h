// Small helpers many modules use: value-info shapes, ONNX <-> array element types, and
// dtype-name classes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/onnx_proto.h"

namespace vexo {

// One dimension as read with symbolic names kept: a size, or the symbol's name (the
// empty text for a dimension that holds neither).
using ShapeDim = std::variant<int64_t, std::string>;

std::vector<ShapeDim> inf_shape(const onnx::ValueInfoProto& inf);
// Sizes above 0 only; anything else (symbolic, unset, 0, negative) is nullopt.
std::vector<std::optional<int64_t>> inf_shape_none(const onnx::ValueInfoProto& inf);
void inf_shape_set(onnx::ValueInfoProto& inf, std::span<const int64_t> shape);

std::vector<ShapeDim> inf_seq_shape(const onnx::ValueInfoProto& inf);
std::vector<std::optional<int64_t>> inf_seq_shape_none(const onnx::ValueInfoProto& inf);
void inf_seq_shape_set(onnx::ValueInfoProto& inf, std::span<const int64_t> shape);

// The array dtype name ("float32", "object", ...) of an ONNX element type, after the
// onnx package's published element-type table; throws vexo::KeyError for a type it lacks.
std::string to_np_type(int elem_type);
// The ONNX element type of an array dtype name; throws vexo::KeyError for one the table
// lacks (bfloat16 and the float8 types map one way only).
int to_tensor_type(std::string_view dtype_name);

// The dtype names of each class, in the order a name is compared with them.
std::span<const std::string_view> int_dtype_names();
std::span<const std::string_view> float_dtype_names();
bool is_int(std::string_view dtype);
bool is_float(std::string_view dtype);

}  // namespace vexo
