/*
 * Element-wise arithmetic and reductions that follow NumPy's dtype and broadcasting rules, with
 * values held as doubles whatever their dtype. from_tensor widens a tensor, an operation picks its
 * result dtype through promote, walks its operands with for_each_index and rounds each value with
 * round_to, and to_tensor stores the result in the real type. Values lie in row-major order. Plain
 * numbers from num and inum are marked weak, so an array they meet usually decides the dtype.
 */
#include "base/addon_kind/ew/ew_math.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "base/addon_kind/float_convert.h"
#include "common/error.h"

namespace vexo::addon::ew {

namespace {

// A dtype not listed counts as 64 bits wide, which is right for INT64, UINT64 and DOUBLE.
int bits_of(DType dt) {
  switch (dt) {
    case DType::BOOL: return 1;
    case DType::INT8: case DType::UINT8: return 8;
    case DType::INT16: case DType::UINT16: case DType::FLOAT16: case DType::BFLOAT16: return 16;
    case DType::INT32: case DType::UINT32: case DType::FLOAT: return 32;
    default: return 64;
  }
}

bool is_unsigned(DType dt) {
  return dt == DType::UINT8 || dt == DType::UINT16 || dt == DType::UINT32 || dt == DType::UINT64;
}

bool is_float(DType dt) { return is_float_dtype(dt); }

DType int_of(int bits, bool uns) {
  switch (bits) {
    case 8: return uns ? DType::UINT8 : DType::INT8;
    case 16: return uns ? DType::UINT16 : DType::INT16;
    case 32: return uns ? DType::UINT32 : DType::INT32;
    default: return uns ? DType::UINT64 : DType::INT64;
  }
}

DType wider_float(DType a, DType b) {
  if (a == DType::DOUBLE || b == DType::DOUBLE) return DType::DOUBLE;
  if (a == DType::FLOAT || b == DType::FLOAT) return DType::FLOAT;
  // Neither 16-bit format holds the other: one has more precision, the other more range, so both
  // widen to FLOAT.
  if (a != b) return DType::FLOAT;  // float16 with bfloat16
  return a;
}

// Result dtype of two arrays, the same in either order. Examples: UINT8 with INT8 gives INT16,
// INT8 with FLOAT gives FLOAT, INT32 with FLOAT gives DOUBLE.
DType promote_types(DType a, DType b) {
  if (a == b) return a;
  if (a == DType::BOOL) return b;
  if (b == DType::BOOL) return a;
  if (is_float(a) && is_float(b)) return wider_float(a, b);
  // The integer side first becomes the float that float_of assigns to its width, then the wider
  // float wins.
  if (is_float(a)) return wider_float(a, float_of(b));
  if (is_float(b)) return wider_float(b, float_of(a));
  const int ba = bits_of(a), bb = bits_of(b);
  if (is_unsigned(a) == is_unsigned(b)) return ba >= bb ? a : b;
  // Mixed signs: a wider signed type holds both, as UINT8 with INT32 gives INT32. Otherwise the
  // unsigned width is doubled, so UINT32 with INT16 gives INT64.
  const int bu = is_unsigned(a) ? ba : bb, bs = is_unsigned(a) ? bb : ba;
  if (bu < bs) return int_of(bs, false);
  // No signed integer type here holds the whole range of UINT64, so the result is floating.
  if (bu == 64) return DType::DOUBLE;
  return int_of(bu * 2, false);
}

// Writes a shape as a Python tuple without spaces: (2,3), and (3,) for a single axis.
std::string shape_text(const std::vector<int64_t>& s) {
  std::string t = "(";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) t.push_back(',');
    t.append(std::to_string(s[i]));
  }
  t.append(s.size() == 1 ? ",)" : ")");
  return t;
}

// Strides count elements, not bytes: shape (2,3,4) gives (12,4,1).
std::vector<int64_t> strides_of(const std::vector<int64_t>& shape) {
  std::vector<int64_t> st(shape.size(), 1);
  for (size_t i = shape.size(); i-- > 1;) st[i - 1] = st[i] * shape[i];
  return st;
}

