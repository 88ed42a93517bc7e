// Element conversions with NumPy's rules, for the utilities that take arrays of any type:
// reading elements as numbers, the result type of arithmetic between two arrays, and the
// conversion that `astype` makes. Used by these utilities and by the rule helpers' folds.
#pragma once

#include <cstdint>
#include <vector>

#include "common/tensor/tensor.h"

namespace vexo::utils_num {

double half_to_double(uint16_t h);
// Rounded to nearest, ties to even, straight from the double (no detour through float).
uint16_t double_to_half(double d);

bool is_integer(DType t);  // bool and the signed and unsigned integers
bool is_real(DType t);     // is_integer, float16, float32, float64
// Throws vexo::TypeError naming `what` unless a real type.
void require_real(DType t, const char* what);

// All elements as doubles (row-major), for any real type.
std::vector<double> to_doubles(const Tensor& t);
// All elements of an integer tensor as int64 (uint64 as its bit pattern).
std::vector<int64_t> to_int64s(const Tensor& t);

// NumPy's result type of `a - b` for two arrays of real types.
DType promote(DType a, DType b);
// `x` rounded to the precision of the float type `t` (float16, float32, float64).
double round_to(DType t, double x);
// `x` wrapped to the width of the integer type `t`, as NumPy's integer arithmetic does.
int64_t wrap_to(DType t, int64_t x);

// A tensor of type `to` from values held as doubles (of a float computation).
Tensor from_doubles(const std::vector<double>& values, const Tensor::Shape& shape, DType to);
// A tensor of type `to` from values held as int64 of the integer type `from`.
Tensor from_int64s(const std::vector<int64_t>& values, DType from, const Tensor::Shape& shape, DType to);
// `t.astype(to)`: always a new tensor.
Tensor astype(const Tensor& t, DType to);

}  // namespace vexo::utils_num
