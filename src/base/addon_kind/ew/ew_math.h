// Array arithmetic for the element-wise reference computes, with NumPy's meaning: broadcasting,
// dtype promotion (plain-number constants do not widen an array), element values rounded to
// the array's dtype after every operation, and sums accumulated in the order NumPy's
// reductions use, so that float32 figures agree with a NumPy statement of the same formula.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/tensor/tensor.h"

namespace vexo::addon::ew {

// Values are held as doubles, each already rounded to `dt` (exact for every type up to
// float32, and for integers within 2^53). A `weak` array is a plain number: it takes the
// dtype of the array it meets.
struct Arr {
  DType dt = DType::DOUBLE;
  std::vector<int64_t> shape;
  std::vector<double> v;
  bool weak = false;
  int64_t numel() const { return static_cast<int64_t>(v.size()); }
};

Arr from_tensor(const Tensor& t);
Tensor to_tensor(const Arr& a);
Arr num(double value);   // a plain float constant
Arr inum(int64_t value); // a plain integer constant

bool is_int(DType dt);
double round_to(DType dt, double value);
// The dtype a floating function (exp, sqrt, ...) gives for an array of `dt`.
DType float_of(DType dt);
// The dtype a plain float constant gives when it meets an array of `dt`: a floating dtype
// stays, an integer or bool one becomes float64.
DType with_float_constant(DType dt);
DType promote(const Arr& a, const Arr& b);

Arr map(const Arr& a, DType out, const std::function<double(double)>& f);
Arr zip(const Arr& a, const Arr& b, DType out, const std::function<double(double, double)>& f);

Arr add(const Arr& a, const Arr& b);
Arr sub(const Arr& a, const Arr& b);
Arr mul(const Arr& a, const Arr& b);
Arr div(const Arr& a, const Arr& b);  // true division
Arr maximum(const Arr& a, const Arr& b);
Arr minimum(const Arr& a, const Arr& b);
Arr exp(const Arr& a);
Arr log(const Arr& a);
Arr sqrt(const Arr& a);
Arr tanh(const Arr& a);
Arr expit(const Arr& a);
// The same over a tensor, in the floating dtype NumPy gives `t`'s dtype.
Tensor expit(const Tensor& t);
Arr abs(const Arr& a);
Arr square(const Arr& a);
Arr reciprocal(const Arr& a);
// where(cond != 0, a, b), broadcast over the three.
Arr where(const Arr& cond, const Arr& a, const Arr& b);
Arr equal(const Arr& a, const Arr& b);  // bool

// Reductions over `axes` (negative counts from the end), the reduced axes kept with extent 1.
Arr sum(const Arr& a, const std::vector<int64_t>& axes);
Arr mean(const Arr& a, const std::vector<int64_t>& axes);
Arr amax(const Arr& a, const std::vector<int64_t>& axes);
// The float32 sum of a contiguous run, added as `sum` adds a trailing reduced axis.
float sum_run(const float* a, int64_t n);

// The first or the second of two equal halves along `axis` (vexo::Error for an odd extent).
Arr take_half(const Arr& a, int64_t axis, bool second);

// `axis` counted from the front; vexo::IndexError naming the rank when it is out of range.
int64_t norm_axis(int64_t axis, size_t ndim);

}  // namespace vexo::addon::ew