// Shapes are aligned at their last axis: (3,1) with (4) gives (3,4). An extent of 1 yields to any
// other, 0 included, so 1 with 0 gives 0, while 3 with 0 is an error.
std::vector<int64_t> broadcast_shape(const std::vector<const Arr*>& ops) {
  size_t nd = 0;
  for (const Arr* a : ops) nd = std::max(nd, a->shape.size());
  std::vector<int64_t> out(nd, 1);
  for (const Arr* a : ops) {
    const size_t off = nd - a->shape.size();
    for (size_t i = 0; i < a->shape.size(); ++i) {
      int64_t d = a->shape[i];
      if (d == out[off + i] || d == 1) continue;
      if (out[off + i] != 1) {
        std::string msg = "operands could not be broadcast together with shapes";
        for (const Arr* o : ops) {
          msg.push_back(' ');
          msg.append(shape_text(o->shape));
        }
        throw Error(msg);
      }
      out[off + i] = d;
    }
  }
  return out;
}

// Strides of `a` over the broadcast shape `out` (0 on broadcast axes).
std::vector<int64_t> bstrides(const Arr& a, const std::vector<int64_t>& out) {
  std::vector<int64_t> st(out.size(), 0);
  // Shape (3,1) over (3,4) gives strides (1,0), so its single column is read again for each of the
  // four.
  const std::vector<int64_t> own = strides_of(a.shape);
  const size_t off = out.size() - a.shape.size();
  for (size_t i = 0; i < a.shape.size(); ++i)
    if (a.shape[i] != 1) st[off + i] = own[i];
  return st;
}

// Calls f once per index of the shape, last axis fastest, with one element offset per stride set.
// Callers append results in this order and so get row-major output. An empty shape gives one call,
// a zero extent none.
template <class F>
void for_each_index(const std::vector<int64_t>& shape, const std::vector<std::vector<int64_t>>& strides, F f) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  if (n == 0) return;
  const size_t nd = shape.size(), k = strides.size();
  std::vector<int64_t> idx(nd, 0), off(k, 0);
  for (int64_t e = 0; e < n; ++e) {
    f(off);
    for (size_t d = nd; d-- > 0;) {
      if (++idx[d] < shape[d]) {
        for (size_t j = 0; j < k; ++j) off[j] += strides[j][d];
        break;
      }
      // The axis has run out: its offset is rewound to the start and the next axis to the left is
      // advanced. For shape (2,3) with strides (3,1), offset 2 goes back to 0 and then to 3.
      for (size_t j = 0; j < k; ++j) off[j] -= strides[j][d] * (shape[d] - 1);
      idx[d] = 0;
    }
  }
}

// NumPy's pairwise summation of a contiguous run, in the accumulator type T.
template <class T, class V>
T pairwise(const V* a, int64_t n) {
  // The order of additions decides the last bits of a floating sum, so the run lengths and the
  // grouping below must stay as they are.
  if (n < 8) {
    T res = T(0);
    for (int64_t i = 0; i < n; ++i) res += static_cast<T>(a[i]);
    return res;
  }
  if (n <= 128) {
    T r[8];
    for (int j = 0; j < 8; ++j) r[j] = static_cast<T>(a[j]);
    int64_t i = 8;
    // Eight partial sums take every eighth element each; the remainder is added after they are
    // joined. With n = 20 this loop runs once, for elements 8 to 15, and 16 to 19 follow one by
    // one.
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += static_cast<T>(a[i + j]);
    T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += static_cast<T>(a[i]);
    return res;
  }
  int64_t n2 = n / 2;
  // The split falls on a multiple of 8: 200 elements are summed as 96 and 104.
  n2 -= n2 % 8;
  return pairwise<T>(a, n2) + pairwise<T>(a + n2, n - n2);
}

// Axes are normalised before the duplicate test, so -1 and 2 on three axes count as the same axis.
std::vector<bool> reduced_mask(const std::vector<int64_t>& axes, size_t nd) {
  std::vector<bool> red(nd, false);
  for (int64_t ax : axes) {
    const size_t a = static_cast<size_t>(norm_axis(ax, nd));
    if (red[a]) throw Error("duplicate value in 'axis'");
    red[a] = true;
  }
  return red;
}

