// Small value helpers of constant folding: element reads, comparisons and texts.
#pragma once

#include <string>
#include <vector>

#include "common/tensor/tensor.h"

namespace vexo::fold {

// The elements widened to double (integers and bools exactly, float16 by its value).
std::vector<double> to_doubles(const Tensor& t);
// The elements as integers; floats are truncated.
std::vector<int64_t> to_ints(const Tensor& t);
// Every element within 1e-08 of zero (NaN never is); true without elements.
bool all_close_zero(const Tensor& t);
// Whether every element is exactly zero (an empty tensor counts).
bool all_zero(const Tensor& t);
// Whether two values differ: another shape or type, or some element unequal.
bool values_differ(const Tensor& a, const Tensor& b);
// A shape as a Python tuple: "(64,)", "(1, 64)", "()".
std::string tuple_text(const std::vector<int64_t>& shape);

}  // namespace vexo::fold
