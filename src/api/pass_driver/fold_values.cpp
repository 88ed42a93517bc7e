/*
 * Reads tensor elements as plain numbers, so that constant folding can compare and test them
 * without caring about the element type. Reads meet in to_doubles, which picks a reader by dtype
 * and throws TypeError for a type it has no case for. The zero tests and values_differ take
 * shortcuts where the type allows and otherwise fall back on it or on the raw bytes. Nothing here
 * keeps state between calls.
 */
#include "api/pass_driver/fold_values.h"

#include <cmath>
#include <complex>
#include <cstring>

#include "common/error.h"

namespace vexo::fold {
namespace {

// Decodes IEEE half-precision bits. For 0x3C00, exp is 15 and frac 0, giving 1024 * 2^-10 = 1.0.
double half_value(uint16_t h) {
  const int sign = (h >> 15) & 1, exp = (h >> 10) & 0x1f, frac = h & 0x3ff;
  double v;
  // Subnormals have no implicit leading bit, so frac counts steps of 2^-24; zero lands here too.
  if (exp == 0) v = std::ldexp(frac, -24);
  else if (exp == 31) v = frac ? NAN : INFINITY;
  else v = std::ldexp(frac + 1024, exp - 25);
  return sign ? -v : v;
}

template <class T>
void widen(const Tensor& t, std::vector<double>& out) {
  // T must be the type the elements are stored as; the switch in to_doubles pairs the two.
  const T* p = t.data<T>();
  for (int64_t k = 0; k < t.numel(); ++k) out.push_back(static_cast<double>(p[k]));
}

}  // namespace

std::vector<double> to_doubles(const Tensor& t) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(t.numel()));
  switch (t.dtype()) {
    case DType::FLOAT: widen<float>(t, out); break;
    case DType::DOUBLE: widen<double>(t, out); break;
    case DType::BOOL: widen<bool>(t, out); break;
    case DType::INT8: widen<int8_t>(t, out); break;
    case DType::UINT8: widen<uint8_t>(t, out); break;
    case DType::INT16: widen<int16_t>(t, out); break;
    case DType::UINT16: widen<uint16_t>(t, out); break;
    case DType::INT32: widen<int32_t>(t, out); break;
    case DType::UINT32: widen<uint32_t>(t, out); break;
    case DType::INT64: widen<int64_t>(t, out); break;
    case DType::UINT64: widen<uint64_t>(t, out); break;
    case DType::FLOAT16: {
      const uint16_t* p = t.data<uint16_t>();
      for (int64_t k = 0; k < t.numel(); ++k) out.push_back(half_value(p[k]));
      break;
    }
    case DType::BFLOAT16: {
      const uint16_t* p = t.data<uint16_t>();
      for (int64_t k = 0; k < t.numel(); ++k) {
        // A bfloat16 is the upper half of a float32: 0x3F80 becomes 0x3F800000, which is 1.0.
        uint32_t bits = static_cast<uint32_t>(p[k]) << 16;
        float f;
        std::memcpy(&f, &bits, 4);
        out.push_back(f);
      }
      break;
    }
    default: throw TypeError("no numeric reading for the element type " + dtype_name(t.dtype()));
  }
  return out;
}

std::vector<int64_t> to_ints(const Tensor& t) {
  std::vector<int64_t> out;
  // Copied directly because a double holds only 53 significant bits and would round larger values.
  if (t.dtype() == DType::INT64) {
    const int64_t* p = t.data<int64_t>();
    out.assign(p, p + t.numel());
    return out;
  }
  for (double v : to_doubles(t)) out.push_back(static_cast<int64_t>(v));
  return out;
}

namespace {

// Stops at the first element that is not near zero: most weights asked about are not.
template <class T>
bool typed_close_zero(const Tensor& t, double tol) {
  const T* p = t.data<T>();
  // The negated comparison makes NaN fail, which a plain "> tol" test would let through.
  for (int64_t k = 0; k < t.numel(); ++k)
    if (!(std::fabs(static_cast<double>(p[k])) <= tol)) return false;
  return true;
}

bool within_of_zero(const Tensor& t, double tol) {
  // Comes before the type switch, so an empty tensor of any type passes, complex included.
  if (t.numel() == 0) return true;
  switch (t.dtype()) {
    case DType::FLOAT: return typed_close_zero<float>(t, tol);
    case DType::DOUBLE: return typed_close_zero<double>(t, tol);
    case DType::COMPLEX64:
    // Complex data is never reported as zero, whatever its elements hold.
    case DType::COMPLEX128: return false;
    default: break;
  }
  for (double v : to_doubles(t))
    if (!(std::fabs(v) <= tol)) return false;
  return true;
}

}  // namespace

bool all_close_zero(const Tensor& t) { return within_of_zero(t, 1e-08); }

bool all_zero(const Tensor& t) { return within_of_zero(t, 0.0); }

bool values_differ(const Tensor& a, const Tensor& b) {
  if (a.dtype() != b.dtype() || a.shape() != b.shape()) return true;
  if (a.dtype() == DType::FLOAT || a.dtype() == DType::DOUBLE || a.dtype() == DType::FLOAT16) {
    // Unequal as numbers: NaN differs from itself, -0.0 equals 0.0.
    std::vector<double> x = to_doubles(a), y = to_doubles(b);
    for (size_t k = 0; k < x.size(); ++k)
      if (!(x[k] == y[k])) return true;
    return false;
  }
  // Other types compare bit for bit.
  return std::memcmp(a.bytes(), b.bytes(), a.nbytes()) != 0;
}

std::string tuple_text(const std::vector<int64_t>& shape) {
  std::string out = "(";
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k) out += ", ";
    out += std::to_string(shape[k]);
  }
  // Python needs the comma in a one-element tuple: {64} gives "(64,)".
  if (shape.size() == 1) out += ",";
  return out + ")";
}

}  // namespace vexo::fold