// A reduction the way NumPy iterates it: the trailing block of reduced axes (extent-1 axes
// aside) is one contiguous run summed pairwise, the other reduced axes add runs one by one.
Arr reduce_sum(const Arr& a, const std::vector<int64_t>& axes, DType out_dt) {
  const size_t nd = a.shape.size();
  const std::vector<bool> red = reduced_mask(axes, nd);
  const std::vector<int64_t> st = strides_of(a.shape);
  int64_t run = 1;
  size_t first_run_axis = nd;
  for (size_t d = nd; d-- > 0;) {
    if (a.shape[d] == 1) continue;
    if (!red[d]) break;
    run *= a.shape[d];
    first_run_axis = d;
  }
  std::vector<int64_t> keep_shape(nd, 1), outer_shape(nd, 1);
  Arr out;
  out.dt = out_dt;
  out.shape = a.shape;
  for (size_t d = 0; d < nd; ++d) {
    if (red[d]) {
      out.shape[d] = 1;
      // Axes inside the run keep extent 1 here, since pairwise already covers them and they would
      // be added twice.
      if (d < first_run_axis) outer_shape[d] = a.shape[d];
    } else {
      keep_shape[d] = a.shape[d];
    }
  }
  int64_t n_out = 1;
  for (int64_t d : out.shape) n_out *= d;
  out.v.assign(static_cast<size_t>(n_out), 0.0);
  // Integer sums go through double, because float is exact only up to 2^24.
  const bool wide = out_dt == DType::DOUBLE || is_int(out_dt);
  size_t o = 0;
  for_each_index(keep_shape, {st}, [&](const std::vector<int64_t>& base) {
    double acc = 0.0;
    for_each_index(outer_shape, {st}, [&](const std::vector<int64_t>& off) {
      const double* p = a.v.data() + base[0] + off[0];
      const double chunk = wide ? pairwise<double>(p, run) : static_cast<double>(pairwise<float>(p, run));
      // The partial sum is rounded to the result dtype after each run, as it would be if it were
      // held in that type.
      acc = round_to(out_dt, acc + chunk);
    });
    out.v[o++] = acc;
  });
  return out;
}

Arr unary_float(const Arr& a, double (*f)(double)) {
  return map(a, float_of(a.dt), f);
}

}  // namespace

// BOOL is neither integer nor floating here, so callers handle it separately.
bool is_int(DType dt) { return !is_float(dt) && dt != DType::BOOL; }

// Copies the first or second half along one axis. For shape (2,4) and axis 1, half is 2, and the
// second half takes elements 2, 3, 6 and 7. An odd extent is an error.
Arr take_half(const Arr& a, int64_t axis, bool second) {
  const size_t ax = static_cast<size_t>(norm_axis(axis, a.shape.size()));
  const int64_t len = a.shape[ax];
  if (len % 2 != 0) throw Error("array split does not result in an equal division");
  Arr r{a.dt, a.shape, {}, false};
  r.shape[ax] = len / 2;
  int64_t outer = 1, inner = 1;
  for (size_t d = 0; d < ax; ++d) outer *= a.shape[d];
  for (size_t d = ax + 1; d < a.shape.size(); ++d) inner *= a.shape[d];
  const int64_t half = len / 2 * inner;
  for (int64_t o = 0; o < outer; ++o) {
    const double* p = a.v.data() + o * len * inner + (second ? half : 0);
    r.v.insert(r.v.end(), p, p + half);
  }
  return r;
}

// For three dimensions -3 to 2 are accepted, and -1 becomes 2. With no dimensions every axis is
// refused.
int64_t norm_axis(int64_t axis, size_t ndim) {
  const int64_t n = static_cast<int64_t>(ndim);
  if (axis < -n || axis >= n)
    throw IndexError("axis " + std::to_string(axis) + " is out of bounds for array of dimension " +
                     std::to_string(ndim));
  return axis < 0 ? axis + n : axis;
}

// Integers pass through unrounded and wrap only in to_tensor: UINT8 200 plus 100 is held as 300
// and stored as 44.
double round_to(DType dt, double x) {
  switch (dt) {
    case DType::FLOAT: return static_cast<float>(x);
    case DType::FLOAT16: return round_fp16(static_cast<float>(x));
    case DType::BFLOAT16: return round_bf16(static_cast<float>(x));
    case DType::BOOL: return x != 0.0 ? 1.0 : 0.0;
    default: return x;
  }
}

