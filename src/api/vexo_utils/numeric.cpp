#include "api/vexo_utils/numeric.h"

#include <cmath>
#include <limits>

#include "common/error.h"

namespace vexo::utils_num {

namespace {

template <class F>
auto visit_real(DType t, F&& f) {
  switch (t) {
    case DType::BOOL: return f(bool{});
    case DType::INT8: return f(int8_t{});
    case DType::UINT8: return f(uint8_t{});
    case DType::INT16: return f(int16_t{});
    case DType::UINT16: return f(uint16_t{});
    case DType::INT32: return f(int32_t{});
    case DType::UINT32: return f(uint32_t{});
    case DType::INT64: return f(int64_t{});
    case DType::UINT64: return f(uint64_t{});
    case DType::FLOAT: return f(float{});
    case DType::DOUBLE: return f(double{});
    default: throw TypeError("unsupported element type " + dtype_name(t));
  }
}

bool is_signed_int(DType t) {
  return t == DType::INT8 || t == DType::INT16 || t == DType::INT32 || t == DType::INT64;
}

int int_bits(DType t) {
  switch (t) {
    case DType::INT8: case DType::UINT8: return 8;
    case DType::INT16: case DType::UINT16: return 16;
    case DType::INT32: case DType::UINT32: return 32;
    default: return 64;
  }
}

int float_bits(DType t) { return t == DType::FLOAT16 ? 16 : t == DType::FLOAT ? 32 : 64; }

DType float_of_bits(int bits) { return bits <= 16 ? DType::FLOAT16 : bits <= 32 ? DType::FLOAT : DType::DOUBLE; }

DType signed_of_bits(int bits) {
  return bits <= 8 ? DType::INT8 : bits <= 16 ? DType::INT16 : bits <= 32 ? DType::INT32 : DType::INT64;
}

DType unsigned_of_bits(int bits) {
  return bits <= 8 ? DType::UINT8 : bits <= 16 ? DType::UINT16 : bits <= 32 ? DType::UINT32 : DType::UINT64;
}

// The conversions of a float to an integer type as the C casts in NumPy's loops behave on
// x86-64: a value out of range becomes the "integer indefinite" pattern.
int64_t cvtt64(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}
int64_t cvtt32(double d) {
  if (!(d > -2147483649.0 && d < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

int64_t float_to_int(double d, DType to) {
  switch (to) {
    case DType::BOOL: return d != 0;
    case DType::INT64: return cvtt64(d);
    case DType::UINT64:
      if (d >= 9223372036854775808.0 && d < 18446744073709551616.0)
        return static_cast<int64_t>(static_cast<uint64_t>(d));
      return cvtt64(d);
    case DType::UINT32: return wrap_to(to, cvtt64(d));
    default: return wrap_to(to, cvtt32(d));
  }
}

}  // namespace

double half_to_double(uint16_t h) {
  int sign = h >> 15, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
  double v;
  if (exp == 0) v = std::ldexp(man, -24);
  else if (exp == 31) v = man ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  else v = std::ldexp(man + 1024, exp - 25);
  return sign ? -v : v;
}

uint16_t double_to_half(double d) {
  uint16_t sign = std::signbit(d) ? 0x8000 : 0;
  if (std::isnan(d)) return sign | 0x7E00;
  double a = std::fabs(d);
  // 65520 lies halfway between the largest half and the next power of two: it rounds up.
  if (a >= 65520.0) return sign | 0x7C00;
  if (a < std::ldexp(1.0, -14)) {
    // Subnormal: a multiple of 2^-24, rounded to even (exact scaling, so nearbyint decides).
    auto m = static_cast<uint16_t>(std::nearbyint(std::ldexp(a, 24)));
    return sign | m;  // m == 1024 is the smallest normal, which the encoding gives as is
  }
  int e;
  double f = std::frexp(a, &e);  // a = f * 2^e, f in [0.5, 1)
  int exp = e - 1;
  auto m = static_cast<int>(std::nearbyint((f * 2 - 1) * 1024));
  if (m == 1024) {
    m = 0;
    ++exp;
  }
  if (exp > 15) return sign | 0x7C00;
  return sign | static_cast<uint16_t>((exp + 15) << 10 | m);
}

bool is_integer(DType t) {
  switch (t) {
    case DType::BOOL: case DType::INT8: case DType::UINT8: case DType::INT16: case DType::UINT16:
    case DType::INT32: case DType::UINT32: case DType::INT64: case DType::UINT64:
      return true;
    default:
      return false;
  }
}

bool is_real(DType t) {
  return is_integer(t) || t == DType::FLOAT16 || t == DType::FLOAT || t == DType::DOUBLE;
}

void require_real(DType t, const char* what) {
  if (!is_real(t)) throw TypeError(std::string(what) + " has the element type " + dtype_name(t) + ", not a real number type");
}

std::vector<double> to_doubles(const Tensor& t) {
  size_t n = static_cast<size_t>(t.numel());
  std::vector<double> out(n);
  if (t.dtype() == DType::FLOAT16) {
    const uint16_t* p = t.data<uint16_t>();
    for (size_t i = 0; i < n; ++i) out[i] = half_to_double(p[i]);
    return out;
  }
  visit_real(t.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* p = t.data<T>();
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(p[i]);
    return 0;
  });
  return out;
}

std::vector<int64_t> to_int64s(const Tensor& t) {
  if (!is_integer(t.dtype())) throw TypeError("an integer tensor is needed, not " + dtype_name(t.dtype()));
  size_t n = static_cast<size_t>(t.numel());
  std::vector<int64_t> out(n);
  visit_real(t.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* p = t.data<T>();
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(p[i]);
    return 0;
  });
  return out;
}

DType promote(DType a, DType b) {
  require_real(a, "an operand");
  require_real(b, "an operand");
  if (a == b) return a;
  if (a == DType::BOOL) return b;
  if (b == DType::BOOL) return a;
  bool fa = !is_integer(a), fb = !is_integer(b);
  if (fa && fb) return float_of_bits(std::max(float_bits(a), float_bits(b)));
  if (fa || fb) {
    DType f = fa ? a : b, i = fa ? b : a;
    // The smallest float that holds every value of the integer type.
    int need = int_bits(i) <= 8 ? 16 : int_bits(i) <= 16 ? 32 : 64;
    return float_of_bits(std::max(float_bits(f), need));
  }
  bool sa = is_signed_int(a), sb = is_signed_int(b);
  if (sa == sb) return sa ? signed_of_bits(std::max(int_bits(a), int_bits(b))) : unsigned_of_bits(std::max(int_bits(a), int_bits(b)));
  DType s = sa ? a : b, u = sa ? b : a;
  if (int_bits(u) < int_bits(s)) return s;
  if (int_bits(u) == 64) return DType::DOUBLE;
  return signed_of_bits(int_bits(u) * 2);
}

double round_to(DType t, double x) {
  if (t == DType::FLOAT) return static_cast<double>(static_cast<float>(x));
  if (t == DType::FLOAT16) return half_to_double(double_to_half(x));
  return x;
}

int64_t wrap_to(DType t, int64_t x) {
  switch (t) {
    case DType::BOOL: return x != 0;
    case DType::INT8: return static_cast<int8_t>(x);
    case DType::UINT8: return static_cast<uint8_t>(x);
    case DType::INT16: return static_cast<int16_t>(x);
    case DType::UINT16: return static_cast<uint16_t>(x);
    case DType::INT32: return static_cast<int32_t>(x);
    case DType::UINT32: return static_cast<uint32_t>(x);
    default: return x;
  }
}

Tensor from_doubles(const std::vector<double>& values, const Tensor::Shape& shape, DType to) {
  Tensor out(to, shape);
  size_t n = values.size();
  if (to == DType::FLOAT16) {
    uint16_t* p = out.data<uint16_t>();
    for (size_t i = 0; i < n; ++i) p[i] = double_to_half(values[i]);
    return out;
  }
  visit_real(to, [&](auto tag) {
    using T = decltype(tag);
    T* p = out.data<T>();
    for (size_t i = 0; i < n; ++i) {
      if constexpr (std::is_floating_point_v<T>) p[i] = static_cast<T>(values[i]);
      else p[i] = static_cast<T>(float_to_int(values[i], to));
    }
    return 0;
  });
  return out;
}

Tensor from_int64s(const std::vector<int64_t>& values, DType from, const Tensor::Shape& shape, DType to) {
  if (!is_integer(to)) {
    std::vector<double> d(values.size());
    for (size_t i = 0; i < values.size(); ++i)
      d[i] = from == DType::UINT64 ? static_cast<double>(static_cast<uint64_t>(values[i])) : static_cast<double>(values[i]);
    return from_doubles(d, shape, to);
  }
  Tensor out(to, shape);
  visit_real(to, [&](auto tag) {
    using T = decltype(tag);
    T* p = out.data<T>();
    for (size_t i = 0; i < values.size(); ++i) p[i] = static_cast<T>(wrap_to(to, values[i]));
    return 0;
  });
  return out;
}

Tensor astype(const Tensor& t, DType to) {
  require_real(t.dtype(), "the array");
  require_real(to, "the requested type");
  if (is_integer(t.dtype())) return from_int64s(to_int64s(t), t.dtype(), t.shape(), to);
  if (t.dtype() == to) return t.clone();
  return from_doubles(to_doubles(t), t.shape(), to);
}

}  // namespace vexo::utils_num
