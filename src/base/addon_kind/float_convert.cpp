#include "base/addon_kind/float_convert.h"

#include <bit>
#include <cmath>
#include <string>

#include "common/array_loop.h"
#include "common/error.h"

namespace vexo::addon {

float half_to_float(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  if (exp == 0) {
    // Subnormal (or zero): mant * 2^-24, exact in float32.
    float v = static_cast<float>(mant) * 5.9604644775390625e-08f;
    return sign ? -v : v;
  }
  uint32_t bits = exp == 0x1f ? (sign | 0x7f800000u | (mant << 13)) : (sign | ((exp + 112u) << 23) | (mant << 13));
  return std::bit_cast<float>(bits);
}

uint16_t float_to_half(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t absx = x & 0x7fffffffu;
  if (absx >= 0x7f800000u) return static_cast<uint16_t>(sign | (absx > 0x7f800000u ? 0x7e00u : 0x7c00u));
  if (absx >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // 65520 and up round to infinity
  if (absx < 0x38800000u) {
    // Below the smallest normal float16: count units of 2^-24 (scaling by a power of two is exact).
    float units = std::bit_cast<float>(absx) * 16777216.0f;
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(std::nearbyint(units)));
  }
  uint32_t mant = absx & 0x7fffffu;
  uint32_t exp = (absx >> 23) - 112u;
  uint32_t h = (exp << 10) | (mant >> 13);
  uint32_t rem = mant & 0x1fffu;
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;  // a carry into the exponent is still right
  return static_cast<uint16_t>(sign | h);
}

namespace {

// Keeps the top bits of a float32, rounding the `drop` low bits to nearest, ties to even.
float round_low_bits(float f, int drop) {
  if (std::isnan(f)) return f;
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint32_t half = (1u << (drop - 1)) - 1u;
  x += half + ((x >> drop) & 1u);
  x &= ~((1u << drop) - 1u);
  return std::bit_cast<float>(x);
}

}  // namespace

float bfloat16_to_float(uint16_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16); }

uint16_t float_to_bfloat16(float f) {
  if (std::isnan(f)) return static_cast<uint16_t>((std::bit_cast<uint32_t>(f) >> 16) | 0x40u);
  return static_cast<uint16_t>(std::bit_cast<uint32_t>(round_low_bits(f, 16)) >> 16);
}

namespace {

// half_to_float(float_to_half(f)) without leaving float32, in masks the compiler can
// vectorise (selects it would turn into branches, which feature maps mispredict): this runs
// over whole feature maps.
inline float fp16_rounded(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint32_t sign = x & 0x80000000u, absx = x & 0x7fffffffu;
  // Below 2^31, so the signed compares the vector units have are right.
  const auto mag = static_cast<int32_t>(absx);
  auto mask = [](bool b) { return 0u - static_cast<uint32_t>(b); };
  // Normal float16 range: keep 10 fraction bits, to nearest, ties to even (a carry into the
  // exponent is still right, and stays below 65520 here).
  const uint32_t normal = (absx + 0xfffu + ((absx >> 13) & 1u)) & ~0x1fffu;
  // Below the smallest normal: a multiple of 2^-24; adding and taking away 0.5, whose ulp is
  // 2^-24, rounds to it (to nearest, ties to even) exactly.
  const float a = std::bit_cast<float>(absx);
  const uint32_t sub = std::bit_cast<uint32_t>((a + 0.5f) - 0.5f);
  const uint32_t is_sub = mask(mag < 0x38800000);
  uint32_t r = (sub & is_sub) | (normal & ~is_sub);
  const uint32_t is_inf = mask(mag >= 0x477ff000);  // 65520 and up round to infinity
  r = (0x7f800000u & is_inf) | (r & ~is_inf);
  const uint32_t is_nan = mask(mag > 0x7f800000);  // NaN: the quiet one float16 gives back
  r = (0x7fc00000u & is_nan) | (r & ~is_nan);
  return std::bit_cast<float>(sign | r);
}

}  // namespace

float round_fp16(float f) { return fp16_rounded(f); }

VEXO_ARRAY_LOOP void round_fp16_span(const float* in, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = fp16_rounded(in[i]);
}
float round_bf16(float f) { return round_low_bits(f, 16); }
float round_tf32(float f) { return round_low_bits(f, 13); }

bool is_float_dtype(DType d) {
  return d == DType::FLOAT || d == DType::DOUBLE || d == DType::FLOAT16 || d == DType::BFLOAT16;
}

bool is_int_or_bool_dtype(DType d) {
  switch (d) {
    case DType::BOOL: case DType::INT8: case DType::UINT8: case DType::INT16: case DType::UINT16:
    case DType::INT32: case DType::UINT32: case DType::INT64: case DType::UINT64: return true;
    default: return false;
  }
}

DType float_result(DType in, DType otherwise) { return is_int_or_bool_dtype(in) ? otherwise : in; }

namespace {

template <class Out>
std::vector<Out> convert(const Tensor& t, std::string_view what) {
  const size_t n = static_cast<size_t>(t.numel());
  std::vector<Out> out(n);
  auto copy = [&](const auto* p) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<Out>(p[i]);
  };
  switch (t.dtype()) {
    case DType::FLOAT: copy(t.data<float>()); break;
    case DType::DOUBLE: copy(t.data<double>()); break;
    case DType::FLOAT16: {
      const uint16_t* p = t.data<uint16_t>();
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<Out>(half_to_float(p[i]));
      break;
    }
    case DType::BFLOAT16: {
      const uint16_t* p = t.data<uint16_t>();
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<Out>(bfloat16_to_float(p[i]));
      break;
    }
    case DType::INT8: copy(t.data<int8_t>()); break;
    case DType::UINT8: copy(t.data<uint8_t>()); break;
    case DType::INT16: copy(t.data<int16_t>()); break;
    case DType::UINT16: copy(t.data<uint16_t>()); break;
    case DType::INT32: copy(t.data<int32_t>()); break;
    case DType::UINT32: copy(t.data<uint32_t>()); break;
    case DType::INT64: copy(t.data<int64_t>()); break;
    case DType::UINT64: copy(t.data<uint64_t>()); break;
    case DType::BOOL: copy(t.data<bool>()); break;
    default:
      throw Error(std::string(what) + ": elements of type " + dtype_name(t.dtype()) + " are not numbers it can compute on");
  }
  return out;
}

}  // namespace

std::vector<float> to_floats(const Tensor& t, std::string_view what) { return convert<float>(t, what); }
std::vector<double> to_doubles(const Tensor& t, std::string_view what) { return convert<double>(t, what); }

Tensor from_floats(const std::vector<float>& values, Tensor::Shape shape, DType dtype) {
  Tensor out(dtype, std::move(shape));
  const size_t n = values.size();
  switch (dtype) {
    case DType::FLOAT: {
      float* p = out.data<float>();
      for (size_t i = 0; i < n; ++i) p[i] = values[i];
      break;
    }
    case DType::DOUBLE: {
      double* p = out.data<double>();
      for (size_t i = 0; i < n; ++i) p[i] = values[i];
      break;
    }
    case DType::FLOAT16: {
      uint16_t* p = out.data<uint16_t>();
      for (size_t i = 0; i < n; ++i) p[i] = float_to_half(values[i]);
      break;
    }
    case DType::BFLOAT16: {
      uint16_t* p = out.data<uint16_t>();
      for (size_t i = 0; i < n; ++i) p[i] = float_to_bfloat16(values[i]);
      break;
    }
    default:
      throw Error("float values cannot be stored as " + dtype_name(dtype));
  }
  return out;
}

}  // namespace vexo::addon