// Floating dtype a function such as exp gives: BOOL and 8-bit integers become FLOAT16, 16-bit
// integers FLOAT, wider ones DOUBLE.
DType float_of(DType dt) {
  if (is_float(dt)) return dt;
  const int b = bits_of(dt);
  if (b <= 8) return DType::FLOAT16;
  if (b == 16) return DType::FLOAT;
  return DType::DOUBLE;
}

// Dtype of an array combined with a Python float: a floating dtype stays as it is, others become
// DOUBLE.
DType with_float_constant(DType dt) { return promote(num(0.0), Arr{dt, {}, {}, false}); }

DType promote(const Arr& a, const Arr& b) {
  if (a.weak && b.weak) return is_int(a.dt) && is_int(b.dt) ? DType::INT64 : DType::DOUBLE;
  // One plain number, one array. A float number turns an integer array into DOUBLE; an integer
  // number leaves the array's dtype alone, except that BOOL becomes INT64.
  if (a.weak || b.weak) {
    const Arr& s = a.weak ? a : b;
    const DType other = a.weak ? b.dt : a.dt;
    if (is_float(s.dt)) return is_float(other) ? other : DType::DOUBLE;
    return other == DType::BOOL ? DType::INT64 : other;
  }
  return promote_types(a.dt, b.dt);
}

Arr from_tensor(const Tensor& t) {
  Arr a;
  a.dt = t.dtype();
  a.shape.assign(t.shape().begin(), t.shape().end());
  a.v = to_doubles(t, "an element-wise operand");
  return a;
}

// The value count must match the shape, since the fill loop runs over the values and writes into a
// tensor sized by the shape.
Tensor to_tensor(const Arr& a) {
  Tensor::Shape shape(a.shape.begin(), a.shape.end());
  Tensor out(a.dt, shape);
  const size_t n = a.v.size();
  auto fill = [&](auto* p) {
    using T = std::remove_pointer_t<decltype(p)>;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      // A value outside the type wraps as an integer result does (a double past the type is
      // no defined conversion); NaN gives 0.
      constexpr double lim = 9.2e18;
      for (size_t i = 0; i < n; ++i) {
        const double v = a.v[i];
        p[i] = std::isnan(v) ? T{0} : static_cast<T>(static_cast<int64_t>(std::clamp(v, -lim, lim)));
      }
    } else {
      for (size_t i = 0; i < n; ++i) p[i] = static_cast<T>(a.v[i]);
    }
  };
  switch (a.dt) {
    case DType::FLOAT: fill(out.data<float>()); break;
    case DType::DOUBLE: fill(out.data<double>()); break;
    case DType::FLOAT16: case DType::BFLOAT16: {
      // The 16-bit floats have no C++ type to fill, so they are packed from floats by from_floats.
      std::vector<float> f(a.v.begin(), a.v.end());
      return from_floats(f, shape, a.dt);
    }
    case DType::BOOL: fill(out.data<bool>()); break;
    case DType::INT8: fill(out.data<int8_t>()); break;
    case DType::UINT8: fill(out.data<uint8_t>()); break;
    case DType::INT16: fill(out.data<int16_t>()); break;
    case DType::UINT16: fill(out.data<uint16_t>()); break;
    case DType::INT32: fill(out.data<int32_t>()); break;
    case DType::UINT32: fill(out.data<uint32_t>()); break;
    case DType::INT64: fill(out.data<int64_t>()); break;
    case DType::UINT64: fill(out.data<uint64_t>()); break;
    default: throw TypeError("an element-wise result cannot be stored as " + dtype_name(a.dt));
  }
  return out;
}

Arr num(double value) { return Arr{DType::DOUBLE, {}, {value}, true}; }
Arr inum(int64_t value) { return Arr{DType::INT64, {}, {static_cast<double>(value)}, true}; }

// f works in double and its result is rounded once to the output dtype, which need not be that of
// the input.
Arr map(const Arr& a, DType out, const std::function<double(double)>& f) {
  Arr r{out, a.shape, std::vector<double>(a.v.size()), false};
  for (size_t i = 0; i < a.v.size(); ++i) r.v[i] = round_to(out, f(a.v[i]));
  return r;
}

