// Float formats the reference computes meet: element values to and from float32 whatever
// the floating type of the tensor, and rounding to the narrower formats the NPU stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/tensor/tensor.h"

namespace vexo::addon {

float half_to_float(uint16_t bits);
// Round to nearest, ties to even; beyond the float16 range gives an infinity.
uint16_t float_to_half(float value);
float bfloat16_to_float(uint16_t bits);
uint16_t float_to_bfloat16(float value);

// The value rounded to the precision of float16, bfloat16 or TensorFloat-32 (8-bit exponent,
// 10 stored fraction bits), to nearest with ties to even; NaN stays NaN.
float round_fp16(float value);
float round_bf16(float value);
float round_tf32(float value);
// round_fp16 over n elements; `in` and `out` may be the same array.
void round_fp16_span(const float* in, float* out, size_t n);

bool is_float_dtype(DType dtype);
// The integer types and bool, which the computes read as numbers too.
bool is_int_or_bool_dtype(DType dtype);
// The result dtype of a compute that keeps a floating input's type and makes `otherwise` of
// an integer or bool one (any other dtype is left as it is).
DType float_result(DType in, DType otherwise);
// The elements as float32 (floating and integer types; bool as 0 and 1). vexo::Error naming
// `what` for any other type.
std::vector<float> to_floats(const Tensor& t, std::string_view what);
std::vector<double> to_doubles(const Tensor& t, std::string_view what);
// A tensor of a floating type holding `values` (rounded to that type).
Tensor from_floats(const std::vector<float>& values, Tensor::Shape shape, DType dtype);

}  // namespace vexo::addon