// NumPy casts a plain number to the floating dtype it meets before the operation: 0.16667
// times a float32 array multiplies by float32(0.16667), not by the double.
Arr weak_operand_as(const Arr& a, DType out) {
  if (!a.weak || !is_float(out)) return a;
  Arr c = a;
  for (double& v : c.v) v = round_to(out, v);
  return c;
}

// The caller chooses the output dtype, and a weak operand is rounded to it only if it is floating.
Arr zip(const Arr& a_in, const Arr& b_in, DType out, const std::function<double(double, double)>& f) {
  const Arr a = weak_operand_as(a_in, out), b = weak_operand_as(b_in, out);
  Arr r;
  r.dt = out;
  r.shape = broadcast_shape({&a, &b});
  for_each_index(r.shape, {bstrides(a, r.shape), bstrides(b, r.shape)}, [&](const std::vector<int64_t>& off) {
    r.v.push_back(round_to(out, f(a.v[off[0]], b.v[off[1]])));
  });
  return r;
}

// Two BOOL arrays stay BOOL: 1 plus 1 is 2, which round_to turns into 1, so the sum acts as a
// logical or.
Arr add(const Arr& a, const Arr& b) { return zip(a, b, promote(a, b), [](double x, double y) { return x + y; }); }
Arr sub(const Arr& a, const Arr& b) {
  if (a.dt == DType::BOOL && b.dt == DType::BOOL)
    throw TypeError("numpy boolean subtract, the `-` operator, is not supported");
  return zip(a, b, promote(a, b), [](double x, double y) { return x - y; });
}
Arr mul(const Arr& a, const Arr& b) { return zip(a, b, promote(a, b), [](double x, double y) { return x * y; }); }
Arr div(const Arr& a, const Arr& b) {
  DType dt = promote(a, b);
  // Division is true division, so integers and BOOL give DOUBLE, even the 8-bit ones.
  if (!is_float(dt)) dt = DType::DOUBLE;
  return zip(a, b, dt, [](double x, double y) { return x / y; });
}
Arr maximum(const Arr& a, const Arr& b) {
  // NaN wins, as in NumPy.
  return zip(a, b, promote(a, b),
             [](double x, double y) { return std::isnan(x) || std::isnan(y) ? x + y : std::max(x, y); });
}
Arr minimum(const Arr& a, const Arr& b) {
  return zip(a, b, promote(a, b),
             [](double x, double y) { return std::isnan(x) || std::isnan(y) ? x + y : std::min(x, y); });
}
Arr exp(const Arr& a) { return unary_float(a, [](double x) { return std::exp(x); }); }
Arr log(const Arr& a) { return unary_float(a, [](double x) { return std::log(x); }); }
Arr sqrt(const Arr& a) { return unary_float(a, [](double x) { return std::sqrt(x); }); }
Arr tanh(const Arr& a) { return unary_float(a, [](double x) { return std::tanh(x); }); }
// A large negative x makes the exponential infinite and the quotient 0, so the limit comes out
// right without a special case.
Arr expit(const Arr& a) { return unary_float(a, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }); }
Tensor expit(const Tensor& t) { return to_tensor(expit(from_tensor(t))); }
Arr abs(const Arr& a) { return map(a, a.dt, [](double x) { return std::fabs(x); }); }
Arr square(const Arr& a) { return map(a, a.dt, [](double x) { return x * x; }); }
Arr reciprocal(const Arr& a) {
  // Integers keep their dtype and truncate towards zero: 1 gives 1, 2 gives 0, -1 gives -1.
  if (is_int(a.dt)) return map(a, a.dt, [](double x) { return std::trunc(1.0 / x); });
  return map(a, a.dt, [](double x) { return 1.0 / x; });
}

// All three operands broadcast together. The condition may have any dtype and counts as true when
// non-zero; the result dtype comes from the two branches alone.
Arr where(const Arr& cond, const Arr& a, const Arr& b) {
  Arr r;
  r.dt = promote(a, b);
  r.shape = broadcast_shape({&cond, &a, &b});
  for_each_index(r.shape, {bstrides(cond, r.shape), bstrides(a, r.shape), bstrides(b, r.shape)},
                 [&](const std::vector<int64_t>& off) {
                   r.v.push_back(round_to(r.dt, cond.v[off[0]] != 0.0 ? a.v[off[1]] : b.v[off[2]]));
                 });
  return r;
}

Arr equal(const Arr& a, const Arr& b) {
  // A plain number meets a floating array at the array's precision.
  if (a.weak != b.weak) {
    const Arr& s = a.weak ? a : b;
    const Arr& other = a.weak ? b : a;
    // zip would not do this rounding, as its output here is BOOL. The number 0.1 thus equals a
    // FLOAT element holding 0.1f. map clears the weak mark, so the second call goes on to zip.
    if (is_float(other.dt)) return equal(other, map(s, other.dt, [](double x) { return x; }));
  }
  return zip(a, b, DType::BOOL, [](double x, double y) { return x == y ? 1.0 : 0.0; });
}

float sum_run(const float* a, int64_t n) { return pairwise<float>(a, n); }

// Integers are summed in 64 bits of the same signedness and BOOL as INT64, which counts the true
// values; floating dtypes keep their own.
Arr sum(const Arr& a, const std::vector<int64_t>& axes) {
  DType dt = a.dt;
  if (dt == DType::BOOL || (is_int(dt) && !is_unsigned(dt))) dt = DType::INT64;
  else if (is_unsigned(dt)) dt = DType::UINT64;
  return reduce_sum(a, axes, dt);
}

Arr mean(const Arr& a, const std::vector<int64_t>& axes) {
  // NumPy sums float16 in float32 and integers in float64, then divides in that type.
  const DType acc = is_float(a.dt) ? (bits_of(a.dt) == 16 ? DType::FLOAT : a.dt) : DType::DOUBLE;
  Arr s = reduce_sum(a, axes, acc);
  int64_t count = 1;
  const std::vector<bool> red = reduced_mask(axes, a.shape.size());
  for (size_t d = 0; d < red.size(); ++d)
    if (red[d]) count *= a.shape[d];
  const DType out = is_float(a.dt) ? a.dt : DType::DOUBLE;
  // Two roundings: the division is done in the summing type, then the result is cast to the output
  // dtype. Over zero elements it is 0/0, which gives NaN.
  for (double& e : s.v) e = round_to(out, round_to(acc, e / static_cast<double>(count)));
  s.dt = out;
  return s;
}

// Reduced axes stay with extent 1. A zero extent is an error on a reduced axis only; on a kept
// axis the result is simply empty.
Arr amax(const Arr& a, const std::vector<int64_t>& axes) {
  const size_t nd = a.shape.size();
  const std::vector<bool> red = reduced_mask(axes, nd);
  Arr out{a.dt, a.shape, {}, false};
  std::vector<int64_t> inner(nd, 1);
  for (size_t d = 0; d < nd; ++d) {
    if (!red[d]) continue;
    if (a.shape[d] == 0) throw Error("zero-size array to reduction operation maximum which has no identity");
    out.shape[d] = 1;
    inner[d] = a.shape[d];
  }
  const std::vector<int64_t> st = strides_of(a.shape);
  std::vector<int64_t> keep(nd);
  // keep and inner split the axes between them, so each element is visited once. Shape (2,3) over
  // axis 1 gives bases 0 and 3 with offsets 0, 1 and 2.
  for (size_t d = 0; d < nd; ++d) keep[d] = red[d] ? 1 : a.shape[d];
  for_each_index(keep, {st}, [&](const std::vector<int64_t>& base) {
    double m = -std::numeric_limits<double>::infinity();
    bool nan = false;
    for_each_index(inner, {st}, [&](const std::vector<int64_t>& off) {
      const double x = a.v[base[0] + off[0]];
      // NaN needs its own flag, because std::max(m, x) returns m when x is NaN and would lose it.
      if (std::isnan(x)) nan = true;
      else m = std::max(m, x);
    });
    out.v.push_back(nan ? std::numeric_limits<double>::quiet_NaN() : m);
  });
  return out;
}

}  // namespace vexo::addon::ew
